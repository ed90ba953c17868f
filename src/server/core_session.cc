// Sessions: connect requests, answers, the relaying of signals and the ends of sessions.
#include "server/core_internal.h"

#include "base/crypto.h"
#include "base/strings.h"

namespace server {

void Core::Impl::OnOnline(const ConnPtr& c, const std::string& text) {
  auto now = Clock::now();
  if (!c->msgs.Take(1, cfg.msgBurst, cfg.msgRate, now) ||
      !c->bytes.Take(static_cast<double>(text.size()), cfg.byteBurst, cfg.byteRate, now)) {
    log->Warn("device sends too fast", {{"id", c->id}, {"from", c->ip}});
    return Fail(c, "rate_limited", "too many messages");
  }
  auto m = proto::Decode(text);
  if (!m) return;
  Dispatch(c, *m, text);
}

void Core::Impl::Dispatch(const ConnPtr& c, const proto::Message& m, const std::string& text) {
  if (m.Type == "signal") return Relay(c, m.Session, text);
  std::lock_guard<std::mutex> lk(mu);
  if (m.Type == "connect") {
    metrics->connects.Add();
    OnConnect(c, m);
  } else if (m.Type == "respond") {
    OnRespond(c, m);
  } else if (m.Type == "close") {
    if (auto s = TakeActive(m.Session, c.get())) {
      // A stand-in's instance may say why it ends the session; a device's own word is not
      // passed on.
      bool why = !c->home.empty() && !m.Code.empty();
      EndActive(m.Session, *s, s->a == c ? s->b : s->a, why ? m.Code : "peer_left",
                why ? m.Reason : "peer closed the session");
    } else if (auto it = c->remoteSessions.find(m.Session); it != c->remoteSessions.end()) {
      // Kept by the peer's instance, which ends it there.
      std::string instance = it->second;
      DropRemote(*c, m.Session);
      Forward(*c, instance, text);
    }
  }
}

// The payload goes on as the text it arrived in: re-printing could grow it past what the
// receiver accepts.
void Core::Impl::Relay(const ConnPtr& c, const std::string& sid, const std::string& text) {
  auto data = proto::RawData(text);
  if (!data || data->empty()) return;
  ConnPtr to;
  std::string refusedBy;  // the instance a signal for its session found no room to
  {
    Shard& sh = ShardOf(sid);
    std::lock_guard<std::mutex> lk(sh.mu);
    auto it = sh.active.find(sid);
    if (it == sh.active.end()) {
      // A session kept by the peer's instance: the text goes there as it is, and that
      // instance checks and relays it.
      auto r = sh.remote.find(sid);
      if (r == sh.remote.end() || r->second.local != c) return;
      if (Forward(*c, r->second.instance, text, true)) return;
      refusedBy = r->second.instance;
    } else {
      Active& s = it->second;
      if (s.a != c && s.b != c) return;
      if (!s.signaled) {
        s.signaled = true;
        Stop(s.timer);
      }
      to = s.a == c ? s.b : s.a;
    }
  }
  if (!refusedBy.empty()) return EndRemote(c, sid, refusedBy);
  // Decode has read the whole text, so data is one valid JSON value, and sid names an open
  // session (made by randHex, nothing to escape): the message is put together as it is,
  // without parsing the payload a second time.
  std::string fwd;
  fwd.reserve(data->size() + sid.size() + 40);
  fwd += R"({"type":"signal","session":")";
  fwd += sid;
  fwd += R"(","data":)";
  fwd += *data;
  fwd += '}';
  const size_t size = fwd.size();
  if (!to->home.empty()) {
    // A device held by another instance: the signal may find no room on the way.
    std::string m = "D " + dir->Instance() + " " + to->token + "\n";
    m += fwd;
    if (!dir->Publish(to->home, std::move(m), true)) return EndHere(sid);
  } else {
    to->link->Send(std::move(fwd));
  }
  metrics->Relay(size);
}

// Under mu. Takes an open session out of its shard, when `member` (if set) is one side.
std::optional<Active> Core::Impl::TakeActive(const std::string& sid, const Conn* member) {
  Shard& sh = ShardOf(sid);
  std::lock_guard<std::mutex> lk(sh.mu);
  auto it = sh.active.find(sid);
  if (it == sh.active.end()) return std::nullopt;
  if (member && it->second.a.get() != member && it->second.b.get() != member) return std::nullopt;
  Active s = std::move(it->second);
  sh.active.erase(it);
  return s;
}

// Under mu.
void Core::Impl::EndActive(const std::string& sid, Active& s, const ConnPtr& notify,
                           const std::string& code, const std::string& reason) {
  Stop(s.timer);
  s.a->sessions.erase(sid);
  s.b->sessions.erase(sid);
  auto m = Msg("closed");
  m.Session = sid;
  m.Code = code;
  m.Reason = reason;
  Send(notify, m);
}

void Core::Impl::Reject(const ConnPtr& c, const std::string& reqID, const std::string& code,
                        const std::string& reason) {
  auto m = Msg("rejected");
  m.ReqID = reqID;
  m.Code = code;
  m.Reason = reason;
  metrics->rejections.Add(code);
  Send(c, m);
}

// Both the key and the address pay, so that reconnecting starts no fresh bucket. A key
// signed in for less time than its burst takes to refill pays, besides, out of what the new
// keys of its address share, one key's allowance: a crowd of fresh keys from one address
// gets no more than one key does.
bool Core::Impl::MayConnect(const Conn& c) {
  const auto earned = std::chrono::duration<double>(cfg.connectRefill) * cfg.connectBurst;
  if (!connectByKey.Take(c.pubkey)) return false;
  if (Clock::now() - c.since < earned && !connectNewByIP.Take(c.ipKey)) return false;
  return connectByIP.Take(c.ipKey);
}

// Under mu.
void Core::Impl::OnConnect(const ConnPtr& c, const proto::Message& m) {
  auto [target, ok] = proto::NormalizeID(m.Target);
  if (!ok) return Reject(c, m.ReqID, "bad_request", "invalid ID");
  // A stand-in's request has paid at the instance that holds the device.
  if (c->home.empty() && !MayConnect(*c))
    return Reject(c, m.ReqID, "rate_limited", "too many connect attempts");
  if (target == c->id) return Reject(c, m.ReqID, "bad_request", "cannot connect to this device");
  auto it = online.find(target);
  if (it == online.end()) {
    // Perhaps held by another instance; a stand-in's request was sent here because its
    // target is held here, so it goes no further.
    if (dir->Shared() && c->home.empty()) return ConnectRemote(c, m, target);
    return Reject(c, m.ReqID, "offline", "device is offline");
  }
  ConnPtr t = it->second;
  // A browser signed in from the web viewer only views others; it is never asked.
  if (t->platform == kViewerOnlyPlatform)
    return Reject(c, m.ReqID, "offline", "device only views others");
  if (c->sessions.size() + c->remoteSessions.size() + c->remoteRequests.size() >= cfg.maxSessions)
    return Reject(c, m.ReqID, "busy", "too many sessions");
  if (t->sessions.size() >= cfg.maxSessions) return Reject(c, m.ReqID, "busy", "device is busy");
  // One caller (one key, or one address) holds only a share of a device's slots, so it
  // cannot make the device busy for everyone else.
  size_t byCaller = 0, byAddress = 0;
  for (auto& [_, peer] : t->sessions) {
    byCaller += peer == c.get();
    byAddress += peer->ipKey == c->ipKey;
  }
  size_t share = cfg.maxSessionsPerCaller ? cfg.maxSessionsPerCaller
                                          : std::max<size_t>(1, cfg.maxSessions / 4);
  if (byCaller >= share || byAddress >= std::max(share, cfg.maxSessions / 2))
    return Reject(c, m.ReqID, "busy", "too many sessions with this device");
  std::string sid = base::randHex(16);
  Pending& p = pending[sid];
  p.reqID = m.ReqID;
  p.caller = c;
  p.target = t;
  c->sessions[sid] = t.get();
  t->sessions[sid] = c.get();
  std::weak_ptr<Impl> weak = weak_from_this();
  p.timer = timers->After(cfg.requestTimeout, [weak, sid] {
    if (auto self = weak.lock()) self->Expire(sid);
  });
  auto in = Msg("incoming");
  in.Session = sid;
  in.Peer = c->id;
  in.PeerPubKey = c->pubkey;
  in.ICEServers = ICEFor(*t);
  Send(t, in);
}

void Core::Impl::Expire(const std::string& sid) {
  std::lock_guard<std::mutex> lk(mu);
  auto it = pending.find(sid);
  if (it == pending.end()) return;
  Pending p = it->second;
  pending.erase(it);
  p.caller->sessions.erase(sid);
  p.target->sessions.erase(sid);
  Reject(p.caller, p.reqID, "timeout", "the device did not answer");
  auto m = Msg("closed");
  m.Session = sid;
  m.Code = "timeout";
  m.Reason = "request expired";
  Send(p.target, m);
}

void Core::Impl::ExpireIdle(const std::string& sid) {
  std::lock_guard<std::mutex> lk(mu);
  std::optional<Active> s;
  {
    Shard& sh = ShardOf(sid);
    std::lock_guard<std::mutex> slk(sh.mu);
    auto it = sh.active.find(sid);
    if (it == sh.active.end() || it->second.signaled) return;
    s = std::move(it->second);
    sh.active.erase(it);
  }
  ConnPtr a = s->a;
  EndActive(sid, *s, s->b, "timeout", "no signal in time");
  auto m = Msg("closed");
  m.Session = sid;
  m.Code = "timeout";
  m.Reason = "no signal in time";
  Send(a, m);
}

// Under mu.
void Core::Impl::OnRespond(const ConnPtr& c, const proto::Message& m) {
  auto it = pending.find(m.Session);
  if (it == pending.end() || it->second.target != c) return;
  Pending p = it->second;
  pending.erase(it);
  Stop(p.timer);
  if (!m.Accept) {
    p.caller->sessions.erase(m.Session);
    c->sessions.erase(m.Session);
    if (m.Reason == "busy") return Reject(p.caller, p.reqID, "busy", "device is busy");
    return Reject(p.caller, p.reqID, "denied", "remote side declined");
  }
  {
    Shard& sh = ShardOf(m.Session);
    std::lock_guard<std::mutex> slk(sh.mu);
    Active& act = sh.active[m.Session];
    act.a = p.caller;
    act.b = c;
    std::weak_ptr<Impl> weak = weak_from_this();
    act.timer = timers->After(cfg.sessionIdle, [weak, sid = m.Session] {
      if (auto self = weak.lock()) self->ExpireIdle(sid);
    });
  }
  auto a = Msg("accepted");
  a.ReqID = p.reqID;
  a.Session = m.Session;
  a.Peer = c->id;
  a.PeerPubKey = c->pubkey;
  a.ICEServers = ICEFor(*p.caller);
  Send(p.caller, a);
}

void Core::Impl::Unregister(const ConnPtr& c, const std::string& code, const std::string& reason) {
  std::lock_guard<std::mutex> lk(mu);
  c->stage = Conn::Stage::kGone;
  if (c->id.empty()) return;
  if (auto it = online.find(c->id); it != online.end() && it->second == c) online.erase(it);
  if (dir->Shared() && c->home.empty()) {
    if (auto it = byToken.find(c->token); it != byToken.end() && it->second == c) byToken.erase(it);
    dir->SignOut(c->id, c->token);
    // The instances that keep its sessions and requests end them there.
    auto remote = c->remoteSessions;
    for (auto& [sid, _] : remote) DropRemote(*c, sid);
    c->remoteRequests.clear();
    for (auto& instance : c->reached)
      dir->Publish(instance, "G " + dir->Instance() + " " + c->token);
    c->reached.clear();
  }
  auto sids = c->sessions;
  for (auto& [sid, _] : sids) {
    if (auto s = TakeActive(sid, c.get())) {
      if (code.empty()) {
        EndActive(sid, *s, s->a == c ? s->b : s->a, "peer_left", "peer disconnected");
      } else {
        metrics->endedInterrupted.Add();
        EndActive(sid, *s, s->a == c ? s->b : s->a, code, reason);
        auto m = Msg("closed");
        m.Session = sid;
        m.Code = code;
        m.Reason = reason;
        Send(c, m);
      }
    } else if (auto pit = pending.find(sid); pit != pending.end()) {
      Pending p = pit->second;
      pending.erase(pit);
      Stop(p.timer);
      p.caller->sessions.erase(sid);
      p.target->sessions.erase(sid);
      if (p.caller == c) {
        auto m = Msg("closed");
        m.Session = sid;
        m.Code = "canceled";
        m.Reason = "request withdrawn";
        Send(p.target, m);
        if (!code.empty()) Reject(c, p.reqID, code, reason);
      } else {
        Reject(p.caller, p.reqID, "offline", "device went offline");
      }
    }
  }
  c->sessions.clear();
  if (c->home.empty()) log->Info("device signed out", {{"id", c->id}});
}

}  // namespace server

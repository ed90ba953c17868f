// Shared mode: devices held by other instances, and the messages between instances.
//
// A session is kept by the instance that holds its target: it makes the session, times it
// out, checks and relays its signals, exactly as for two devices held there. A caller held
// by another instance is there a stand-in, a Conn whose link publishes what is sent to it
// to the caller's instance, which passes it to the device. What the caller sends about the
// session goes the other way as it is. So one instance's messages to another take one
// channel, in order, and per session nothing overtakes anything.
//
// Messages between instances, a header line and the payload:
//   F <instance> <token> <id> <address key> <public key>\n<message>
//       a message a device held by <instance> sent, for the instance that keeps its session
//   D <instance> <token>\n<message>   for the device of <token>, sent by <instance>
//   G <instance> <token>              that device has signed out
//   R <token>                         that device has signed in elsewhere
#include <string_view>

#include "server/core_internal.h"

namespace server {

namespace {

// A device held by another instance, as the core sees it.
class StandInLink final : public net::Link {
 public:
  StandInLink(Directory* dir, std::string home, std::string header, std::string key)
      : dir_(dir), home_(std::move(home)), header_(std::move(header)), key_(std::move(key)) {}
  void Send(std::string text) override { dir_->Publish(home_, header_ + text); }
  // The instance that holds the device closes its connection.
  void Close() override {}
  void CloseAfterSend() override {}
  void SetIdle(std::chrono::milliseconds) override {}
  const std::string& IP() const override { return key_; }
  const std::string& Key() const override { return key_; }

 private:
  Directory* dir_;
  const std::string home_, header_, key_;
};

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    auto sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return out;
}

}  // namespace

Directory::Hooks Core::Impl::Hooks() {
  std::weak_ptr<Impl> weak = weak_from_this();
  Directory::Hooks h;
  h.onMessage = [weak](std::string m) {
    if (auto self = weak.lock()) self->OnShared(std::move(m));
  };
  h.held = [weak] {
    std::vector<Directory::Hooks::Held> out;
    auto self = weak.lock();
    if (!self) return out;
    std::lock_guard<std::mutex> lk(self->mu);
    out.reserve(self->online.size());
    for (auto& [id, c] : self->online) out.push_back({id, c->pubkey, c->token});
    return out;
  };
  h.onLost = [weak](const std::string&, const std::string& token) {
    if (auto self = weak.lock()) self->Replaced(token);
  };
  h.peers = [weak] {
    std::vector<std::string> out;
    auto self = weak.lock();
    if (!self) return out;
    std::set<std::string> all;
    std::lock_guard<std::mutex> lk(self->mu);
    for (auto& [_, s] : self->standIns) all.insert(s->home);
    for (auto& [_, c] : self->byToken) all.insert(c->reached.begin(), c->reached.end());
    return std::vector<std::string>(all.begin(), all.end());
  };
  h.onDead = [weak](const std::string& instance) {
    if (auto self = weak.lock()) self->OnDead(instance);
  };
  h.onGap = [weak](const std::string& instance) {
    if (auto self = weak.lock()) self->OnGap(instance);
  };
  return h;
}

void Core::Impl::OnShared(std::string message) {
  auto nl = message.find('\n');
  std::string_view head(message.data(), nl == std::string::npos ? message.size() : nl);
  auto f = Fields(head);
  std::string body = nl == std::string::npos ? std::string() : message.substr(nl + 1);
  if (f.empty()) return;
  if (f[0] == "F" && f.size() == 6) {
    auto m = proto::Decode(body);
    if (!m) return;
    auto c = StandIn(std::string(f[1]), std::string(f[2]), std::string(f[3]), std::string(f[4]),
                     std::string(f[5]));
    if (c) Dispatch(c, *m, body);
  } else if (f[0] == "D" && f.size() == 3) {
    Deliver(std::string(f[1]), std::string(f[2]), std::move(body));
  } else if (f[0] == "G" && f.size() == 3) {
    ConnPtr c;
    {
      std::lock_guard<std::mutex> lk(mu);
      auto it = standIns.find(std::string(f[1]) + " " + std::string(f[2]));
      if (it == standIns.end()) return;
      c = it->second;
      standIns.erase(it);
    }
    Unregister(c);
  } else if (f[0] == "R" && f.size() == 2) {
    Replaced(std::string(f[1]));
  }
}

ConnPtr Core::Impl::StandIn(const std::string& home, const std::string& token,
                            const std::string& id, const std::string& ipKey,
                            const std::string& pubkey) {
  std::lock_guard<std::mutex> lk(mu);
  if (closing) return nullptr;
  auto& c = standIns[home + " " + token];
  if (!c) {
    c = std::make_shared<Conn>();
    c->link = std::make_shared<StandInLink>(dir.get(), home,
                                            "D " + dir->Instance() + " " + token + "\n", ipKey);
    c->ip = c->ipKey = ipKey;
    c->id = id;
    c->pubkey = pubkey;
    c->token = token;
    c->home = home;
    c->stage = Conn::Stage::kOnline;
  }
  return c;
}

void Core::Impl::ConnectRemote(const ConnPtr& c, const proto::Message& m,
                               const std::string& target) {
  if (!dir->Reachable())
    return Reject(c, m.ReqID, "unavailable", "the device directory is unreachable");
  if (c->sessions.size() + c->remoteSessions.size() + c->remoteRequests.size() >= cfg.maxSessions)
    return Reject(c, m.ReqID, "busy", "too many sessions");
  auto text = proto::Encode(m);
  if (!text) return;
  std::weak_ptr<Impl> weak = weak_from_this();
  dir->Locate(target, [weak, c, reqID = m.ReqID, text = std::move(*text)](base::Result<Place> p) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lk(self->mu);
    if (c->stage == Conn::Stage::kGone) return;
    if (!p) return self->Reject(c, reqID, "unavailable", "the device directory is unreachable");
    // Nowhere, or here after all (its presence not yet gone): offline as for one instance.
    if (p->empty() || p->instance == self->dir->Instance())
      return self->Reject(c, reqID, "offline", "device is offline");
    c->reached.insert(p->instance);
    c->remoteRequests[reqID] = p->instance;
    self->Forward(*c, p->instance, text);
  });
}

bool Core::Impl::Forward(const Conn& c, const std::string& instance, const std::string& text,
                         bool signal) {
  std::string m;
  m.reserve(text.size() + c.pubkey.size() + c.ipKey.size() + 48);
  m += "F ";
  m += dir->Instance();
  m += ' ';
  m += c.token;
  m += ' ';
  m += c.id;
  m += ' ';
  m += c.ipKey;
  m += ' ';
  m += c.pubkey;
  m += '\n';
  m += text;
  return dir->Publish(instance, std::move(m), signal);
}

void Core::Impl::Deliver(const std::string& from, const std::string& token, std::string text) {
  ConnPtr c;
  // A relayed signal (what Relay makes) needs nothing noted; the rest may open or end a
  // session this device has with a device held by `from`.
  constexpr std::string_view kSignal = R"({"type":"signal",)";
  if (text.compare(0, kSignal.size(), kSignal) != 0) {
    auto m = proto::Decode(text);
    if (!m) return;
    std::lock_guard<std::mutex> lk(mu);
    auto it = byToken.find(token);
    if (it == byToken.end()) return;
    c = it->second;
    if (m->Type == "accepted") {
      c->remoteRequests.erase(m->ReqID);
      c->remoteSessions[m->Session] = from;
      Shard& sh = ShardOf(m->Session);
      std::lock_guard<std::mutex> slk(sh.mu);
      sh.remote[m->Session] = Shard::Remote{c, from};
    } else if (m->Type == "rejected") {
      c->remoteRequests.erase(m->ReqID);
    } else if (m->Type == "closed") {
      DropRemote(*c, m->Session);
    }
  } else {
    std::lock_guard<std::mutex> lk(mu);
    auto it = byToken.find(token);
    if (it == byToken.end()) return;
    c = it->second;
  }
  c->link->Send(std::move(text));
}

void Core::Impl::DropRemote(Conn& c, const std::string& sid) {
  if (c.remoteSessions.erase(sid) == 0) return;
  Shard& sh = ShardOf(sid);
  std::lock_guard<std::mutex> slk(sh.mu);
  sh.remote.erase(sid);
}

std::vector<ConnPtr> Core::Impl::TakeStandInsLocked(const std::string& instance) {
  std::vector<ConnPtr> taken;
  for (auto it = standIns.begin(); it != standIns.end();) {
    if (it->second->home == instance) {
      taken.push_back(it->second);
      it = standIns.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void Core::Impl::OnDead(const std::string& instance) {
  log->Warn("instance gone: its liveness key expired", {{"instance", instance}});
  std::vector<ConnPtr> gone;
  {
    std::lock_guard<std::mutex> lk(mu);
    gone = TakeStandInsLocked(instance);
    for (auto& [_, c] : byToken) {
      if (!c->reached.erase(instance)) continue;
      std::vector<std::string> sids;
      for (auto& [sid, where] : c->remoteSessions)
        if (where == instance) sids.push_back(sid);
      for (auto& sid : sids) {
        DropRemote(*c, sid);
        auto m = Msg("closed");
        m.Session = sid;
        m.Code = "peer_left";
        m.Reason = "the peer's server is gone";
        Send(c, m);
      }
      for (auto it = c->remoteRequests.begin(); it != c->remoteRequests.end();) {
        if (it->second == instance) {
          Reject(c, it->first, "offline", "device went offline");
          it = c->remoteRequests.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  // Their sessions with devices held here end as when a device signs out.
  for (auto& c : gone) Unregister(c);
}

namespace {

constexpr char kLost[] = "interrupted";
constexpr char kLostReason[] = "messages between the servers were lost";
constexpr char kOverloaded[] = "overloaded";
constexpr char kOverloadedReason[] = "the servers cannot pass the signals on fast enough";

proto::Message Closed(const std::string& sid, const char* code, const char* reason) {
  auto m = Msg("closed");
  m.Session = sid;
  m.Code = code;
  m.Reason = reason;
  return m;
}

// What ends a session kept by another instance there, with the reason.
std::string CloseThere(const std::string& sid, const char* code, const char* reason) {
  auto m = Msg("close");
  m.Session = sid;
  m.Code = code;
  m.Reason = reason;
  auto text = proto::Encode(m);
  return text ? *text : std::string();
}

}  // namespace

void Core::Impl::OnGap(const std::string& instance) {
  std::vector<ConnPtr> gone;
  size_t ended = 0;
  {
    std::lock_guard<std::mutex> lk(mu);
    gone = TakeStandInsLocked(instance);
    for (auto& [_, c] : byToken) {
      if (!c->reached.count(instance)) continue;
      std::vector<std::string> sids;
      for (auto& [sid, where] : c->remoteSessions)
        if (where == instance) sids.push_back(sid);
      for (auto& sid : sids) {
        DropRemote(*c, sid);
        Send(c, Closed(sid, kLost, kLostReason));
        Forward(*c, instance, CloseThere(sid, kLost, kLostReason));
        ++ended;
        metrics->endedInterrupted.Add();
      }
      for (auto it = c->remoteRequests.begin(); it != c->remoteRequests.end();) {
        if (it->second == instance) {
          Reject(c, it->first, kLost, kLostReason);
          it = c->remoteRequests.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  metrics->gaps.Add();
  log->Warn("messages between instances were lost; what was under way with that one ends",
            {{"instance", instance}, {"sessions", ended}, {"devices", gone.size()}});
  // Their sessions with devices held here end for both sides.
  for (auto& c : gone) Unregister(c, kLost, kLostReason);
}

void Core::Impl::EndRemote(const ConnPtr& c, const std::string& sid, const std::string& instance) {
  std::lock_guard<std::mutex> lk(mu);
  if (!c->remoteSessions.count(sid)) return;  // ended meanwhile
  DropRemote(*c, sid);
  metrics->endedOverloaded.Add();
  Send(c, Closed(sid, kOverloaded, kOverloadedReason));
  Forward(*c, instance, CloseThere(sid, kOverloaded, kOverloadedReason));
}

void Core::Impl::EndHere(const std::string& sid) {
  std::lock_guard<std::mutex> lk(mu);
  auto s = TakeActive(sid, nullptr);
  if (!s) return;
  metrics->endedOverloaded.Add();
  EndActive(sid, *s, s->a, kOverloaded, kOverloadedReason);
  Send(s->b, Closed(sid, kOverloaded, kOverloadedReason));
}

}  // namespace server

#include "server/core.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/sync.h"
#include "server/metrics.h"
#include "server/registry.h"

namespace server {

namespace {

using Clock = base::Clock;

// A token bucket: `burst` tokens at most, refilled at `rate` per second.
struct Bucket {
  double tokens = -1;  // negative: not used yet (full)
  Clock::time_point at;

  bool Take(double n, double burst, double rate, Clock::time_point now) {
    if (tokens < 0) {
      tokens = burst;
    } else {
      tokens = std::min(burst, tokens + std::chrono::duration<double>(now - at).count() * rate);
    }
    at = now;
    if (tokens < n) return false;
    tokens -= n;
    return true;
  }
  bool Full(double burst, double rate, Clock::time_point now) const {
    return tokens < 0 || tokens + std::chrono::duration<double>(now - at).count() * rate >= burst;
  }
};

// Moves a table's entries into memory allocated by the calling thread (their keys are
// copied, their values moved). Made on a serving thread while a crowd signed in, entries
// that outlive the crowd would lie among its freed memory and keep a page each from going
// back to the system; Shrink runs on a thread of the event loop's new generation (net.h).
template <class Map>
void Relocate(Map& m) {
  Map fresh;
  fresh.reserve(m.size());
  for (auto& kv : m) fresh.emplace(kv.first, std::move(kv.second));
  m.swap(fresh);
}

// Token buckets by key (a public key, an address), kept across connections so that
// reconnecting does not refill them. Full buckets are forgotten when the table grows.
class Limiter {
 public:
  Limiter(double burst, std::chrono::milliseconds refill)
      : burst_(burst), rate_(refill.count() > 0 ? 1000.0 / refill.count() : 1e12) {}

  bool Take(const std::string& key) {
    auto now = Clock::now();
    std::lock_guard<std::mutex> lk(mu_);
    if (m_.size() >= kSweepAt && !m_.count(key)) {
      std::erase_if(m_, [&](auto& kv) { return kv.second.Full(burst_, rate_, now); });
      // Every bucket in use: a flood of new keys waits until some refill.
      if (m_.size() >= kSweepAt) return false;
    }
    return m_[key].Take(1, burst_, rate_, now);
  }

  // Forgets the buckets that are full again (nothing to remember about them) and, when the
  // table has shrunk, its spare buckets too: a crowd of addresses that came and went leaves
  // nothing behind. relocate: see Relocate.
  void Prune(bool relocate) {
    auto now = Clock::now();
    std::lock_guard<std::mutex> lk(mu_);
    std::erase_if(m_, [&](auto& kv) { return kv.second.Full(burst_, rate_, now); });
    if (relocate)
      Relocate(m_);
    else if (m_.bucket_count() > 4 * m_.size() + 64)
      m_.rehash(0);
  }

 private:
  static constexpr size_t kSweepAt = 1 << 18;
  const double burst_, rate_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> m_;
};

struct Conn {
  net::LinkPtr link;
  std::string ip;
  std::string ipKey;  // what per-address limits count

  // The link's strand only.
  enum class Stage { kHello, kAuth, kOnline, kGone } stage = Stage::kHello;
  std::string nonce;
  Bucket msgs, bytes;

  // Set at sign-in; read-only once online.
  std::string id;
  std::string pubkey;
  std::string platform;
  std::string appVersion;

  // Guarded by the server's mutex.
  std::map<std::string, Conn*> sessions;  // open and pending, with the other side
  std::string lastOffer;                  // version of the last update offer sent
};
using ConnPtr = std::shared_ptr<Conn>;

struct Pending {
  std::string reqID;
  ConnPtr caller;
  ConnPtr target;
  net::TimerPtr timer;
};

struct Active {
  ConnPtr a;
  ConnPtr b;
  bool signaled = false;
  net::TimerPtr timer;  // until the first signal
};

// Open sessions, split by session ID so that relaying a signal takes only the lock of its
// own shard, never the server's.
struct Shard {
  std::mutex mu;
  std::unordered_map<std::string, Active> active;
};

proto::Message Msg(std::string type) {
  proto::Message m;
  m.Type = std::move(type);
  return m;
}

std::string HmacSha1Base64(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// A file name inside the updates directory: one plain path element.
bool SafeName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.size() > 255) return false;
  for (char ch : name)
    if (ch == '/' || ch == '\\' || ch == '%' || static_cast<unsigned char>(ch) < 0x20) return false;
  return true;
}

}  // namespace

struct Core::Impl : std::enable_shared_from_this<Core::Impl> {
  Impl(Config c, net::Timers* t) : cfg(std::move(c)), timers(t) {}

  Config cfg;
  net::Timers* timers;
  base::LoggerPtr log;
  std::shared_ptr<Metrics> metrics;

  // Sessions being set up and taken down, and who is online. Relaying takes only a shard.
  std::mutex mu;  // guards what follows, and Conn::sessions and Conn::lastOffer
  bool closing = false;
  std::unordered_map<std::string, ConnPtr> online;   // by device ID
  std::unordered_map<std::string, Pending> pending;  // by session ID
  std::array<Shard, 64> shards;

  Limiter connectByKey{cfg.connectBurst, cfg.connectRefill};
  Limiter connectByIP{cfg.connectBurstPerIP, cfg.connectRefillPerIP};
  Limiter signInByIP{cfg.signInBurstPerIP, cfg.signInRefillPerIP};

  std::unique_ptr<Registry> registry;

  std::mutex offerMu;  // update offers
  std::optional<proto::Update> offerAll;
  std::map<std::string, proto::Update> offerBy;
  std::string manifestStamp;

  net::TimerPtr sweeper;

  static void Stop(net::TimerPtr& t) {
    if (t) t->Stop();
    t.reset();
  }

  Shard& ShardOf(const std::string& sid) {
    return shards[std::hash<std::string>{}(sid) % shards.size()];
  }

  // ---- update offers

  void LoadManifest(bool force) {
    if (cfg.manifest.empty()) return;
    struct stat st {};
    std::string stamp;
    if (::stat(cfg.manifest.c_str(), &st) == 0)
      stamp = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
              std::to_string(st.st_size);
    {
      std::lock_guard<std::mutex> lk(offerMu);
      if (!force && stamp == manifestStamp) return;
      manifestStamp = stamp;
    }
    std::optional<proto::Update> all1;
    std::map<std::string, proto::Update> by;
    if (!stamp.empty()) {
      auto text = base::ReadFile(cfg.manifest);
      auto j = text ? base::ParseJson(*text) : base::Result<base::Json>(text.error());
      if (!j || !j->is_object()) {
        log->Warn(
            "cannot read update manifest",
            {{"path", cfg.manifest}, {"err", j ? base::Error::New("not an object") : j.error()}});
        return;
      }
      if (j->contains("version")) {
        auto u = proto::DecodeUpdate(base::DumpJson(*j));
        if (u) all1 = *u;
      } else {
        for (auto& [platform, v] : j->items()) {
          auto u = proto::DecodeUpdate(base::DumpJson(v));
          if (u) by[platform] = *u;
        }
      }
    }
    {
      std::lock_guard<std::mutex> lk(offerMu);
      offerAll = all1;
      offerBy = by;
    }
    log->Info("update manifest loaded", {{"path", cfg.manifest}});
    // Devices online now get the new offer too.
    std::lock_guard<std::mutex> lk(mu);
    for (auto& [_, c] : online) {
      auto u = OfferFor(*c);
      if (u && u->Version != c->lastOffer) {
        c->lastOffer = u->Version;
        auto m = Msg("update");
        m.Update = *u;
        Send(c, m);
      }
    }
  }

  std::optional<proto::Update> OfferFor(const Conn& c) {
    std::lock_guard<std::mutex> lk(offerMu);
    std::optional<proto::Update> u = offerAll;
    if (auto it = offerBy.find(c.platform); it != offerBy.end()) u = it->second;
    if (u && !u->Version.empty() && proto::CompareVersions(c.appVersion, u->Version) < 0) return u;
    return std::nullopt;
  }

  // ---- sending

  // Queues a message without waiting; the link drops a connection that cannot keep up.
  void Send(const ConnPtr& c, const proto::Message& m) {
    auto text = proto::Encode(m);
    if (text) c->link->Send(std::move(*text));
  }

  std::vector<proto::ICEServer> ICEFor(const Conn& c) {
    auto list = cfg.iceServers;
    if (!cfg.turnURLs.empty() && !cfg.turnSecret.empty()) {
      auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch() + cfg.turnTTL)
                        .count();
      proto::ICEServer s;
      s.URLs = cfg.turnURLs;
      s.Username = std::to_string(expiry) + ":" + c.id;
      s.Credential = HmacSha1Base64(cfg.turnSecret, s.Username);
      list.push_back(std::move(s));
    }
    return list;
  }

  // ---- connection

  std::shared_ptr<net::Handler> Open(const net::LinkPtr& link);

  void OnMessage(const ConnPtr& c, std::string text) {
    switch (c->stage) {
      case Conn::Stage::kHello:
        return OnHello(c, text);
      case Conn::Stage::kAuth:
        return OnAuth(c, text);
      case Conn::Stage::kOnline:
        return OnOnline(c, text);
      case Conn::Stage::kGone:
        return;
    }
  }

  void Refuse(const ConnPtr& c, const std::string& code, const std::string& reason) {
    auto m = Msg("error");
    m.Code = code;
    m.Reason = reason;
    metrics->refusals.Add(code);
    Send(c, m);
  }

  // Ends a connection, telling it why first when there is a code.
  void Fail(const ConnPtr& c, const std::string& code = "", const std::string& reason = "") {
    if (!code.empty()) Refuse(c, code, reason);
    if (c->stage != Conn::Stage::kOnline) metrics->signInsRefused.Add();
    c->stage = Conn::Stage::kGone;
    c->link->CloseAfterSend();
  }

  void OnHello(const ConnPtr& c, const std::string& text) {
    auto hello = proto::Decode(text);
    if (!hello) return Fail(c);
    if (hello->Type != "hello") return Fail(c, "bad_request", "expected hello");
    if (!signInByIP.Take(c->ipKey))
      return Fail(c, "rate_limited", "too many sign-ins from this address");
    if (hello->Version != proto::kVersion)
      return Fail(c, "version_mismatch", "protocol version mismatch");
    auto pub = base::Base64Decode(hello->PubKey);
    if (!pub || pub->size() != 32) return Fail(c, "bad_request", "invalid public key");
    c->pubkey = hello->PubKey;
    c->platform = hello->Platform;
    c->appVersion = hello->AppVersion;
    c->nonce = base::randHex(32);
    auto ch = Msg("challenge");
    ch.Nonce = c->nonce;
    Send(c, ch);
    c->stage = Conn::Stage::kAuth;
  }

  void OnAuth(const ConnPtr& c, const std::string& text) {
    auto auth = proto::Decode(text);
    if (!auth) return Fail(c);
    auto pub = base::Base64Decode(c->pubkey);
    auto sig = base::Base64Decode(auth->Signature);
    if (auth->Type != "auth" || !sig || sig->size() != 64 ||
        !base::Ed25519Verify(*pub, proto::AuthMessage(c->nonce), *sig)) {
      log->Warn("sign-in refused", {{"from", c->ip}});
      return Fail(c, "auth_failed", "signature verification failed");
    }
    auto id = registry->IDFor(c->pubkey);
    if (!id) {
      log->Error("cannot save device ID", {{"err", id.error()}});
      return Fail(c, "unavailable", "cannot register the device now");
    }
    c->id = *id;
    auto welcome = Msg("welcome");
    welcome.ID = c->id;
    ConnPtr old;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (closing) return Fail(c);
      if (auto it = online.find(c->id); it != online.end()) old = it->second;
      online[c->id] = c;
      if (auto u = OfferFor(*c)) {
        welcome.Update = *u;
        c->lastOffer = u->Version;
      }
      Send(c, welcome);
    }
    if (old) {
      Refuse(old, "replaced", "signed in from another connection");
      old->link->CloseAfterSend();
    }
    c->stage = Conn::Stage::kOnline;
    metrics->signInsOk.Add();
    c->link->SetIdle(cfg.readTimeout);
    log->Info("device signed in", {{"id", c->id}, {"from", c->ip}, {"version", c->appVersion}});
  }

  void OnOnline(const ConnPtr& c, const std::string& text) {
    auto now = Clock::now();
    if (!c->msgs.Take(1, cfg.msgBurst, cfg.msgRate, now) ||
        !c->bytes.Take(static_cast<double>(text.size()), cfg.byteBurst, cfg.byteRate, now)) {
      log->Warn("device sends too fast", {{"id", c->id}, {"from", c->ip}});
      return Fail(c, "rate_limited", "too many messages");
    }
    auto m = proto::Decode(text);
    if (!m) return;
    if (m->Type == "signal") return Relay(c, m->Session, text);
    std::lock_guard<std::mutex> lk(mu);
    if (m->Type == "connect") {
      metrics->connects.Add();
      OnConnect(c, *m);
    } else if (m->Type == "respond") {
      OnRespond(c, *m);
    } else if (m->Type == "close") {
      if (auto s = TakeActive(m->Session, c.get())) {
        EndActive(m->Session, *s, s->a == c ? s->b : s->a, "peer_left", "peer closed the session");
      }
    }
  }

  // The payload goes on as the text it arrived in: re-printing could grow it past what the
  // receiver accepts.
  void Relay(const ConnPtr& c, const std::string& sid, const std::string& text) {
    auto data = proto::RawData(text);
    if (!data || data->empty()) return;
    ConnPtr to;
    {
      Shard& sh = ShardOf(sid);
      std::lock_guard<std::mutex> lk(sh.mu);
      auto it = sh.active.find(sid);
      if (it == sh.active.end()) return;
      Active& s = it->second;
      if (s.a != c && s.b != c) return;
      if (!s.signaled) {
        s.signaled = true;
        Stop(s.timer);
      }
      to = s.a == c ? s.b : s.a;
    }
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
    metrics->Relay(fwd.size());
    to->link->Send(std::move(fwd));
  }

  // Under mu. Takes an open session out of its shard, when `member` (if set) is one side.
  std::optional<Active> TakeActive(const std::string& sid, const Conn* member) {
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
  void EndActive(const std::string& sid, Active& s, const ConnPtr& notify, const std::string& code,
                 const std::string& reason) {
    Stop(s.timer);
    s.a->sessions.erase(sid);
    s.b->sessions.erase(sid);
    auto m = Msg("closed");
    m.Session = sid;
    m.Code = code;
    m.Reason = reason;
    Send(notify, m);
  }

  void Reject(const ConnPtr& c, const std::string& reqID, const std::string& code,
              const std::string& reason) {
    auto m = Msg("rejected");
    m.ReqID = reqID;
    m.Code = code;
    m.Reason = reason;
    metrics->rejections.Add(code);
    Send(c, m);
  }

  // Under mu.
  void OnConnect(const ConnPtr& c, const proto::Message& m) {
    auto [target, ok] = proto::NormalizeID(m.Target);
    if (!ok) return Reject(c, m.ReqID, "bad_request", "invalid ID");
    // Both the key and the address pay: new keys and reconnects start no fresh bucket.
    if (!connectByKey.Take(c->pubkey) || !connectByIP.Take(c->ipKey))
      return Reject(c, m.ReqID, "rate_limited", "too many connect attempts");
    if (target == c->id) return Reject(c, m.ReqID, "bad_request", "cannot connect to this device");
    auto it = online.find(target);
    if (it == online.end()) return Reject(c, m.ReqID, "offline", "device is offline");
    ConnPtr t = it->second;
    if (c->sessions.size() >= cfg.maxSessions)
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

  void Expire(const std::string& sid) {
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

  void ExpireIdle(const std::string& sid) {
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
  void OnRespond(const ConnPtr& c, const proto::Message& m) {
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

  void Unregister(const ConnPtr& c) {
    std::lock_guard<std::mutex> lk(mu);
    if (c->id.empty()) return;
    if (auto it = online.find(c->id); it != online.end() && it->second == c) online.erase(it);
    auto sids = c->sessions;
    for (auto& [sid, _] : sids) {
      if (auto s = TakeActive(sid, c.get())) {
        EndActive(sid, *s, s->a == c ? s->b : s->a, "peer_left", "peer disconnected");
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
        } else {
          Reject(p.caller, p.reqID, "offline", "device went offline");
        }
      }
    }
    c->sessions.clear();
    log->Info("device signed out", {{"id", c->id}});
  }

  static constexpr std::chrono::seconds kSweepEvery{30};

  void ArmSweep() {
    std::weak_ptr<Impl> weak = weak_from_this();
    std::lock_guard<std::mutex> lk(mu);
    if (closing) return;
    // Arming again (Shrink does) puts the sweep on the loop the timers now come from.
    if (sweeper) sweeper->Stop();
    sweeper = timers->After(kSweepEvery, [weak] {
      if (auto self = weak.lock()) {
        self->Sweep();
        self->ArmSweep();
      }
    });
  }

  void Sweep(bool relocate = false) {
    connectByKey.Prune(relocate);
    connectByIP.Prune(relocate);
    signInByIP.Prune(relocate);
    // Tables keep their bucket arrays after a crowd leaves; give the spare ones back.
    auto shrink = [relocate](auto& m) {
      if (relocate)
        Relocate(m);
      else if (m.bucket_count() > 4 * m.size() + 64)
        m.rehash(0);
    };
    std::lock_guard<std::mutex> lk(mu);
    shrink(online);
    shrink(pending);
    for (auto& sh : shards) {
      std::lock_guard<std::mutex> slk(sh.mu);
      shrink(sh.active);
    }
  }

  Core::Counts Count() {
    Core::Counts n;
    std::lock_guard<std::mutex> lk(mu);
    n.online = online.size();
    n.pending = pending.size();
    for (auto& sh : shards) {
      std::lock_guard<std::mutex> slk(sh.mu);
      n.active += sh.active.size();
    }
    return n;
  }

  void Close() {
    std::lock_guard<std::mutex> lk(mu);
    if (closing) return;
    closing = true;
    Stop(sweeper);
    for (auto& [_, p] : pending) Stop(p.timer);
    for (auto& sh : shards) {
      std::lock_guard<std::mutex> slk(sh.mu);
      for (auto& [_, a] : sh.active) Stop(a.timer);
    }
  }

  void Clear() {
    std::lock_guard<std::mutex> lk(mu);
    pending.clear();
    for (auto& sh : shards) {
      std::lock_guard<std::mutex> slk(sh.mu);
      sh.active.clear();
    }
    online.clear();
  }

  net::HttpReply Http(const std::string& method, const std::string& path) {
    net::HttpReply r;
    if (path == "/healthz") {
      r.status = 200;
      r.body = "ok\n";
      return r;
    }
    for (std::string_view prefix : {"/updates/", "/download/"}) {
      if (path.rfind(prefix, 0) != 0) continue;
      std::string name = path.substr(prefix.size());
      if (method != "GET" && method != "HEAD") {
        r.status = 405;
        r.body = "method not allowed\n";
        return r;
      }
      if (cfg.updatesDir.empty() || !SafeName(name)) break;
      r.status = 200;
      r.file = base::JoinPath(cfg.updatesDir, name);
      r.contentType = "application/octet-stream";
      return r;
    }
    return r;
  }
};

namespace {

// Passes a link's messages to the server.
class ConnHandler final : public net::Handler {
 public:
  ConnHandler(std::weak_ptr<Core::Impl> srv, ConnPtr c) : srv_(std::move(srv)), c_(std::move(c)) {}
  void OnMessage(std::string text) override {
    if (auto s = srv_.lock()) s->OnMessage(c_, std::move(text));
  }
  void OnClose() override {
    if (auto s = srv_.lock()) s->Unregister(c_);
  }

 private:
  std::weak_ptr<Core::Impl> srv_;
  ConnPtr c_;
};

}  // namespace

std::shared_ptr<net::Handler> Core::Impl::Open(const net::LinkPtr& link) {
  {
    std::lock_guard<std::mutex> lk(mu);
    if (closing) return nullptr;
  }
  auto c = std::make_shared<Conn>();
  c->link = link;
  c->ip = link->IP();
  c->ipKey = link->Key();
  link->SetIdle(cfg.signInTimeout);
  return std::make_shared<ConnHandler>(weak_from_this(), c);
}

Core::Core(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Core::~Core() {
  impl_->Close();
}

base::Result<std::unique_ptr<Core>> Core::Open(Config cfg, net::Timers* timers,
                                               std::shared_ptr<Metrics> metrics) {
  auto im = std::make_shared<Impl>(std::move(cfg), timers);
  im->metrics = metrics ? std::move(metrics) : std::make_shared<Metrics>();
  im->log = base::OrDefault(im->cfg.logger);
  auto reg = Registry::Open(im->cfg.dataDir, im->log);
  if (!reg) return reg.error();
  im->registry = std::move(*reg);
  // The crypto library sets itself up on first use: its algorithm tables, its random
  // generator, a few thousand small records that stay for the life of the process. Made on
  // the first sign-in, they would lie among the first connections' buffers and keep pages of
  // them from going back to the system once those connections have gone; made here, before
  // any connection, they lie together.
  {
    auto k = base::Ed25519Generate();
    (void)base::Ed25519Verify(k.Public(), "warm-up", base::Ed25519Sign(k.priv, "warm-up"));
    (void)base::randHex(16);
    if (!im->cfg.turnSecret.empty()) (void)HmacSha1Base64(im->cfg.turnSecret, "warm-up");
  }
  im->LoadManifest(true);
  im->ArmSweep();
  return std::make_unique<Core>(std::move(im));
}

std::shared_ptr<net::Handler> Core::Accept(const net::LinkPtr& link) {
  return impl_->Open(link);
}
net::HttpReply Core::Http(const std::string& method, const std::string& path) {
  return impl_->Http(method, path);
}
void Core::LoadManifest(bool force) {
  impl_->LoadManifest(force);
}
void Core::Sweep() {
  impl_->Sweep();
}
void Core::Shrink() {
  impl_->Sweep(true);
  impl_->registry->ReleaseMemory();
  // The network core may have started a new generation of its event loop for what comes;
  // the sweep timer moves there, so that the old one can go (net.h).
  impl_->ArmSweep();
}
Core::Counts Core::Count() {
  return impl_->Count();
}
void Core::Close() {
  impl_->Close();
}
void Core::Clear() {
  impl_->Clear();
}

}  // namespace server

#include "server/server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/queue.h"
#include "base/strings.h"
#include "signal/ws.h"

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

 private:
  static constexpr size_t kSweepAt = 1 << 18;
  const double burst_, rate_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> m_;
};

struct Conn {
  sig::WsConnPtr ws;
  std::string ip;
  std::string ipKey;  // what per-address limits count
  base::Queue<std::string> out;
  std::atomic<size_t> queued{0};  // bytes in `out`

  // Set at sign-in; read-only afterwards.
  std::string id;
  std::string pubkey;
  std::string platform;
  std::string appVersion;

  // The reader's own.
  Bucket msgs, bytes;

  // Guarded by the server's mutex.
  std::map<std::string, Conn*> sessions;  // open and pending, with the other side
  std::string lastOffer;                  // version of the last update offer sent

  explicit Conn(size_t queue) : out(queue) {}
};
using ConnPtr = std::shared_ptr<Conn>;

struct Pending {
  std::string reqID;
  ConnPtr caller;
  ConnPtr target;
  base::Timer timer;
};

struct Active {
  ConnPtr a;
  ConnPtr b;
  bool signaled = false;
  base::Timer timer;  // until the first signal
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

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(Config c) : cfg(std::move(c)) {}

  Config cfg;
  base::LoggerPtr log;
  std::unique_ptr<sig::HttpServer> http;

  std::mutex mu;  // guards everything below
  bool closing = false;
  std::set<ConnPtr> all;
  std::map<std::string, int> perIP;        // by address key
  std::map<std::string, ConnPtr> online;   // by device ID
  std::map<std::string, Pending> pending;  // by session ID
  std::map<std::string, Active> active;    // by session ID

  Limiter connectByKey{cfg.connectBurst, cfg.connectRefill};
  Limiter connectByIP{cfg.connectBurstPerIP, cfg.connectRefillPerIP};
  Limiter signInByIP{cfg.signInBurstPerIP, cfg.signInRefillPerIP};
  std::atomic<size_t> queuedTotal{0};  // bytes in all outbound queues

  std::mutex regMu;  // device registry
  std::map<std::string, std::string> idByKey;
  std::set<std::string> ids;

  std::mutex offerMu;  // update offers
  std::optional<proto::Update> offerAll;
  std::map<std::string, proto::Update> offerBy;
  std::string manifestStamp;

  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::thread poller;

  // ---- device registry

  base::Error LoadRegistry() {
    if (cfg.dataDir.empty()) return {};
    auto text = base::ReadFile(base::JoinPath(cfg.dataDir, "devices.json"));
    if (!text) return base::IsNotExist(text.error()) ? base::Error() : text.error();
    auto j = base::ParseJson(*text);
    if (!j) return base::Error::Prefix("devices.json: ", j.error());
    if (auto* devs = base::GetField(*j, "devices"); devs && devs->is_object()) {
      for (auto& [key, v] : devs->items()) {
        if (!v.is_string()) continue;
        idByKey[key] = v.get<std::string>();
        ids.insert(v.get<std::string>());
      }
    }
    return {};
  }

  // The device ID of a public key, assigned and saved on first sight.
  std::string IDFor(const std::string& pubkey) {
    std::lock_guard<std::mutex> lk(regMu);
    if (auto it = idByKey.find(pubkey); it != idByKey.end()) return it->second;
    std::string id;
    do {
      auto b = base::RandomBytes(8);
      uint64_t v = 0;
      for (unsigned char ch : b) v = v << 8 | ch;
      id = std::to_string(100000000 + v % 900000000);
    } while (ids.count(id));
    idByKey[pubkey] = id;
    ids.insert(id);
    if (!cfg.dataDir.empty()) {
      base::Json j;
      j["devices"] = base::Json::object();
      for (auto& [k, v] : idByKey) j["devices"][k] = v;
      base::Error e = base::MkdirAll(cfg.dataDir, 0700);
      if (!e)
        e = base::WriteFileAtomic(base::JoinPath(cfg.dataDir, "devices.json"),
                                  base::DumpJsonIndented(j) + "\n");
      if (e) log->Error("cannot save device IDs", {{"err", e}});
    }
    return id;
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

  // Queues a message without waiting; a connection that cannot keep up is dropped, and so
  // is one whose message would take the queues of all connections past their bound.
  void Send(const ConnPtr& c, const proto::Message& m) {
    auto text = proto::Encode(m);
    if (text) SendText(c, std::move(*text));
  }

  void SendText(const ConnPtr& c, std::string text) {
    size_t n = text.size();
    size_t total = queuedTotal.fetch_add(n) + n;
    size_t mine = c->queued.fetch_add(n) + n;
    if (total > cfg.queueBytesTotal || mine > cfg.queueBytes || !c->out.TryPush(std::move(text))) {
      queuedTotal -= n;
      c->queued -= n;
      c->ws->Close();
    }
  }

  // Takes a message off a connection's queue, releasing its bytes.
  std::optional<std::string> Pop(Conn& c) {
    auto item = c.out.TryPop();
    if (item) {
      queuedTotal -= item->size();
      c.queued -= item->size();
    }
    return item;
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

  void Writer(const ConnPtr& c) {
    auto nextPing = Clock::now() + cfg.pingInterval;
    for (;;) {
      const base::Waitable* w[] = {&c->out};
      base::WaitAny(w, nextPing);
      if (auto item = Pop(*c)) {
        if (c->ws->Write(*item, Clock::now() + cfg.writeTimeout)) break;
        continue;
      }
      if (c->out.Closed()) break;
      if (Clock::now() >= nextPing) {
        if (c->ws->Ping("", Clock::now() + cfg.writeTimeout)) break;
        nextPing = Clock::now() + cfg.pingInterval;
      }
    }
    c->ws->Close();
  }

  // ---- connection

  void ServeWs(sig::HttpExchange& ex) {
    const std::string ip = ex.Request().remoteIP;
    const std::string ipKey = sig::AddressKey(ip);
    {
      std::lock_guard<std::mutex> lk(mu);
      if (closing) return;
      if (all.size() >= cfg.maxConns || perIP[ipKey] >= static_cast<int>(cfg.maxConnsPerIP)) {
        ex.Respond(429, "too many connections\n");
        return;
      }
      ++perIP[ipKey];
    }
    auto ws = ex.Upgrade(Clock::now() + cfg.signInTimeout);
    if (!ws) {
      std::lock_guard<std::mutex> lk(mu);
      if (--perIP[ipKey] == 0) perIP.erase(ipKey);
      return;
    }
    auto c = std::make_shared<Conn>(cfg.queueSize);
    c->ws = *ws;
    c->ip = ip;
    c->ipKey = ipKey;
    {
      std::lock_guard<std::mutex> lk(mu);
      all.insert(c);
      if (closing) c->ws->Close();
    }
    c->ws->SetReadLimit(cfg.maxMessage);
    std::thread writer([this, c] { Writer(c); });
    if (SignIn(c)) ReadLoop(c);
    Unregister(c);
    c->out.Close();  // the writer flushes what is queued, then closes
    writer.join();
    c->ws->Close();
    while (Pop(*c)) {
    }
    std::lock_guard<std::mutex> lk(mu);
    all.erase(c);
    if (--perIP[ipKey] == 0) perIP.erase(ipKey);
  }

  base::Result<proto::Message> ReadMsg(const ConnPtr& c) {
    auto text = c->ws->Read();
    if (!text) return text.error();
    return proto::Decode(*text);
  }

  void Refuse(const ConnPtr& c, const std::string& code, const std::string& reason) {
    auto m = Msg("error");
    m.Code = code;
    m.Reason = reason;
    Send(c, m);
  }

  bool SignIn(const ConnPtr& c) {
    c->ws->SetReadDeadline(Clock::now() + cfg.signInTimeout);
    auto hello = ReadMsg(c);
    if (!hello) return false;
    if (hello->Type != "hello") {
      Refuse(c, "bad_request", "expected hello");
      return false;
    }
    if (!signInByIP.Take(c->ipKey)) {
      Refuse(c, "rate_limited", "too many sign-ins from this address");
      return false;
    }
    if (hello->Version != proto::kVersion) {
      Refuse(c, "version_mismatch", "protocol version mismatch");
      return false;
    }
    auto pub = base::Base64Decode(hello->PubKey);
    if (!pub || pub->size() != 32) {
      Refuse(c, "bad_request", "invalid public key");
      return false;
    }
    std::string nonce = base::randHex(32);
    auto ch = Msg("challenge");
    ch.Nonce = nonce;
    Send(c, ch);
    auto auth = ReadMsg(c);
    if (!auth) return false;
    auto sig = base::Base64Decode(auth->Signature);
    if (auth->Type != "auth" || !sig || sig->size() != 64 ||
        !base::Ed25519Verify(*pub, proto::AuthMessage(nonce), *sig)) {
      Refuse(c, "auth_failed", "signature verification failed");
      log->Warn("sign-in refused", {{"from", c->ip}});
      return false;
    }
    c->pubkey = hello->PubKey;
    c->platform = hello->Platform;
    c->appVersion = hello->AppVersion;
    c->id = IDFor(c->pubkey);

    auto welcome = Msg("welcome");
    welcome.ID = c->id;
    ConnPtr old;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (closing) return false;
      if (auto it = online.find(c->id); it != online.end()) old = it->second;
      online[c->id] = c;
      if (auto u = OfferFor(*c)) {
        welcome.Update = *u;
        c->lastOffer = u->Version;
      }
      if (old) {
        Refuse(old, "replaced", "signed in from another connection");
        old->out.Close();
      }
      Send(c, welcome);
    }
    log->Info("device signed in", {{"id", c->id}, {"from", c->ip}, {"version", c->appVersion}});
    c->ws->SetReadDeadline(Clock::now() + cfg.readTimeout);
    sig::WsConn* raw = c->ws.get();
    auto timeout = cfg.readTimeout;
    c->ws->OnControl(
        [raw, timeout](sig::WsConn::Control) { raw->SetReadDeadline(Clock::now() + timeout); });
    return true;
  }

  void ReadLoop(const ConnPtr& c) {
    for (;;) {
      auto text = c->ws->Read();
      if (!text) return;
      c->ws->SetReadDeadline(Clock::now() + cfg.readTimeout);
      auto now = Clock::now();
      if (!c->msgs.Take(1, cfg.msgBurst, cfg.msgRate, now) ||
          !c->bytes.Take(static_cast<double>(text->size()), cfg.byteBurst, cfg.byteRate, now)) {
        log->Warn("device sends too fast", {{"id", c->id}, {"from", c->ip}});
        Refuse(c, "rate_limited", "too many messages");
        return;
      }
      auto m = proto::Decode(*text);
      if (!m) continue;
      // The payload goes on as the text it arrived in: re-printing could grow it past what
      // the receiver accepts.
      std::string_view data;
      if (m->Type == "signal") {
        auto raw = proto::RawData(*text);
        if (!raw || raw->empty()) continue;
        data = *raw;
      }
      std::lock_guard<std::mutex> lk(mu);
      if (m->Type == "connect") {
        OnConnect(c, *m);
      } else if (m->Type == "respond") {
        OnRespond(c, *m);
      } else if (m->Type == "signal") {
        if (auto it = active.find(m->Session); it != active.end()) {
          auto& s = it->second;
          if (s.a == c || s.b == c) {
            if (!s.signaled) {
              s.signaled = true;
              s.timer.Stop();
            }
            auto fwd = proto::EncodeSignal(m->Session, data);
            if (fwd) SendText(s.a == c ? s.b : s.a, std::move(*fwd));
          }
        }
      } else if (m->Type == "close") {
        if (auto it = active.find(m->Session); it != active.end()) {
          auto s = it->second;
          if (s.a == c || s.b == c) {
            EndActive(it, s.a == c ? s.b : s.a, "peer_left", "peer closed the session");
          }
        }
      }
    }
  }

  // Under mu.
  void EndActive(std::map<std::string, Active>::iterator it, ConnPtr notify,
                 const std::string& code, const std::string& reason) {
    std::string sid = it->first;
    it->second.timer.Stop();
    it->second.a->sessions.erase(sid);
    it->second.b->sessions.erase(sid);
    active.erase(it);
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
    p.timer = base::AfterFunc(cfg.requestTimeout, [weak, sid] {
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
    auto it = active.find(sid);
    if (it == active.end() || it->second.signaled) return;
    ConnPtr a = it->second.a;
    EndActive(it, it->second.b, "timeout", "no signal in time");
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
    p.timer.Stop();
    if (!m.Accept) {
      p.caller->sessions.erase(m.Session);
      c->sessions.erase(m.Session);
      if (m.Reason == "busy") return Reject(p.caller, p.reqID, "busy", "device is busy");
      return Reject(p.caller, p.reqID, "denied", "remote side declined");
    }
    Active& act = active[m.Session];
    act.a = p.caller;
    act.b = c;
    std::weak_ptr<Impl> weak = weak_from_this();
    act.timer = base::AfterFunc(cfg.sessionIdle, [weak, sid = m.Session] {
      if (auto self = weak.lock()) self->ExpireIdle(sid);
    });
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
      if (auto it = active.find(sid); it != active.end()) {
        EndActive(it, it->second.a == c ? it->second.b : it->second.a, "peer_left",
                  "peer disconnected");
      } else if (auto pit = pending.find(sid); pit != pending.end()) {
        Pending p = pit->second;
        pending.erase(pit);
        p.timer.Stop();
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

  void Handle(sig::HttpExchange& ex) {
    const auto& r = ex.Request();
    if (r.path == "/ws") return ServeWs(ex);
    if (r.path == "/healthz") {
      ex.Respond(200, "ok\n");
      return;
    }
    for (std::string_view prefix : {"/updates/", "/download/"}) {
      if (r.path.rfind(prefix, 0) != 0) continue;
      std::string name = r.path.substr(prefix.size());
      if (r.method != "GET" && r.method != "HEAD") {
        ex.Respond(405, "method not allowed\n");
        return;
      }
      if (cfg.updatesDir.empty() || !SafeName(name)) break;
      ex.RespondFile(base::JoinPath(cfg.updatesDir, name), "application/octet-stream");
      return;
    }
    ex.Respond(404, "404 page not found\n");
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() {
  Close();
}

base::Result<std::unique_ptr<Server>> Server::Start(Config cfg) {
  auto im = std::make_shared<Impl>(std::move(cfg));
  im->log = base::OrDefault(im->cfg.logger);
  if (auto e = im->LoadRegistry()) return e;
  im->LoadManifest(true);
  sig::HttpServerOptions hopt;
  hopt.logger = im->log;
  hopt.maxConns = im->cfg.maxConns + 64;
  hopt.maxConnsPerAddress = im->cfg.maxConnsPerIP;
  hopt.headerTimeout = im->cfg.headerTimeout;
  if (!im->cfg.certFile.empty() || !im->cfg.keyFile.empty()) {
    auto cert = base::ReadFile(im->cfg.certFile);
    if (!cert) return cert.error();
    auto key = base::ReadFile(im->cfg.keyFile);
    if (!key) return key.error();
    hopt.certPEM = *cert;
    hopt.keyPEM = *key;
  }
  Impl* raw = im.get();
  auto http = sig::HttpServer::Listen(
      im->cfg.listen, [raw](sig::HttpExchange& ex) { raw->Handle(ex); }, hopt);
  if (!http) return http.error();
  im->http = std::move(*http);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  im->ctx = ctx;
  im->cancel = cancel;
  if (!im->cfg.manifest.empty()) {
    im->poller = std::thread([raw] {
      while (raw->ctx.Sleep(raw->cfg.manifestPoll)) raw->LoadManifest(false);
    });
  }
  im->log->Info("signaling server listening", {{"addr", im->http->Addr()}});
  return std::make_unique<Server>(std::move(im));
}

std::string Server::Addr() const {
  return impl_->http ? impl_->http->Addr() : "";
}
int Server::Port() const {
  return impl_->http ? impl_->http->Port() : 0;
}

base::Error Server::Close() {
  Impl* im = impl_.get();
  if (im->cancel) im->cancel();
  if (im->poller.joinable()) im->poller.join();
  std::set<ConnPtr> conns;
  {
    std::lock_guard<std::mutex> lk(im->mu);
    if (im->closing) return {};
    im->closing = true;
    conns = im->all;
    for (auto& [_, p] : im->pending) p.timer.Stop();
    for (auto& [_, a] : im->active) a.timer.Stop();
  }
  for (auto& c : conns) c->ws->Close();
  base::Error e;
  if (im->http) e = im->http->Close();
  std::lock_guard<std::mutex> lk(im->mu);
  im->pending.clear();
  im->active.clear();
  im->online.clear();
  return e;
}

}  // namespace server

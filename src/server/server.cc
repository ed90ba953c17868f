#include "server/server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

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

struct Conn {
  sig::WsConnPtr ws;
  std::string ip;
  base::Queue<std::string> out;

  // Set at sign-in; read-only afterwards.
  std::string id;
  std::string pubkey;
  std::string platform;
  std::string appVersion;

  // Guarded by the server's mutex.
  std::set<std::string> sessions;  // open and pending
  double tokens = 0;
  Clock::time_point refilled;
  std::string lastOffer;  // version of the last update offer sent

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
  Config cfg;
  base::LoggerPtr log;
  std::unique_ptr<sig::HttpServer> http;

  std::mutex mu;  // guards everything below
  bool closing = false;
  std::set<ConnPtr> all;
  std::map<std::string, int> perIP;
  std::map<std::string, ConnPtr> online;   // by device ID
  std::map<std::string, Pending> pending;  // by session ID
  std::map<std::string, Active> active;    // by session ID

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

  // Queues a message without waiting; a connection that cannot keep up is dropped.
  void Send(const ConnPtr& c, const proto::Message& m) {
    auto text = proto::Encode(m);
    if (!text) return;
    if (!c->out.TryPush(std::move(*text))) c->ws->Close();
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
      if (auto item = c->out.TryPop()) {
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
    {
      std::lock_guard<std::mutex> lk(mu);
      if (closing) return;
      if (all.size() >= cfg.maxConns || perIP[ip] >= static_cast<int>(cfg.maxConnsPerIP)) {
        ex.Respond(429, "too many connections\n");
        return;
      }
      ++perIP[ip];
    }
    auto ws = ex.Upgrade(Clock::now() + cfg.signInTimeout);
    if (!ws) {
      std::lock_guard<std::mutex> lk(mu);
      if (--perIP[ip] == 0) perIP.erase(ip);
      return;
    }
    auto c = std::make_shared<Conn>(cfg.queueSize);
    c->ws = *ws;
    c->ip = ip;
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
    std::lock_guard<std::mutex> lk(mu);
    all.erase(c);
    if (--perIP[ip] == 0) perIP.erase(ip);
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
      c->tokens = cfg.connectBurst;
      c->refilled = Clock::now();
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
      auto m = proto::Decode(*text);
      if (!m) continue;
      std::lock_guard<std::mutex> lk(mu);
      if (m->Type == "connect") {
        OnConnect(c, *m);
      } else if (m->Type == "respond") {
        OnRespond(c, *m);
      } else if (m->Type == "signal") {
        if (auto it = active.find(m->Session); it != active.end()) {
          auto& s = it->second;
          if (s.a == c || s.b == c) {
            auto fwd = Msg("signal");
            fwd.Session = m->Session;
            fwd.Data = std::move(m->Data);
            Send(s.a == c ? s.b : s.a, fwd);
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
    auto now = Clock::now();
    c->tokens = std::min(cfg.connectBurst,
                         c->tokens + std::chrono::duration<double>(now - c->refilled) /
                                         std::chrono::duration<double>(cfg.connectRefill));
    c->refilled = now;
    if (c->tokens < 1) return Reject(c, m.ReqID, "rate_limited", "too many connect attempts");
    c->tokens -= 1;
    if (target == c->id) return Reject(c, m.ReqID, "bad_request", "cannot connect to this device");
    auto it = online.find(target);
    if (it == online.end()) return Reject(c, m.ReqID, "offline", "device is offline");
    ConnPtr t = it->second;
    if (c->sessions.size() >= cfg.maxSessions)
      return Reject(c, m.ReqID, "busy", "too many sessions");
    if (t->sessions.size() >= cfg.maxSessions) return Reject(c, m.ReqID, "busy", "device is busy");
    std::string sid = base::randHex(16);
    Pending& p = pending[sid];
    p.reqID = m.ReqID;
    p.caller = c;
    p.target = t;
    c->sessions.insert(sid);
    t->sessions.insert(sid);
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
    active[m.Session] = Active{p.caller, c};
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
    for (auto& sid : sids) {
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
  auto im = std::make_shared<Impl>();
  im->log = base::OrDefault(cfg.logger);
  im->cfg = std::move(cfg);
  if (auto e = im->LoadRegistry()) return e;
  im->LoadManifest(true);
  sig::HttpServerOptions hopt;
  hopt.logger = im->log;
  hopt.maxConns = im->cfg.maxConns + 64;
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

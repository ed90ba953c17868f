#include "direct/direct.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "direct/limiter.h"
#include "identity/identity.h"
#include "proto/proto.h"
#include "signal/ws.h"

namespace direct {

namespace {

using Clock = base::Clock;
constexpr size_t kReadLimit = 65536;
constexpr double kBurst = 5;
// Addresses each rate-limit table keeps (about 120 bytes each, so some 2 MiB a table at
// most); past that the one seen longest ago is forgotten.
constexpr size_t kMaxLimiterKeys = 16384;

base::Error Errno(const std::string& op, int err) {
  return base::Error::New(op + ": " + std::strerror(err));
}


// The transport of a direct session: the WebSocket itself.
class WsTransport final : public sig::Transport {
 public:
  WsTransport(sig::WsConnPtr ws, std::function<void()> onClose, Timings t)
      : ws_(std::move(ws)), onClose_(std::move(onClose)), t_(t) {}

  ~WsTransport() override {
    for (auto* th : {&reader, &pinger}) {
      if (!th->joinable()) continue;
      if (th->get_id() == std::this_thread::get_id()) {
        th->detach();  // the last owner was this thread itself, on its way out
      } else {
        th->join();
      }
    }
  }

  base::Error Send(std::string_view payload) override {
    // The payload goes out as it is (one JSON value), never re-printed.
    auto text = proto::EncodeSignal("", payload);
    if (!text) return base::Error::Prefix("direct: ", text.error());
    std::lock_guard<std::mutex> lk(writeMu);
    return ws_->Write(*text, Clock::now() + t_.writeTimeout);
  }

  base::Error Close() override {
    once_.Do([&] {
      {
        std::lock_guard<std::mutex> lk(writeMu);
        ws_->Write(R"({"type":"close"})", Clock::now() + t_.writeTimeout);
      }
      ws_->Close();
      if (onClose_) onClose_();
    });
    return {};
  }

  sig::WsConn& ws() { return *ws_; }

  std::mutex writeMu;
  std::thread reader;
  std::thread pinger;

 private:
  sig::WsConnPtr ws_;
  std::function<void()> onClose_;
  Timings t_;
  base::Once once_;
};

sig::SessionPtr StartSession(sig::WsConnPtr ws, const std::string& sid, const std::string& peer,
                             const std::string& peerKey, bool pinger, std::function<void()> onClose,
                             const Timings& t) {
  auto tr = std::make_shared<WsTransport>(ws, std::move(onClose), t);
  auto s = sig::NewSession(sid, peer, peerKey, {}, tr);
  sig::WsConn* raw = ws.get();
  auto timeout = t.readTimeout;
  ws->SetReadDeadline(Clock::now() + timeout);
  ws->OnControl(
      [raw, timeout](sig::WsConn::Control) { raw->SetReadDeadline(Clock::now() + timeout); });
  // The threads hold the session (and through it the transport) until they end; the
  // session always ends when the reader stops, which also stops the pinger.
  tr->reader = std::thread([s, tr, timeout] {
    for (;;) {
      auto text = tr->ws().Read();
      if (!text) {
        s->End(sig::MakeError("peer_left", "peer disconnected"));
        break;
      }
      tr->ws().SetReadDeadline(Clock::now() + timeout);
      auto m = proto::Decode(*text);
      if (!m) continue;
      if (m->Type == "close") {
        s->End(sig::MakeError("peer_left", "peer closed the session"));
        break;
      }
      if (m->Type != "signal") continue;
      // The peer's payload as sent: re-printing it could grow it past what we accept.
      auto raw = proto::RawData(*text);
      if (!raw || raw->empty()) continue;
      if (!s->Signals().TryPush(std::string(*raw))) {
        s->End(sig::MakeError("busy", "signal queue overflow"));
        break;
      }
    }
    tr->Close();
  });
  if (pinger) {
    tr->pinger = std::thread([s, tr, t] {
      while (!s->Done().Wait(Clock::now() + t.pingInterval)) {
        std::lock_guard<std::mutex> lk(tr->writeMu);
        if (tr->ws().Ping("", Clock::now() + t.writeTimeout)) break;
      }
    });
  }
  return s;
}

bool ParseIPv4(std::string_view ip, uint32_t& out) {
  in_addr a{};
  std::string s(ip);
  if (s.rfind("::ffff:", 0) == 0) s = s.substr(7);
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

bool Private(uint32_t v) {
  return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168);
}

}  // namespace

std::string EncodeInfo(const Info& info) {
  base::Json j = base::Json::object();
  base::SetIfNotEmpty(j, "id", info.ID);
  j["name"] = info.Name;
  j["port"] = info.Port;
  j["version"] = info.Version;
  return base::DumpJson(j);
}

base::Result<Info> DecodeInfo(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return j.error();
  if (!j->is_object()) return base::Error::New("direct: info is not an object");
  Info i;
  i.ID = base::GetString(*j, "id").value_or("");
  i.Name = base::GetString(*j, "name").value_or("");
  i.Port = static_cast<int>(base::GetInt(*j, "port").value_or(0));
  i.Version = static_cast<int>(base::GetInt(*j, "version").value_or(0));
  return i;
}

bool LocalSender(std::string_view ip) {
  uint32_t v;
  if (!ParseIPv4(ip, v)) return false;
  return Private(v) || (v >> 24) == 127 || (v >> 16) == (169u << 8 | 254);
}

bool LocalPeer(std::string_view ip) {
  if (LocalSender(ip)) return true;
  std::string text(ip.substr(0, ip.find('%')));  // a link-local address may carry its zone
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
  if (IN6_IS_ADDR_V4MAPPED(&a)) return false;  // judged as IPv4 above
  // Loopback, link-local fe80::/10 and unique-local fc00::/7.
  return IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) || (a.s6_addr[0] & 0xfe) == 0xfc;
}

std::vector<std::string> LocalAddrs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    uint32_t v = 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      v = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a6 = &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(a6)) continue;
      std::memcpy(&v, a6->s6_addr + 12, 4);
      v = ntohl(v);
    } else {
      continue;
    }
    if (!Private(v)) continue;
    in_addr a{htonl(v)};
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  ListenerConfig cfg;
  base::LoggerPtr log;
  std::unique_ptr<sig::HttpServer> hs;
  base::Queue<sig::SessionPtr> incoming{kIncomingSize};
  int udp = -1;
  int wake = -1;  // eventfd that stops the responder
  std::thread responder;
  base::Once closeOnce;
  base::Error closeErr;

  std::mutex mu;  // guards active and both limiters
  int active = 0;
  // WebSocket handshakes and discovery probes are limited apart: a flood of probes (which
  // cost a sender no connection, and whose source is easily forged) must not push out the
  // handshake limits.
  std::unique_ptr<RateLimiter> handshakeLimit;
  std::unique_ptr<RateLimiter> probeLimit;

  ~Impl() {
    if (udp >= 0) ::close(udp);
    if (wake >= 0) ::close(wake);
  }

  Info CurrentInfo() { return cfg.Info ? cfg.Info() : Info{}; }

  bool Allow(RateLimiter& limiter, std::string_view ip) {
    std::lock_guard<std::mutex> lk(mu);
    return limiter.Allow(ip, Clock::now());
  }

  void Release() {
    std::lock_guard<std::mutex> lk(mu);
    --active;
  }

  void Handle(sig::HttpExchange& ex) {
    const auto& req = ex.Request();
    if (req.path != kPath) {
      ex.Respond(404, "404 page not found\n");
      return;
    }
    const std::string ip = req.remoteIP;
    // The listener answers the local network only, whatever addresses the host has: a
    // public source is refused before it costs anything.
    if (!LocalPeer(ip)) {
      ex.Respond(403, "Forbidden\n");
      return;
    }
    if (!Allow(*handshakeLimit, ip)) {
      ex.Respond(429, "rate limited\n");
      return;
    }
    // Web pages always send an Origin; refusing it keeps browsers out.
    if (req.HasHeader("Origin")) {
      ex.Respond(403, "Forbidden\n");
      return;
    }
    const auto& t = cfg.timings;
    auto up = ex.Upgrade(Clock::now() + t.handshake);
    if (!up) return;
    sig::WsConnPtr ws = *up;
    ws->SetReadLimit(kReadLimit);
    base::Deadline deadline = Clock::now() + t.handshake;
    ws->SetReadDeadline(deadline);
    auto text = ws->Read();
    auto hello = text ? proto::Decode(*text) : base::Result<proto::Message>(text.error());
    if (!hello || hello->Type != "hello") {
      ws->Close();
      return;
    }
    auto refuse = [&](const char* code, const char* reason) {
      proto::Message e;
      e.Type = "error";
      e.Code = code;
      e.Reason = reason;
      if (auto m = proto::Encode(e)) ws->Write(*m, deadline);
      ws->Close();
    };
    if (hello->Version != kVersion) return refuse("version_mismatch", "protocol version mismatch");
    bool full;
    {
      std::lock_guard<std::mutex> lk(mu);
      full = active >= cfg.MaxSessions;
      if (!full) ++active;
    }
    if (full) return refuse("busy", "too many sessions");
    proto::Message w;
    w.Type = "welcome";
    w.Session = base::randHex(16);
    w.ID = CurrentInfo().ID;
    w.PeerPubKey = cfg.Identity->PublicKey();
    auto wtext = proto::Encode(w);
    if (!wtext || ws->Write(*wtext, deadline)) {
      Release();
      ws->Close();
      return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    auto s = StartSession(
        ws, w.Session, ip, hello->PubKey, true,
        [weak] {
          if (auto self = weak.lock()) self->Release();
        },
        t);
    if (incoming.TryPush(s)) {
      log->Info("direct connection", {{"from", ip}});
    } else {
      s->Close();
    }
  }

  void Respond() {
    char buf[64];
    for (;;) {
      pollfd fds[2] = {{udp, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      if (from.sin_family != AF_INET || std::string_view(buf, n) != kProbe) continue;
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      if (!LocalSender(ip) || !Allow(*probeLimit, ip)) continue;
      Info info = CurrentInfo();
      info.Port = hs->Port();
      info.Version = kVersion;
      std::string reply = EncodeInfo(info);
      ::sendto(udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
};

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() {
  Close();
}

base::Queue<sig::SessionPtr>& Listener::Incoming() {
  return impl_->incoming;
}
std::string Listener::Addr() const {
  return impl_->hs->Addr();
}
int Listener::Port() const {
  return impl_->hs->Port();
}

base::Error Listener::Close() {
  Impl* im = impl_.get();
  im->closeOnce.Do([&] {
    uint64_t one = 1;
    (void)!::write(im->wake, &one, sizeof one);
    if (im->responder.joinable()) im->responder.join();
    im->closeErr = im->hs->Close();
  });
  return im->closeErr;
}

base::Result<std::unique_ptr<Listener>> Listen(ListenerConfig cfg) {
  auto im = std::make_shared<Listener::Impl>();
  if (cfg.MaxSessions <= 0) cfg.MaxSessions = 8;
  im->log = base::OrDefault(cfg.Logger);
  im->cfg = std::move(cfg);
  if (!im->cfg.Identity) return base::Error::New("direct: no identity");
  im->handshakeLimit =
      std::make_unique<RateLimiter>(kBurst, im->cfg.timings.refill, kMaxLimiterKeys);
  im->probeLimit = std::make_unique<RateLimiter>(kBurst, im->cfg.timings.refill, kMaxLimiterKeys);
  std::string addr = im->cfg.Addr.empty() ? ":" + std::to_string(DefaultPort) : im->cfg.Addr;
  sig::HttpServerOptions hopt;
  hopt.headerTimeout = im->cfg.timings.handshake;
  hopt.logger = im->log;
  hopt.maxConns = 256;
  Listener::Impl* raw = im.get();
  auto hs = sig::HttpServer::Listen(
      addr, [raw](sig::HttpExchange& ex) { raw->Handle(ex); }, hopt);
  if (!hs) return base::Error::Prefix("direct: ", hs.error());
  im->hs = std::move(*hs);

  // The discovery responder: IPv4 UDP on the listener's host and actual port.
  std::string host, port;
  sig::SplitHostPort(addr, host, port);
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<Listener>> {
    im->hs->Close();
    return base::Error::Prefix("direct: discovery: ", e);
  };
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(im->hs->Port()));
  if (host.empty()) {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
      return fail(base::Error::New("listen udp4 " +
                                   sig::JoinHostPort(host, std::to_string(im->hs->Port())) + ": " +
                                   (rc ? gai_strerror(rc) : "no address")));
    }
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
  }
  im->udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (im->udp < 0) return fail(Errno("socket", errno));
  if (::bind(im->udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return fail(
        Errno("listen udp4 " + sig::JoinHostPort(host, std::to_string(im->hs->Port())), errno));
  im->wake = ::eventfd(0, EFD_CLOEXEC);
  if (im->wake < 0) return fail(Errno("eventfd", errno));
  im->responder = std::thread([raw] { raw->Respond(); });
  return std::make_unique<Listener>(std::move(im));
}

base::Result<sig::SessionPtr> Dial(const base::Context& ctx, const std::string& addr,
                                   identity::Identity& id, const Timings& t) {
  std::string host, port, target = addr;
  if (!sig::SplitHostPort(addr, host, port) || port.empty())
    target = sig::JoinHostPort(host.empty() ? addr : host, std::to_string(DefaultPort));
  sig::DialOptions opt;
  opt.handshakeTimeout = t.handshake;
  opt.useProxy = false;
  auto ws = sig::DialWebSocket(ctx, "ws://" + target + std::string(kPath), opt);
  if (!ws)
    return base::Error::Wrap("direct: connect to " + target + ": " + ws.error().Message(),
                             ws.error());
  sig::WsConnPtr conn = *ws;
  conn->SetReadLimit(kReadLimit);
  base::Deadline deadline = Clock::now() + t.handshake;
  conn->SetReadDeadline(deadline);
  proto::Message hello;
  hello.Type = "hello";
  hello.PubKey = id.PublicKey();
  hello.Version = kVersion;
  auto text = proto::Encode(hello);
  if (!text) return text.error();
  if (auto e = conn->Write(*text, deadline)) {
    conn->Close();
    return e;
  }
  auto reply = conn->Read();
  if (!reply) {
    conn->Close();
    return base::Error::Wrap("direct: handshake with " + target + ": " + reply.error().Message(),
                             reply.error());
  }
  auto m = proto::Decode(*reply);
  if (m && m->Type == "error") {
    conn->Close();
    return sig::MakeError(m->Code, m->Reason);
  }
  if (!m || m->Type != "welcome" || m->Session.empty()) {
    conn->Close();
    return base::Error::New("direct: unexpected handshake reply");
  }
  return StartSession(conn, m->Session, m->ID.empty() ? target : m->ID, m->PeerPubKey, false,
                      nullptr, t);
}

}  // namespace direct

#include "signal_load_worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <sstream>
#include <type_traits>

#include "base/crypto.h"
#include "identity/identity.h"
#include "proto/proto.h"

namespace signal_load {

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

std::string SourceAddress(int device, int perAddress) {
  int a = device / perAddress;
  return "127.10." + std::to_string(a / 250) + "." + std::to_string(1 + a % 250);
}

namespace {

struct Device {
  int fd = -1;
  int index = 0;
  enum State { kConnecting, kUpgrade, kChallenge, kWelcome, kOnline, kDead } state = kConnecting;
  identity::IdentityPtr id;
  std::string devID;
  std::string in, out, frag;
  Clock::time_point started;
  // Pairs: the caller bounces signals off its partner.
  int partner = -1;
  bool caller = false;
  bool cross = false;  // a pair across two servers
  std::string session;
  Clock::time_point sent;
  bool waiting = false;  // a caller whose next signal waits for its pace
  bool failed = false;   // its connect was refused, or its session ended
};

class Worker {
 public:
  Worker(const Opts& o, std::vector<int> ports, int first, int count, int toParent, int fromParent)
      : o_(o),
        ports_(std::move(ports)),
        first_(first),
        count_(count),
        up_(toParent),
        down_(fromParent),
        pairs_(std::min(o.pairs, count / (ports_.size() > 1 ? 4 : 2))),
        kind_(count, 0) {
    // A few pairs per source address: a server as deployed lets the fresh keys of one address
    // ask to connect only so often, and every device here has a fresh key.
    const int total = ports_.size() > 1 ? 2 * pairs_ : pairs_;
    const int per = std::max(1, std::min(4, o_.perAddress / 2));
    spread_ = (total + per - 1) / per * o_.perAddress <= count_;
    for (int p = 0; p < total; ++p) {
      auto [a, b] = PairOf(p);
      kind_[a] = p < pairs_ ? 1 : 2;
      kind_[b] = p < pairs_ ? 1 : 3;
    }
  }

  int Run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    devs_.resize(count_);
    for (int i = 0; i < count_; ++i) {
      devs_[i].index = i;
      devs_[i].id = identity::Identity::Ephemeral();
    }
    // Sign-ins, at most `inflight` at once.
    auto t0 = Clock::now();
    int next = 0, done = 0, failed = 0;
    std::vector<double> lat;
    while (done + failed < count_) {
      while (next < count_ && next - done - failed < o_.inflight) Start(devs_[next++]);
      Poll(200, [&](Device& d, bool ok) {
        if (ok) {
          ++done;
          lat.push_back(Ms(Clock::now() - d.started));
        } else {
          ++failed;
        }
      });
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::ostringstream r;
    r << "signin " << done << " " << failed << " " << secs;
    for (double l : lat) r << " " << l;
    Report(r.str());

    // Pairs: this process's first 2 * pairs devices, caller and callee side by side (and with
    // two servers, as many again across them).
    WaitParent();
    const int pairs = ports_.size() > 1 ? 2 * pairs_ : pairs_;
    for (int p = 0; p < pairs; ++p) {
      Device& a = devs_[PairOf(p).first];
      Device& b = devs_[PairOf(p).second];
      a.partner = b.index;
      b.partner = a.index;
      a.caller = true;
      a.cross = b.cross = p >= pairs_;
      Send(a, *proto::Encode(proto::Message{.Type = "connect", .ReqID = "r", .Target = b.devID}));
    }
    std::vector<double> rtt, rttx;
    long relayed = 0, relayedx = 0;
    auto end = Clock::now() + std::chrono::seconds(o_.seconds);
    bool running = true;
    relayHook_ = [&](Device& d, const proto::Message& m) {
      if (m.Type == "incoming") {
        proto::Message r2;
        r2.Type = "respond";
        r2.Session = m.Session;
        r2.Accept = true;
        Send(d, *proto::Encode(r2));
      } else if (m.Type == "accepted") {
        d.session = m.Session;
        Ping(d);
      } else if (m.Type == "rejected" || m.Type == "closed") {
        d.failed = true;
      } else if (m.Type == "signal") {
        ++(d.cross ? relayedx : relayed);
        if (!d.caller) {
          Send(d, *proto::EncodeSignal(m.Session, m.Data));  // straight back
        } else {
          (d.cross ? rttx : rtt).push_back(Ms(Clock::now() - d.sent));
          if (running && o_.paceMs > 0)
            d.waiting = true;
          else if (running)
            Ping(d);
        }
      }
    };
    auto r0 = Clock::now();
    const auto pace = std::chrono::milliseconds(o_.paceMs);
    while (Clock::now() < end) {
      Poll(o_.paceMs > 0 ? 2 : 50, nullptr);
      if (o_.paceMs <= 0) continue;
      auto now = Clock::now();
      for (int p = 0; p < pairs; ++p) {
        Device& a = devs_[PairOf(p).first];
        if (a.waiting && now - a.sent >= pace) {
          a.waiting = false;
          Ping(a);
        }
      }
    }
    running = false;
    double rsecs = std::chrono::duration<double>(Clock::now() - r0).count();
    Poll(200, nullptr);  // what is still on its way
    long lost = dropped_;
    long lostx = 0;
    for (int p = 0; p < pairs; ++p) {
      Device& a = devs_[PairOf(p).first];
      Device& b = devs_[PairOf(p).second];
      if (a.session.empty() || a.failed || b.failed) ++(p < pairs_ ? lost : lostx);
    }
    std::ostringstream rr;
    rr << "relay " << relayed << " " << rsecs << " " << lost;
    for (double x : rtt) rr << " " << x;
    Report(rr.str());
    if (ports_.size() > 1) {
      std::ostringstream rx;
      rx << "relayx " << relayedx << " " << rsecs << " " << lostx;
      for (double x : rttx) rx << " " << x;
      Report(rx.str());
    }

    WaitParent();
    for (auto& d : devs_)
      if (d.fd >= 0) ::close(d.fd);
    Report("left");
    return 0;
  }

 private:
  // Same-server pairs on the first server; pairs across: caller on the first, callee on the
  // second; everyone else spread over the servers.
  int PortOf(int i) const {
    if (ports_.size() == 1 || kind_[i] == 1 || kind_[i] == 2) return ports_[0];
    if (kind_[i] == 3) return ports_[1];
    return ports_[i % ports_.size()];
  }

  // The caller and callee of pair p: side by side, at most four pairs per source address
  // when the devices suffice, else one pair after the other.
  std::pair<int, int> PairOf(int p) const {
    if (!spread_) return {2 * p, 2 * p + 1};
    const int per = std::max(1, std::min(4, o_.perAddress / 2));
    int a = p / per * o_.perAddress + 2 * (p % per);
    return {a, a + 1};
  }

  void Report(const std::string& line) {
    std::string l = line + "\n";
    const char* p = l.data();
    size_t n = l.size();
    while (n) {
      ssize_t w = ::write(up_, p, n);
      if (w <= 0) return;
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  void WaitParent() {
    char c;
    while (::read(down_, &c, 1) < 0 && errno == EINTR) {
    }
  }

  void Start(Device& d) {
    d.started = Clock::now();
    d.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(d.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(d.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, SourceAddress(first_ + d.index, o_.perAddress).c_str(), &src.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(PortOf(d.index)));
    ::bind(d.fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    ::connect(d.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(d.index);
    epoll_ctl(ep_, EPOLL_CTL_ADD, d.fd, &ev);
    d.out =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    d.state = Device::kConnecting;
  }

  static std::string Frame(std::string_view text, unsigned op = 1) {
    std::string f;
    f += static_cast<char>(0x80 | op);
    size_t n = text.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    }
    f.append("\0\0\0\0", 4);  // a zero mask leaves the payload as it is
    f.append(text);
    return f;
  }

  void Send(Device& d, const std::string& text, unsigned op = 1) {
    d.out += Frame(text, op);
    Flush(d);
  }

  void Ping(Device& d) {
    d.sent = Clock::now();
    Send(d, *proto::EncodeSignal(d.session, R"({"kind":"ping","t":1})"));
  }

  void Flush(Device& d) {
    if (d.state == Device::kConnecting || d.fd < 0) return;
    while (!d.out.empty()) {
      ssize_t n = ::send(d.fd, d.out.data(), d.out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      d.out.erase(0, static_cast<size_t>(n));
    }
  }

  template <class F>
  void Poll(int ms, F&& onSignedIn) {
    epoll_event evs[256];
    int n = epoll_wait(ep_, evs, 256, ms);
    for (int i = 0; i < n; ++i) {
      Device& d = devs_[evs[i].data.u32];
      if (d.state == Device::kDead) continue;
      if (evs[i].events & (EPOLLERR | EPOLLHUP)) {
        Kill(d, onSignedIn);
        continue;
      }
      if (d.state == Device::kConnecting && (evs[i].events & EPOLLOUT)) {
        d.state = Device::kUpgrade;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(d.index);
        epoll_ctl(ep_, EPOLL_CTL_MOD, d.fd, &ev);
        Flush(d);
      }
      if (evs[i].events & EPOLLIN) Read(d, onSignedIn);
    }
  }

  template <class F>
  void Kill(Device& d, F& onSignedIn) {
    bool wasSigningIn = d.state != Device::kOnline;
    if (!wasSigningIn) ++dropped_;
    d.state = Device::kDead;
    epoll_ctl(ep_, EPOLL_CTL_DEL, d.fd, nullptr);
    ::close(d.fd);
    d.fd = -1;
    if constexpr (!std::is_same_v<std::decay_t<F>, std::nullptr_t>)
      if (wasSigningIn) onSignedIn(d, false);
  }

  template <class F>
  void Read(Device& d, F& onSignedIn) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(d.fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return Kill(d, onSignedIn);
      if (n < 0) break;
      d.in.append(buf, static_cast<size_t>(n));
    }
    if (d.state == Device::kUpgrade) {
      size_t end = d.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (d.in.compare(0, 12, "HTTP/1.1 101") != 0) return Kill(d, onSignedIn);
      d.in.erase(0, end + 4);
      d.state = Device::kChallenge;
      proto::Message hello;
      hello.Type = "hello";
      hello.PubKey = d.id->PublicKey();
      hello.Version = proto::kVersion;
      Send(d, *proto::Encode(hello));
    }
    for (;;) {  // whole frames
      if (d.in.size() < 2) return;
      size_t len = static_cast<unsigned char>(d.in[1]) & 0x7f, hdr = 2;
      if (len >= 126) {
        hdr = len == 126 ? 4 : 10;
        if (d.in.size() < hdr) return;
        len = 0;
        for (size_t i = 2; i < hdr; ++i) len = len << 8 | static_cast<unsigned char>(d.in[i]);
      }
      if (d.in.size() < hdr + len) return;
      unsigned op = static_cast<unsigned char>(d.in[0]) & 0x0f;
      bool fin = static_cast<unsigned char>(d.in[0]) & 0x80;
      std::string payload = d.in.substr(hdr, len);
      d.in.erase(0, hdr + len);
      if (op == 9) {
        Send(d, payload, 10);  // pong
        continue;
      }
      if (op == 8) return Kill(d, onSignedIn);
      if (op >= 8) continue;
      d.frag += payload;
      if (!fin) continue;
      payload = std::move(d.frag);
      d.frag.clear();
      auto m = proto::Decode(payload);
      if (!m) continue;
      if (d.state == Device::kChallenge && m->Type == "challenge") {
        proto::Message auth;
        auth.Type = "auth";
        auth.Signature = base::Base64Encode(d.id->Sign(proto::AuthMessage(m->Nonce)));
        Send(d, *proto::Encode(auth));
        d.state = Device::kWelcome;
      } else if (d.state == Device::kWelcome && m->Type == "welcome") {
        d.devID = m->ID;
        d.state = Device::kOnline;
        if constexpr (!std::is_same_v<std::decay_t<F>, std::nullptr_t>) onSignedIn(d, true);
      } else if (d.state == Device::kOnline && relayHook_) {
        relayHook_(d, *m);
      } else if (m->Type == "error") {
        return Kill(d, onSignedIn);
      }
    }
  }

  const Opts& o_;
  const std::vector<int> ports_;
  int first_, count_, up_, down_;
  const int pairs_;        // per kind
  std::vector<int> kind_;  // 0: no pair, 1: a pair on one server, 2/3: caller/callee across
  bool spread_ = false;    // pairs spread over source addresses (PairOf)
  long dropped_ = 0;       // online devices whose connection the server closed
  int ep_ = -1;
  std::vector<Device> devs_;
  std::function<void(Device&, const proto::Message&)> relayHook_;
};

}  // namespace

int RunWorker(const Opts& o, const std::vector<int>& ports, int first, int count, int toParent,
              int fromParent) {
  return Worker(o, ports, first, count, toParent, fromParent).Run();
}

}  // namespace signal_load

// Direct LAN connections on loopback: handshake and sessions both ways, refusals (origin,
// rate limit, version, busy) and the discovery responder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/context.h"
#include "direct/direct.h"
#include "direct/limiter.h"
#include "identity/identity.h"
#include "proto/proto.h"
#include "signal/ws.h"

namespace {

using namespace std::chrono_literals;

base::Deadline Soon() {
  return base::Clock::now() + 10s;
}

template <class T>
T Pop(base::Queue<T>& q) {
  auto v = q.Pop(base::Context::Background(), Soon());
  EXPECT_TRUE(v.has_value());
  return v ? *v : T{};
}

struct Fixture {
  identity::IdentityPtr hostID = identity::Identity::Ephemeral();
  identity::IdentityPtr viewerID = identity::Identity::Ephemeral();
  std::unique_ptr<direct::Listener> ln;
  std::string addr;

  explicit Fixture(direct::ListenerConfig cfg = {}) {
    cfg.Addr = "127.0.0.1:0";
    cfg.Identity = hostID;
    cfg.Logger = std::make_shared<base::Logger>(nullptr);
    auto l = direct::Listen(cfg);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    ln = std::move(*l);
    addr = "127.0.0.1:" + std::to_string(ln->Port());
  }

  base::Result<sig::SessionPtr> Dial() {
    return direct::Dial(base::Context::Background(), addr, *viewerID);
  }
};

// A raw HTTP exchange with the listener; the status code.
std::string Status(int port, const std::string& extraHeaders, const std::string& ip = "127.0.0.1") {
  sockaddr_in a{};
  sockaddr_in6 a6{};
  sockaddr* to = reinterpret_cast<sockaddr*>(&a);
  socklen_t len = sizeof a;
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1) {
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &a6.sin6_addr), 1) << ip;
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    to = reinterpret_cast<sockaddr*>(&a6);
    len = sizeof a6;
  }
  int fd = ::socket(to->sa_family, SOCK_STREAM, 0);
  if (::connect(fd, to, len) != 0) {
    ::close(fd);
    return "";
  }
  std::string req =
      "GET /corvane HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
      extraHeaders + "\r\n";
  (void)!::write(fd, req.data(), req.size());
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 12 ? std::string(buf + 9, 3) : "";
}

TEST(Direct, DialYieldsSessionsOnBothSides) {
  direct::ListenerConfig cfg;
  cfg.Info = [] { return direct::Info{"123456789", "host-a", 0, 0}; };
  Fixture f(cfg);
  auto vs = f.Dial();
  ASSERT_TRUE(vs.ok()) << vs.error().Message();
  auto hs = Pop(f.ln->Incoming());
  ASSERT_TRUE(hs);
  EXPECT_EQ((*vs)->ID, hs->ID);
  EXPECT_EQ(hs->ID.size(), 32u);
  EXPECT_EQ((*vs)->PeerID, "123456789");
  EXPECT_EQ((*vs)->PeerPubKey, f.hostID->PublicKey());
  EXPECT_EQ(hs->PeerID, "127.0.0.1");
  EXPECT_EQ(hs->PeerPubKey, f.viewerID->PublicKey());
  EXPECT_TRUE(hs->ICEServers.empty());

  ASSERT_FALSE((*vs)->Send(proto::RTC{"offer", "o", ""}));
  EXPECT_EQ(proto::DecodeRTC(Pop(hs->Signals()))->SDP, "o");
  ASSERT_FALSE(hs->Send(proto::RTC{"answer", "a", ""}));
  EXPECT_EQ(proto::DecodeRTC(Pop((*vs)->Signals()))->SDP, "a");

  (*vs)->Close();
  EXPECT_TRUE(hs->Done().Wait(Soon()));
  // Normally "peer closed the session"; a reset that overtakes the "close" message ends it
  // as "peer disconnected".
  EXPECT_EQ(sig::CodeOf(hs->Err()), "peer_left");
  EXPECT_EQ((*vs)->Err(), sig::ErrConnectionClosed());
}

TEST(Direct, UnnamedListenerAndAddressForms) {
  {
    Fixture f;
    auto vs = f.Dial();
    ASSERT_TRUE(vs.ok());
    EXPECT_EQ((*vs)->PeerID, f.addr);
    // A listener that goes away ends the dialer's session.
    auto hs = Pop(f.ln->Incoming());
    f.ln->Close();
    hs->Close();
    EXPECT_TRUE((*vs)->Done().Wait(Soon()));
    EXPECT_EQ(sig::CodeOf((*vs)->Err()), "peer_left");
  }

  // A bare address means the default port, which a Corvane running on this machine may
  // hold: the rest runs in a network namespace of the test's own, where it is ours.
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace";
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  auto viewerID = identity::Identity::Ephemeral();
  direct::ListenerConfig cfg;  // no address: every interface, the default port
  cfg.Identity = identity::Identity::Ephemeral();
  cfg.Logger = std::make_shared<base::Logger>(nullptr);
  auto ln = direct::Listen(cfg);
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  EXPECT_EQ((*ln)->Port(), direct::DefaultPort);
  for (const char* bare : {"::1", "[::1]", "127.0.0.1"}) {
    auto vs = direct::Dial(base::Context::Background(), bare, *viewerID);
    ASSERT_TRUE(vs.ok()) << bare << ": " << vs.error().Message();
    Pop((*ln)->Incoming())->Close();
    EXPECT_TRUE((*vs)->Done().Wait(Soon())) << bare;
  }
  (*ln)->Close();

  auto e = direct::Dial(base::Context::Background(), "::1", *viewerID);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message().rfind("direct: connect to [::1]:21118: ", 0), 0u)
      << e.error().Message();
}

TEST(Direct, RefusesOriginsAndRateLimits) {
  direct::ListenerConfig cfg;
  cfg.timings.refill = 2s;
  Fixture f(cfg);
  int port = f.ln->Port();
  EXPECT_EQ(Status(port, "Origin: http://example.org\r\n"), "403");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Status(port, "Origin: x\r\n"), "403") << i;
  EXPECT_EQ(Status(port, ""), "429");
  std::this_thread::sleep_for(2100ms);
  auto vs = f.Dial();
  EXPECT_TRUE(vs.ok());
}

TEST(Direct, HandshakeRefusals) {
  direct::ListenerConfig cfg;
  cfg.MaxSessions = 2;
  cfg.timings.refill = 50ms;  // rate limits are not what this is about
  Fixture f(cfg);
  auto raw = [&](const proto::Message& first) {
    auto ws = sig::DialWebSocket(base::Context::Background(), "ws://" + f.addr + "/corvane");
    EXPECT_TRUE(ws.ok());
    EXPECT_FALSE((*ws)->Write(*proto::Encode(first), Soon()));
    (*ws)->SetReadDeadline(Soon());
    return *ws;
  };
  proto::Message hello;
  hello.Type = "hello";
  hello.PubKey = f.viewerID->PublicKey();
  hello.Version = 2;
  auto ws = raw(hello);
  auto reply = proto::Decode(*ws->Read());
  EXPECT_EQ(reply->Code, "version_mismatch");
  EXPECT_EQ(reply->Reason, "protocol version mismatch");
  EXPECT_FALSE(ws->Read().ok());

  proto::Message other;
  other.Type = "signal";
  EXPECT_FALSE(raw(other)->Read().ok());  // closed without a reply

  // Two sessions fill the listener; the third is refused until one closes. The refused
  // connections above may still hold their slots for a moment, so wait for the first two.
  auto dialWhenFree = [&] {
    auto s = f.Dial();
    for (int i = 0; i < 100 && !s.ok(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      s = f.Dial();
    }
    return s;
  };
  auto s1 = dialWhenFree();
  auto s2 = dialWhenFree();
  ASSERT_TRUE(s1.ok() && s2.ok());
  auto h1 = Pop(f.ln->Incoming());
  auto busy = f.Dial();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Message(), "busy: too many sessions");
  h1->Close();
  EXPECT_TRUE(dialWhenFree().ok());  // the slot frees once the listener sees the close
}

TEST(Direct, DiscoveryAnswersProbesFromLocalSenders) {
  direct::ListenerConfig cfg;
  cfg.Info = [] { return direct::Info{"", "host-b", 0, 0}; };
  Fixture f(cfg);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(f.ln->Port());
  auto send = [&](std::string_view p) {
    ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  auto recv = [&](int ms) -> std::string {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return "";
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : "";
  };
  send("CORVANE-DISCOVER-1x");
  send("CORVANE-DISCOVER-2");
  send("CORVANE-DISCOVER-1");
  auto answer = recv(10000);
  auto info = direct::DecodeInfo(answer);
  ASSERT_TRUE(info.ok()) << answer;
  EXPECT_EQ(info->Name, "host-b");
  EXPECT_EQ(info->Port, f.ln->Port());
  EXPECT_EQ(info->Version, 1);
  EXPECT_EQ(answer.find("\"id\""), std::string::npos);
  EXPECT_EQ(recv(300), "");  // the wrong probes got nothing
  ::close(fd);

  struct Case {
    const char* ip;
    bool local;
  };
  for (auto c : {Case{"10.1.2.3", true}, Case{"172.16.0.1", true}, Case{"172.31.255.1", true},
                 Case{"172.32.0.1", false}, Case{"192.168.1.1", true}, Case{"127.0.0.1", true},
                 Case{"169.254.3.4", true}, Case{"8.8.8.8", false}, Case{"::1", false}})
    EXPECT_EQ(direct::LocalSender(c.ip), c.local) << c.ip;
}

// A UDP socket bound to a source address of its own on loopback (all of 127.0.0.0/8 is
// local), sending discovery probes to a listener.
class Prober {
 public:
  Prober(const std::string& ip, int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &from.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(port);
  }
  ~Prober() { ::close(fd_); }
  bool bound() const { return bound_; }
  void Probe() {
    ::sendto(fd_, direct::kProbe.data(), direct::kProbe.size(), 0,
             reinterpret_cast<sockaddr*>(&to_), sizeof to_);
  }
  // Whether an answer arrives within ms (-1: whether one is waiting already).
  bool Answered(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, std::max(ms, 0)) <= 0) return false;
    char buf[512];
    return ::recv(fd_, buf, sizeof buf, 0) > 0;
  }

 private:
  int fd_;
  bool bound_ = false;
  sockaddr_in to_{};
};

// Someone on the LAN sending discovery probes from thousands of (forged) source addresses
// must not lift the limits of the callers the listener is holding back: neither the
// handshake limit of a caller that has spent its burst, nor its probe limit.
TEST(Direct, ProbeFloodLeavesRateLimitsInPlace) {
  direct::ListenerConfig cfg;
  cfg.timings.refill = 1h;  // no token comes back while the test runs
  Fixture f(cfg);
  const int port = f.ln->Port();
  int fresh = 0;  // sources used so far, 127.1.0.1 onwards
  auto nextSource = [&] {
    int i = fresh++;
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  };
  // The responder handles probes in order, and loopback delivers as it sends: once a new
  // source's probe is answered, every answer to earlier probes is already waiting.
  auto fence = [&] {
    Prober p(nextSource(), port);
    ASSERT_TRUE(p.bound());
    p.Probe();
    ASSERT_TRUE(p.Answered(10000)) << "source " << fresh;
  };

  // The caller spends its handshake burst...
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Status(port, "Origin: x\r\n"), "403") << i;
  ASSERT_EQ(Status(port, ""), "429");
  // ...and its probe burst.
  Prober caller("127.0.0.1", port);
  ASSERT_TRUE(caller.bound());
  for (int i = 0; i < 5; ++i) {
    caller.Probe();
    EXPECT_TRUE(caller.Answered(10000)) << i;
  }
  caller.Probe();
  fence();
  ASSERT_FALSE(caller.Answered(-1));

  // The flood: each source answered once, so each one made it into the listener's tables.
  for (int i = 0; i < 4200; ++i) {
    fence();
    if (HasFatalFailure()) return;
  }

  EXPECT_EQ(Status(port, ""), "429");
  caller.Probe();
  fence();
  EXPECT_FALSE(caller.Answered(-1));
}

TEST(RateLimiter, ForgetsTheBucketSeenLongestAgoNotTheTable) {
  const auto t0 = base::Clock::now();
  direct::RateLimiter l(2, 1h, 3);
  EXPECT_TRUE(l.Allow("10.0.0.2", t0));
  for (bool want : {true, true, false}) EXPECT_EQ(l.Allow("10.0.0.1", t0 + 1s), want);
  EXPECT_TRUE(l.Allow("10.0.0.3", t0 + 2s));
  // A fourth address: 10.0.0.2, touched longest ago, makes room; the others stay.
  EXPECT_TRUE(l.Allow("10.0.0.4", t0 + 3s));
  EXPECT_EQ(l.Size(), 3u);
  EXPECT_FALSE(l.Allow("10.0.0.1", t0 + 4s));
  // A refused caller counts as seen: it outlasts two more newcomers.
  EXPECT_TRUE(l.Allow("10.0.0.5", t0 + 5s));
  EXPECT_TRUE(l.Allow("10.0.0.6", t0 + 6s));
  EXPECT_FALSE(l.Allow("10.0.0.1", t0 + 7s));
  // However many addresses come, the table keeps its size.
  for (int i = 0; i < 1000; ++i) l.Allow("fd00::" + std::to_string(i), t0 + 8s);
  EXPECT_EQ(l.Size(), 3u);
}

TEST(RateLimiter, RefillsAndDropsFullBuckets) {
  const auto t0 = base::Clock::now();
  direct::RateLimiter l(2, 10s, 100);
  for (bool want : {true, true, false}) EXPECT_EQ(l.Allow("127.0.0.1", t0), want);
  // One address in every spelling; text that is no address is refused.
  EXPECT_FALSE(l.Allow("::ffff:127.0.0.1", t0));
  for (bool want : {true, true, false}) EXPECT_EQ(l.Allow("fe80::1%eth0", t0), want);
  EXPECT_FALSE(l.Allow("fe80::1", t0));
  EXPECT_FALSE(l.Allow("nonsense", t0));
  EXPECT_EQ(l.Size(), 2u);

  EXPECT_TRUE(l.Allow("127.0.0.1", t0 + 10s));  // one token back
  EXPECT_FALSE(l.Allow("127.0.0.1", t0 + 10s));
  // A bucket that has had time to fill up again is forgotten when a newcomer arrives:
  // fe80::1 (full since 20 s) goes, 127.0.0.1 (empty at 10 s) stays with what it regained.
  EXPECT_TRUE(l.Allow("10.0.0.9", t0 + 25s));
  EXPECT_EQ(l.Size(), 2u);
  EXPECT_TRUE(l.Allow("127.0.0.1", t0 + 25s));
  EXPECT_FALSE(l.Allow("127.0.0.1", t0 + 25s));
  EXPECT_EQ(l.Size(), 2u);
}

// A stranger on the internet reaching a host with a public address: the listener refuses
// WebSocket requests from sources outside loopback, private, link-local and unique-local
// ranges. The addresses sit on the loopback of a network namespace of the test's own, so
// each connection's source is the address it dials.
TEST(Direct, RequestsFromPublicSourcesAreRefused) {
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace";
  ASSERT_EQ(std::system("ip link set lo up && ip addr add 203.0.113.9/32 dev lo && "
                        "ip addr add 10.9.9.9/32 dev lo && ip addr add 2001:db8::9/128 dev lo && "
                        "ip addr add fd00::9/128 dev lo"),
            0);
  direct::ListenerConfig cfg;
  cfg.Addr = ":0";
  cfg.Identity = identity::Identity::Ephemeral();
  cfg.Logger = std::make_shared<base::Logger>(nullptr);
  auto ln = direct::Listen(cfg);
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  const int port = (*ln)->Port();

  struct Case {
    const char* ip;
    const char* status;
  };
  for (auto c : {Case{"127.0.0.1", "101"}, Case{"10.9.9.9", "101"}, Case{"::1", "101"},
                 Case{"fd00::9", "101"}, Case{"203.0.113.9", "403"}, Case{"2001:db8::9", "403"}}) {
    EXPECT_EQ(Status(port, "", c.ip), c.status) << c.ip;
  }

  for (auto c : {Case{"fe80::1", "1"}, Case{"fe80::1%lo", "1"}, Case{"febf::1", "1"},
                 Case{"fc00::1", "1"}, Case{"fdff::1", "1"}, Case{"::1", "1"},
                 Case{"::ffff:192.168.0.1", "1"}, Case{"192.168.0.1", "1"}, Case{"fec0::1", "0"},
                 Case{"fe00::1", "0"}, Case{"2001:db8::1", "0"}, Case{"::ffff:8.8.8.8", "0"},
                 Case{"::", "0"}, Case{"nonsense", "0"}}) {
    EXPECT_EQ(direct::LocalPeer(c.ip), c.status[0] == '1') << c.ip;
  }
}

}  // namespace

// corvane-signal against a stranger who knows a device ID: what it relays arrives byte for
// byte, nothing it sends makes the target's client drop, one caller cannot hold the target's
// session slots, and its limits hold across reconnects, new keys and connections that never
// speak. The attacker talks raw WebSocket from addresses of its own on 127.0.0.0/8.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../signal/testutil.h"
#include "base/crypto.h"
#include "rawws.h"
#include "server/metrics.h"

namespace {

using namespace testutil;

proto::Message Connect(const std::string& target, const std::string& req) {
  auto m = Msg("connect");
  m.Target = target;
  m.ReqID = req;
  return m;
}

// A device signed in with the real client that answers every request (as a host does at
// the signaling level) and keeps the sessions it accepted.
struct Target {
  sig::ClientPtr c;
  std::vector<sig::SessionPtr> sessions;

  explicit Target(const std::string& url) {
    auto d = Dial(url, *identity::Identity::Ephemeral());
    EXPECT_TRUE(d.ok());
    if (d) c = *d;
  }
  // Accepts the next request.
  sig::SessionPtr Accept() {
    auto req = Pop(c->Incoming());
    auto s = req.Accept();
    EXPECT_TRUE(s.ok());
    if (!s) return nullptr;
    sessions.push_back(*s);
    return *s;
  }
};

// An attacker device from `src`, signed in with a fresh key.
std::unique_ptr<rawws::Conn> Stranger(const RealServer& srv, const std::string& src) {
  auto c = rawws::Conn::Open(srv.srv->Port(), src);
  EXPECT_TRUE(c) << "from " << src;
  if (c) {
    EXPECT_FALSE(c->SignIn(*identity::Identity::Ephemeral()).empty());
  }
  return c;
}

// Opens a session from the stranger to the target; its ID.
std::string OpenSession(rawws::Conn& s, Target& t) {
  EXPECT_TRUE(s.Send(Connect(t.c->ID(), "r1")));
  auto ts = t.Accept();
  auto acc = s.ReadMsg();
  EXPECT_EQ(acc.Type, "accepted");
  return acc.Session;
}

TEST(Attack, RelayedDataArrivesAsSentAndTheTargetStays) {
  auto srv = StartServer();
  auto s = Stranger(srv, "127.0.0.2");
  auto r = rawws::Conn::Open(srv.srv->Port(), "127.0.0.3");
  ASSERT_TRUE(s && r);
  std::string rid = r->SignIn(*identity::Identity::Ephemeral());
  ASSERT_TRUE(s->Send(Connect(rid, "r1")));
  auto in = r->ReadMsg();
  ASSERT_EQ(in.Type, "incoming");
  auto yes = Msg("respond", in.Session);
  yes.Accept = true;
  ASSERT_TRUE(r->Send(yes));
  ASSERT_EQ(s->ReadMsg().Type, "accepted");
  const std::string sid = in.Session;
  auto signal = [&](std::string_view data) {
    return R"({"type":"signal","session":")" + sid + R"(","data":)" + std::string(data) + "}";
  };

  // Numbers that print longer than they are written, filling the message close to the
  // limit: passed on re-printed, they grew the message past what the client accepts.
  std::string numbers = R"({"kind":"candidate","n":[1e14)";
  while (numbers.size() < 65000) numbers += ",1e14";
  numbers += "]}";
  struct Case {
    std::string sent, data;
  } cases[] = {
      {signal(numbers), numbers},
      {R"( { "data" : { "kind" : "ping" , "t" : 5 } , "session" : ")" + sid +
           R"(" , "type" : "signal" } )",
       R"({ "kind" : "ping" , "t" : 5 })"},
      {signal(R"({"kind":"offer","sdp":"v=0\r\n\u00e9"})"),
       R"({"kind":"offer","sdp":"v=0\r\n\u00e9"})"},
      {signal(R"("just a string")"), R"("just a string")"},
      {R"({"type":"signal","data":1,"session":")" + sid + R"(","data":[[[[2.50]]]]})",
       "[[[[2.50]]]]"},  // the last of repeated keys, as everywhere
  };
  for (auto& c : cases) {
    ASSERT_LE(c.sent.size(), 65536u);
    ASSERT_TRUE(s->Send(c.sent));
    EXPECT_EQ(r->Read(), signal(c.data));
  }
  // Messages that must not reach the target at all: a key written with escapes (it could
  // not be passed on as sent), a signal without data, and one for another session.
  for (std::string bad : {R"({"type":"signal","session":")" + sid + R"(","d\u0061ta":{"a":1}})",
                          R"({"type":"signal","session":")" + sid + R"("})",
                          std::string(R"({"type":"signal","session":"other","data":1})")})
    ASSERT_TRUE(s->Send(bad));
  ASSERT_TRUE(s->Send(signal(R"("last")")));
  EXPECT_EQ(r->Read(), signal(R"("last")"));

  // The same message to a device on the real client: it arrives, and the client stays.
  Target t(srv.url);
  ASSERT_TRUE(t.c);
  std::string tsid = OpenSession(*s, t);
  ASSERT_TRUE(s->Send(R"({"type":"signal","session":")" + tsid + R"(","data":)" + numbers + "}"));
  EXPECT_FALSE(Pop(t.sessions.back()->Signals()).empty());
  EXPECT_FALSE(t.c->Done().Ready());
}

TEST(Attack, OneCallerHoldsOnlyAShareOfTheTargetsSlots) {
  server::Config cfg;  // 8 slots: one key holds 2, one address 4
  auto srv = StartServer(cfg);
  Target t(srv.url);
  ASSERT_TRUE(t.c);
  // One key asks again and again; then more keys from the same address.
  auto one = Stranger(srv, "127.0.1.1");
  ASSERT_TRUE(one);
  std::vector<std::string> codes;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(one->Send(Connect(t.c->ID(), "k" + std::to_string(i))));
    if (i < 2) t.Accept();
    codes.push_back(one->ReadMsg().Type);
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"accepted", "accepted", "rejected", "rejected"}));
  std::vector<std::unique_ptr<rawws::Conn>> more;
  int accepted = 0;
  for (int i = 0; i < 4; ++i) {
    auto c = Stranger(srv, "127.0.1.1");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(Connect(t.c->ID(), "m")));
    if (accepted < 2) t.Accept();
    auto r = c->ReadMsg();
    accepted += r.Type == "accepted";
    more.push_back(std::move(c));
  }
  EXPECT_EQ(accepted, 2);  // the address holds 4 of the 8
  // Someone else still gets in.
  auto other = Stranger(srv, "127.0.1.2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(OpenSession(*other, t).empty());
}

TEST(Attack, SessionsWithoutSignalsExpireAndFreeTheirSlot) {
  server::Config cfg;
  cfg.sessionIdle = 300ms;
  cfg.maxSessions = 1;
  cfg.maxSessionsPerCaller = 1;
  auto srv = StartServer(cfg);
  Target t(srv.url);
  auto s = Stranger(srv, "127.0.2.1");
  ASSERT_TRUE(t.c && s);
  std::string sid = OpenSession(*s, t);
  auto closed = s->ReadMsg();
  EXPECT_EQ(closed.Type, "closed");
  EXPECT_EQ(closed.Code, "timeout");
  EXPECT_TRUE(t.sessions.back()->Done().Wait(Soon()));
  // The slot is free again; a session that signals stays.
  sid = OpenSession(*s, t);
  ASSERT_TRUE(s->Send(R"({"type":"signal","session":")" + sid + R"(","data":{"kind":"ping"}})"));
  EXPECT_EQ(Pop(t.sessions.back()->Signals()), R"({"kind":"ping"})");
  EXPECT_FALSE(s->Read(600ms).has_value());
  EXPECT_FALSE(t.sessions.back()->Done().Ready());
}

TEST(Attack, ConnectBucketsOutliveReconnectsAndNewKeys) {
  server::Config cfg;
  cfg.connectBurst = 3;
  cfg.connectRefill = 1h;
  cfg.connectBurstPerIP = 5;
  cfg.connectRefillPerIP = 1h;
  auto srv = StartServer(cfg);
  auto key = identity::Identity::Ephemeral();
  // The reply to one connect to an ID nobody holds.
  auto probe = [&](rawws::Conn& c) {
    EXPECT_TRUE(c.Send(Connect("999999999", "p")));
    return c.ReadMsg().Code;
  };
  auto a = rawws::Conn::Open(srv.srv->Port(), "127.0.3.1");
  ASSERT_TRUE(a && !a->SignIn(*key).empty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(probe(*a), "offline");
  EXPECT_EQ(probe(*a), "rate_limited");
  a.reset();
  auto again = rawws::Conn::Open(srv.srv->Port(), "127.0.3.2");  // same key, elsewhere
  ASSERT_TRUE(again && !again->SignIn(*key).empty());
  EXPECT_EQ(probe(*again), "rate_limited");
  // New keys from one address share what the first one used.
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto c = Stranger(srv, "127.0.3.1");
    ASSERT_TRUE(c);
    got.push_back(probe(*c));
  }
  EXPECT_EQ(got, (std::vector<std::string>(3, "rate_limited")));
  auto elsewhere = Stranger(srv, "127.0.3.3");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(probe(*elsewhere), "offline");
}

// A stranger who makes a fresh key for every few requests gets, from one address, what one
// key gets; a key that has been signed in for a while still has its own allowance there.
TEST(Attack, FreshKeysFromOneAddressShareOneKeysAllowance) {
  auto probe = [](rawws::Conn& c) {
    EXPECT_TRUE(c.Send(Connect("999999999", "p")));
    return c.ReadMsg().Code;
  };
  // Asks until refused; how many were answered.
  auto drain = [&](rawws::Conn& c) {
    int n = 0;
    while (n < 40 && probe(c) == "offline") ++n;
    return n;
  };
  {
    server::Config cfg;  // the default bursts: 10 per key, 30 per address
    cfg.connectRefill = cfg.connectRefillPerIP = 1h;
    auto srv = StartServer(cfg);
    int answered = 0;
    for (int keys = 0; keys < 5; ++keys) {
      auto c = Stranger(srv, "127.0.8.1");
      ASSERT_TRUE(c);
      answered += drain(*c);
    }
    EXPECT_EQ(answered, cfg.connectBurst);
    // Another address's fresh keys have a share of their own.
    auto other = Stranger(srv, "127.0.8.2");
    ASSERT_TRUE(other);
    EXPECT_EQ(probe(*other), "offline");
  }
  {
    server::Config cfg;
    cfg.connectRefill = 100ms;  // a key has its own burst after 10 of them, a second
    cfg.connectRefillPerIP = 1h;
    auto srv = StartServer(cfg);
    auto settled = Stranger(srv, "127.0.9.1");
    ASSERT_TRUE(settled);
    std::this_thread::sleep_for(cfg.connectBurst * cfg.connectRefill + 300ms);
    auto fresh = Stranger(srv, "127.0.9.1");
    ASSERT_TRUE(fresh);
    EXPECT_GE(drain(*fresh), 10);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(probe(*settled), "offline") << i;
  }
}

TEST(Attack, AFloodEndsTheSenderNotTheReceiver) {
  server::Config cfg;
  cfg.msgBurst = 20;
  cfg.msgRate = 1;
  auto srv = StartServer(cfg);
  Target t(srv.url);
  auto s = Stranger(srv, "127.0.4.1");
  ASSERT_TRUE(t.c && s);
  std::string sid = OpenSession(*s, t);
  std::string msg = R"({"type":"signal","session":")" + sid + R"(","data":{"kind":"ping"}})";
  for (int i = 0; i < 50; ++i)
    if (!s->Send(msg)) break;
  EXPECT_TRUE(rawws::ClosedWithin(s->fd(), 10s));
  EXPECT_TRUE(t.sessions.back()->Done().Wait(Soon()));  // the stranger's session ends
  EXPECT_LE(t.sessions.back()->Signals().Size(), 20u);
  EXPECT_FALSE(t.c->Done().Ready());
}

// Two raw devices with a session between them; the caller's and the callee's view.
struct Pair {
  std::unique_ptr<rawws::Conn> caller, callee;
  std::string sid;
};
Pair OpenPair(const RealServer& srv, const std::string& from, const std::string& to) {
  Pair p;
  p.caller = Stranger(srv, from);
  p.callee = rawws::Conn::Open(srv.srv->Port(), to);
  if (!p.caller || !p.callee) return p;
  std::string id = p.callee->SignIn(*identity::Identity::Ephemeral());
  EXPECT_TRUE(p.caller->Send(Connect(id, "r1")));
  auto in = p.callee->ReadMsg();
  EXPECT_EQ(in.Type, "incoming");
  auto yes = Msg("respond", in.Session);
  yes.Accept = true;
  EXPECT_TRUE(p.callee->Send(yes));
  EXPECT_EQ(p.caller->ReadMsg().Type, "accepted");
  p.sid = in.Session;
  return p;
}

TEST(Attack, AReaderThatStopsIsDroppedWithoutStallingOthers) {
  server::Config cfg;
  cfg.queueBytes = 256 * 1024;       // what may wait for one device
  cfg.writeTimeout = 120s;           // so only the bound can end the reader
  cfg.msgRate = cfg.msgBurst = 1e6;  // the sender is within its rights here
  cfg.byteRate = cfg.byteBurst = 1e9;
  auto srv = StartServer(cfg);
  Pair slow = OpenPair(srv, "127.0.6.1", "127.0.6.2");
  Pair other = OpenPair(srv, "127.0.6.3", "127.0.6.4");
  ASSERT_FALSE(slow.sid.empty() || other.sid.empty());
  // The callee stops reading; far more than the socket buffers hold is sent to it.
  std::string big = R"({"type":"signal","session":")" + slow.sid + R"(","data":")" +
                    std::string(32 * 1024, 'x') + R"("})";
  // The server drops the reader, not the sender, and tells the sender.
  std::optional<std::string> said;
  for (int i = 0; i < 1024 && !said; ++i) {
    ASSERT_TRUE(slow.caller->Send(big)) << i;
    if (i % 16 == 15) said = slow.caller->Read(0ms);
  }
  ASSERT_TRUE(said || (said = slow.caller->Read(20s)));
  auto m = *proto::Decode(*said);
  EXPECT_EQ(m.Type, "closed");
  EXPECT_EQ(m.Session, slow.sid);
  EXPECT_TRUE(rawws::ClosedWithin(slow.callee->fd(), 20s));
  // Everyone else was served all along, the sender included.
  std::string ping = R"({"type":"signal","session":")" + other.sid + R"(","data":{"kind":"ping"}})";
  ASSERT_TRUE(other.caller->Send(ping));
  auto got = other.callee->ReadMsg();
  EXPECT_EQ(got.Session, other.sid);
  EXPECT_EQ(got.Data, R"({"kind":"ping"})");
  ASSERT_TRUE(slow.caller->Send(Connect("123456789", "r2")));
  EXPECT_EQ(slow.caller->ReadMsg().Code, "offline");
  // And the operator sees that one reader was dropped.
  EXPECT_NE(srv.srv->metrics().Render().find("\ncorvane_signal_connections_dropped_total 1\n"),
            std::string::npos);
}

TEST(Attack, SilentConnectionsAreCappedAtAcceptAndTimedOut) {
  server::Config cfg;
  cfg.maxConnsPerIP = 2;
  cfg.headerTimeout = 300ms;
  auto srv = StartServer(cfg);
  int port = srv.srv->Port();
  // Two connections that never send a byte fill the address's share; a third is closed
  // at once, while another address is served.
  int a = rawws::ConnectFrom("127.0.5.1", port), b = rawws::ConnectFrom("127.0.5.1", port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::this_thread::sleep_for(50ms);  // accepted in order
  int c = rawws::ConnectFrom("127.0.5.1", port);
  ASSERT_GE(c, 0);
  EXPECT_TRUE(rawws::ClosedWithin(c, 5s));
  auto other = Stranger(srv, "127.0.5.2");
  EXPECT_TRUE(other);
  // The silent ones are dropped when their header time is up.
  EXPECT_TRUE(rawws::ClosedWithin(a, 10s));
  EXPECT_TRUE(rawws::ClosedWithin(b, 10s));
  for (int fd : {a, b, c}) ::close(fd);
}

// Loopback offers one IPv6 address, so this shows the cap at accept time on IPv6 sockets;
// that the whole /64 shares one count is AddressKeys' part.
TEST(Attack, SilentIPv6ConnectionsAreCappedAtAccept) {
  server::Config cfg;
  cfg.listen = "[::1]:0";
  cfg.logger = Quiet();
  cfg.maxConnsPerIP = 2;
  auto srv = server::Server::Start(cfg);
  if (!srv) GTEST_SKIP() << "no IPv6 loopback: " << srv.error().Message();
  auto dial = [&] {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(static_cast<uint16_t>((*srv)->Port()));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
  };
  int a = dial(), b = dial();
  std::this_thread::sleep_for(50ms);  // accepted in order
  int c = dial();
  EXPECT_TRUE(rawws::ClosedWithin(c, 5s));
  pollfd p{a, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // the first two wait for their headers
  for (int fd : {a, b, c}) ::close(fd);
}

TEST(Attack, AddressKeys) {
  struct Case {
    const char* ip;
    const char* key;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"not an address", "not an address"},
  };
  for (auto& c : cases) EXPECT_EQ(sig::AddressKey(c.ip), c.key) << c.ip;
}

}  // namespace

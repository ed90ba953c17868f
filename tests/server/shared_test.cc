// Shared mode: instances of corvane-signal that share device IDs, presence and sessions
// through a real redis-server started here on a free loopback port (never the system's).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "../signal/testutil.h"
#include "base/fs.h"
#include "rawws.h"
#include "server/directory.h"
#include "server/metrics.h"
#include "server/redis.h"
#include "server/registry.h"

extern char** environ;

namespace {

using namespace testutil;

constexpr auto kTTL = 1500ms;  // presence and liveness: what the tests wait for is a few of it

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  int fd = rawws::ConnectFrom("127.0.0.1", port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << "cannot start " << args[0];
  return rc == 0 ? pid : -1;
}

// A redis-server of the test's own: a free loopback port, no persistence, its own directory.
class Redis {
 public:
  // extra: more redis-server arguments.
  explicit Redis(std::vector<std::string> extra = {})
      : port_(FreePort()),
        dir_(::testing::TempDir() + "/redis" + std::to_string(port_)),
        extra_(std::move(extra)) {
    EXPECT_EQ(::access("/usr/bin/redis-server", X_OK), 0)
        << "redis-server is missing (scripts/deps/signal.txt)";
    EXPECT_FALSE(base::MkdirAll(dir_));
    Start();
    started_ = true;
  }
  ~Redis() { Stop(); }
  // On the same port as before, unless that was taken meanwhile (by another test between
  // FreePort and the bind): then on a new one, the first time only.
  void Start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::vector<std::string> args{"/usr/bin/redis-server",
                                    "--port",
                                    std::to_string(port_),
                                    "--bind",
                                    "127.0.0.1",
                                    "--save",
                                    "",
                                    "--appendonly",
                                    "no",
                                    "--dir",
                                    dir_};
      args.insert(args.end(), extra_.begin(), extra_.end());
      pid_ = Spawn(args);
      for (int i = 0; i < 200 && !Accepts(port_); ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      if (pid_ > 0 && Accepts(port_)) return;
      Stop();
      if (started_) break;
      port_ = FreePort();
    }
    ADD_FAILURE() << "redis-server does not listen";
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::string dir_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  bool started_ = false;
};

RealServer Instance(const Redis& r, server::Config cfg = {}) {
  cfg.redis = r.url();
  cfg.redisTTL = kTTL;
  if (cfg.requestTimeout == server::Config{}.requestTimeout) cfg.requestTimeout = 5000ms;
  auto s = StartServer(cfg);
  // Sign-ins are refused until the instance has reached Redis.
  for (int i = 0; i < 200 && !s.srv->Healthy(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s.srv->Healthy());
  return s;
}

// A device: its key and a raw connection to one instance.
struct Device {
  identity::IdentityPtr key = identity::Identity::Ephemeral();
  std::unique_ptr<rawws::Conn> ws;
  std::string id;

  bool SignIn(int port) {
    ws = rawws::Conn::Open(port, "127.0.0.1");
    if (!ws) return false;
    id = ws->SignIn(*key);
    return !id.empty();
  }
  // The next message other than an update offer.
  proto::Message Next(std::chrono::milliseconds timeout = 10s) { return ws->ReadMsg(timeout); }
};

std::string HttpStatus(int port, const std::string& path) {
  std::string out = rawws::HttpExchange(port, path);
  return out.size() > 12 ? out.substr(9, 3) + " " + out.substr(out.find("\r\n\r\n") + 4) : "";
}

// caller asks for target and target accepts: the session ID, empty on failure (with the
// reason in the test's output).
std::string Open(Device& caller, Device& target, const std::string& reqID = "r1") {
  auto c = Msg("connect");
  c.ReqID = reqID;
  c.Target = target.id;
  EXPECT_TRUE(caller.ws->Send(c));
  auto in = target.Next();
  EXPECT_EQ(in.Type, "incoming") << in.Code << " " << in.Reason;
  if (in.Type != "incoming") return "";
  EXPECT_EQ(in.Peer, caller.id);
  EXPECT_EQ(in.PeerPubKey, caller.key->PublicKey());
  auto r = Msg("respond", in.Session);
  r.Accept = true;
  EXPECT_TRUE(target.ws->Send(r));
  auto acc = caller.Next();
  EXPECT_EQ(acc.Type, "accepted") << acc.Code << " " << acc.Reason;
  EXPECT_EQ(acc.ReqID, reqID);
  EXPECT_EQ(acc.Session, in.Session);
  EXPECT_EQ(acc.Peer, target.id);
  return acc.Type == "accepted" ? acc.Session : "";
}

// A signal from one side arrives at the other with its payload byte for byte.
void ExpectRelayed(Device& from, Device& to, const std::string& sid, const std::string& payload) {
  std::string text = R"({"type":"signal","session":")" + sid + R"(","data":)" + payload + "}";
  ASSERT_TRUE(from.ws->Send(text));
  auto got = to.ws->Read();
  ASSERT_TRUE(got.has_value()) << "no signal arrived";
  auto data = proto::RawData(*got);
  ASSERT_TRUE(data.ok()) << *got;
  EXPECT_EQ(*data, payload);
  EXPECT_NE(got->find(sid), std::string::npos);
}

TEST(Shared, IDsSessionsAndSignalsAcrossInstances) {
  Redis redis;
  std::vector<RealServer> inst;
  for (int i = 0; i < 3; ++i) inst.push_back(Instance(redis));
  auto port = [&](int i) { return inst[i].srv->Port(); };

  // One key has one ID whichever instance it signs in to.
  Device d;
  ASSERT_TRUE(d.SignIn(port(0)));
  ASSERT_EQ(d.id.size(), 9u);
  const std::string first = d.id;
  for (int i : {1, 2, 0}) {
    ASSERT_TRUE(d.SignIn(port(i)));
    EXPECT_EQ(d.id, first) << "instance " << i;
  }

  // Keys that sign in on all instances at once still get one ID each, and no two the same.
  std::vector<std::string> ids;
  for (int k = 0; k < 10; ++k) {
    auto key = identity::Identity::Ephemeral();
    std::string got[3];
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
      ts.emplace_back([&, i] {
        Device x;
        x.key = key;
        if (x.SignIn(port(i))) got[i] = x.id;
      });
    for (auto& t : ts) t.join();
    EXPECT_FALSE(got[0].empty());
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[0], got[2]);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), got[0]), 0) << got[0];
    ids.push_back(got[0]);
  }

  struct Case {
    const char* name;
    int caller, target;
  };
  const std::string payloads[] = {
      R"({"sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n","type":"offer"})",
      R"({"candidate" : "a=candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host", "n":[1,2.50,-0e3]})",
      R"("\u00e9t\u00e9 \"quoted\" \\ é")",
  };
  for (auto tc : {Case{"same instance", 0, 0}, Case{"across", 0, 1}, Case{"across back", 2, 1}}) {
    SCOPED_TRACE(tc.name);
    Device a, b;
    ASSERT_TRUE(a.SignIn(port(tc.caller)));
    ASSERT_TRUE(b.SignIn(port(tc.target)));
    std::string sid = Open(a, b);
    ASSERT_FALSE(sid.empty());
    for (auto& p : payloads) {
      ExpectRelayed(a, b, sid, p);
      ExpectRelayed(b, a, sid, p);
    }
    // Many in a row arrive in order.
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(a.ws->Send(R"({"type":"signal","session":")" + sid + R"(","data":)" +
                             std::to_string(i) + "}"));
    for (int i = 0; i < 50; ++i) {
      auto got = b.ws->Read();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*proto::RawData(*got), std::to_string(i));
    }
    // A decline, and the close of the open session, reach the other side.
    auto c = Msg("connect");
    c.ReqID = "r2";
    c.Target = b.id;
    ASSERT_TRUE(a.ws->Send(c));
    auto in = b.Next();
    ASSERT_EQ(in.Type, "incoming");
    auto no = Msg("respond", in.Session);
    no.Accept = false;
    ASSERT_TRUE(b.ws->Send(no));
    auto rej = a.Next();
    EXPECT_EQ(rej.Type, "rejected");
    EXPECT_EQ(rej.Code, "denied");
    EXPECT_EQ(rej.ReqID, "r2");
    ASSERT_TRUE(b.ws->Send(Msg("close", sid)));
    auto closed = a.Next();
    EXPECT_EQ(closed.Type, "closed");
    EXPECT_EQ(closed.Session, sid);
    EXPECT_EQ(closed.Code, "peer_left");
    // The session is gone on both sides: a signal for it goes nowhere.
    ASSERT_TRUE(a.ws->Send(R"({"type":"signal","session":")" + sid + R"(","data":1})"));
    EXPECT_FALSE(b.ws->Read(300ms).has_value());
  }

  // A caller that hangs up ends its session across instances too.
  Device a, b;
  ASSERT_TRUE(a.SignIn(port(1)));
  ASSERT_TRUE(b.SignIn(port(2)));
  std::string sid = Open(a, b);
  ASSERT_FALSE(sid.empty());
  a.ws.reset();
  auto closed = b.Next();
  EXPECT_EQ(closed.Type, "closed");
  EXPECT_EQ(closed.Session, sid);

  // A device signed in nowhere is offline, as with one instance.
  Device gone;
  ASSERT_TRUE(gone.SignIn(port(2)));
  gone.ws.reset();
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) {
    auto c = Msg("connect");
    c.ReqID = "off";
    c.Target = i == 2 ? "123456789" : gone.id;
    ASSERT_TRUE(b.ws->Send(c));
    auto r = b.Next();
    EXPECT_EQ(r.Type, "rejected");
    EXPECT_EQ(r.Code, "offline");
  }
  EXPECT_EQ(HttpStatus(port(0), "/healthz"), "200 ok\n");

  // The instances run their scripts by SHA-1; when Redis has forgotten them (SCRIPT FLUSH),
  // they are sent again in full.
  std::promise<void> up, flushed;
  std::once_flag once;
  server::redis::Client::Options o;
  o.url = *server::redis::Url::Parse(redis.url());
  o.channels = {"test"};
  o.log = Quiet();
  o.onUp = [&] { std::call_once(once, [&] { up.set_value(); }); };
  auto admin = server::redis::Client::Start(std::move(o));
  ASSERT_EQ(up.get_future().wait_for(10s), std::future_status::ready);
  admin->Command({"SCRIPT", "FLUSH"}, [&](server::redis::Reply r) {
    EXPECT_TRUE(r.Ok()) << r.str;
    flushed.set_value();
  });
  flushed.get_future().wait();
  Device fresh, same;
  ASSERT_TRUE(fresh.SignIn(port(1)));
  same.key = fresh.key;
  ASSERT_TRUE(same.SignIn(port(2)));
  EXPECT_EQ(same.id, fresh.id);
}

TEST(Shared, ASignInOnAnotherInstanceReplacesTheFirst) {
  Redis redis;
  auto one = Instance(redis), two = Instance(redis);
  Device d, again;
  ASSERT_TRUE(d.SignIn(one.srv->Port()));
  again.key = d.key;
  ASSERT_TRUE(again.SignIn(two.srv->Port()));
  EXPECT_EQ(again.id, d.id);
  auto m = d.Next();
  EXPECT_EQ(m.Type, "error");
  EXPECT_EQ(m.Code, "replaced");
  EXPECT_TRUE(rawws::ClosedWithin(d.ws->fd(), 5s));
  // Requests go to where the device is now, from either instance.
  Device callers[2];
  for (int i = 0; i < 2; ++i) {
    auto* s = i == 0 ? &one : &two;
    Device& caller = callers[i];
    ASSERT_TRUE(caller.SignIn(s->srv->Port()));
    std::string sid = Open(caller, again);
    ASSERT_FALSE(sid.empty());
    ExpectRelayed(caller, again, sid, R"({"x":1})");
  }
}

// The timers of a session are kept by its target's instance, and what they end reaches a
// caller held elsewhere like one held there.
TEST(Shared, UnansweredRequestsAndSilentSessionsExpireAcross) {
  Redis redis;
  server::Config cfg;
  cfg.requestTimeout = 300ms;
  cfg.sessionIdle = 300ms;
  auto one = Instance(redis, cfg), two = Instance(redis, cfg);
  Device a, b;
  ASSERT_TRUE(a.SignIn(one.srv->Port()));
  ASSERT_TRUE(b.SignIn(two.srv->Port()));
  auto c = Msg("connect");
  c.ReqID = "unanswered";
  c.Target = b.id;
  ASSERT_TRUE(a.ws->Send(c));
  auto in = b.Next();
  ASSERT_EQ(in.Type, "incoming");
  auto rej = a.Next();
  EXPECT_EQ(rej.Type, "rejected");
  EXPECT_EQ(rej.Code, "timeout");
  EXPECT_EQ(rej.ReqID, "unanswered");
  auto gone = b.Next();
  EXPECT_EQ(gone.Type, "closed");
  EXPECT_EQ(gone.Session, in.Session);
  EXPECT_EQ(gone.Code, "timeout");

  std::string sid = Open(a, b, "silent");
  ASSERT_FALSE(sid.empty());
  for (auto* d : {&a, &b}) {
    auto m = d->Next();
    EXPECT_EQ(m.Type, "closed");
    EXPECT_EQ(m.Session, sid);
    EXPECT_EQ(m.Code, "timeout");
  }
  // A signal keeps a session: one from the caller held elsewhere counts.
  sid = Open(a, b, "kept");
  ASSERT_FALSE(sid.empty());
  ExpectRelayed(a, b, sid, "1");
  std::this_thread::sleep_for(3 * cfg.sessionIdle);
  ExpectRelayed(b, a, sid, "2");
}

// An instance killed without a chance to say so: the sessions it kept or relayed end for
// the peers that survive, and its devices reconnect to another instance and are reachable.
TEST(Shared, AKilledInstanceLetsGoOfItsDevicesAndSessions) {
  Redis redis;
  const int port = FreePort();
  // No metrics address: its default port is fixed, and other servers may hold it.
  pid_t pid =
      Spawn({CORVANE_SIGNAL_BIN, "--listen", "127.0.0.1:" + std::to_string(port), "--redis",
             redis.url(), "--redis-ttl-ms", std::to_string(kTTL.count()), "--metrics", "off"});
  for (int i = 0; i < 300 && HttpStatus(port, "/healthz") != "200 ok\n"; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(HttpStatus(port, "/healthz"), "200 ok\n");
  auto live = Instance(redis);

  // Kept by the doomed instance (its target is there), and kept by the live one with a
  // caller on the doomed one.
  Device doomedTarget, liveCaller, liveTarget, doomedCaller;
  ASSERT_TRUE(doomedTarget.SignIn(port));
  ASSERT_TRUE(doomedCaller.SignIn(port));
  ASSERT_TRUE(liveCaller.SignIn(live.srv->Port()));
  ASSERT_TRUE(liveTarget.SignIn(live.srv->Port()));
  std::string kept = Open(liveCaller, doomedTarget);
  std::string relayed = Open(doomedCaller, liveTarget);
  ASSERT_FALSE(kept.empty());
  ASSERT_FALSE(relayed.empty());

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  for (auto [d, sid] : {std::pair{&liveCaller, kept}, std::pair{&liveTarget, relayed}}) {
    auto m = d->Next(4 * kTTL);
    EXPECT_EQ(m.Type, "closed");
    EXPECT_EQ(m.Session, sid);
  }
  // The devices of the dead instance come back through the live one, with their IDs.
  const std::string before = doomedTarget.id;
  ASSERT_TRUE(doomedTarget.SignIn(live.srv->Port()));
  EXPECT_EQ(doomedTarget.id, before);
  std::string sid = Open(liveCaller, doomedTarget, "again");
  ASSERT_FALSE(sid.empty());
  ExpectRelayed(doomedTarget, liveCaller, sid, R"({"back":true})");
}

// Redis goes away, killed (it comes back empty: no persistence) or frozen (no answer at all;
// it comes back as it was): what each instance holds goes on, new sign-ins are refused with
// the reason, and once Redis is back the instances put back what they hold.
TEST(Shared, RedisStoppedOrFrozenAndBackAgain) {
  struct Case {
    const char* name;
    bool freeze;
  };
  for (auto tc : {Case{"stopped", false}, Case{"frozen", true}}) {
    SCOPED_TRACE(tc.name);
    Redis redis;
    server::Config withMetrics;
    withMetrics.metrics = "127.0.0.1:0";
    auto one = Instance(redis, withMetrics), two = Instance(redis);
    // What the operator's scraper sees of Redis.
    auto redisUp = [&] {
      std::string page = HttpStatus(one.srv->MetricsPort(), "/metrics");
      auto at = page.find("\ncorvane_signal_redis_up ");
      return at == std::string::npos ? std::string("none") : page.substr(at + 25, 1);
    };
    EXPECT_EQ(redisUp(), "1");
    Device a, b, far;
    ASSERT_TRUE(a.SignIn(one.srv->Port()));
    ASSERT_TRUE(b.SignIn(one.srv->Port()));
    ASSERT_TRUE(far.SignIn(two.srv->Port()));
    std::string sid = Open(a, b);
    ASSERT_FALSE(sid.empty());

    if (tc.freeze)
      redis.Signal(SIGSTOP);
    else
      redis.Stop();
    for (int i = 0; i < 500 && one.srv->Healthy(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(HttpStatus(one.srv->Port(), "/healthz"), "503 redis unreachable\n");
    EXPECT_EQ(redisUp(), "0");
    ExpectRelayed(a, b, sid, R"({"still":"here"})");
    ExpectRelayed(b, a, sid, R"({"still":"there"})");
    Device late;
    late.ws = rawws::Conn::Open(one.srv->Port(), "127.0.0.1");
    ASSERT_TRUE(late.ws);
    proto::Message hello;
    hello.Type = "hello";
    hello.PubKey = late.key->PublicKey();
    hello.Version = proto::kVersion;
    ASSERT_TRUE(late.ws->Send(hello));
    auto ch = late.Next();
    ASSERT_EQ(ch.Type, "challenge");
    proto::Message auth;
    auth.Type = "auth";
    auth.Signature = base::Base64Encode(late.key->Sign(proto::AuthMessage(ch.Nonce)));
    ASSERT_TRUE(late.ws->Send(auth));
    auto refused = late.Next();
    EXPECT_EQ(refused.Type, "error");
    EXPECT_EQ(refused.Code, "unavailable");
    EXPECT_NE(refused.Reason.find("unreachable"), std::string::npos) << refused.Reason;
    EXPECT_TRUE(rawws::ClosedWithin(late.ws->fd(), 5s));
    // Requests for devices elsewhere cannot be placed.
    auto c = Msg("connect");
    c.ReqID = "x";
    c.Target = far.id;
    ASSERT_TRUE(a.ws->Send(c));
    auto r = a.Next();
    EXPECT_EQ(r.Type, "rejected");
    EXPECT_EQ(r.Code, "unavailable");

    if (tc.freeze)
      redis.Signal(SIGCONT);
    else
      redis.Start();
    for (auto* s : {&one, &two}) {
      for (int i = 0; i < 500 && !s->srv->Healthy(); ++i) std::this_thread::sleep_for(20ms);
      EXPECT_EQ(HttpStatus(s->srv->Port(), "/healthz"), "200 ok\n");
    }
    EXPECT_EQ(redisUp(), "1");
    ASSERT_TRUE(late.SignIn(two.srv->Port()));
    std::this_thread::sleep_for(kTTL);  // a renewal has run on each instance
    std::string farToA = Open(far, a, "after");
    ASSERT_FALSE(farToA.empty());
    ExpectRelayed(a, far, farToA, R"({"recovered":1})");
    Device again;
    again.key = a.key;
    ASSERT_TRUE(again.SignIn(two.srv->Port()));
    EXPECT_EQ(again.id, a.id) << "the ID was put back";
  }
}

// An instance in a process of its own, which a test can stop for a while (SIGSTOP): a
// server that falls behind, or one that the others take for dead.
struct Process {
  pid_t pid = -1;
  int port = FreePort();

  explicit Process(const Redis& r, std::chrono::milliseconds ttl = 10s) {
    // No metrics address: its default port is fixed, and other servers may hold it.
    pid = Spawn({CORVANE_SIGNAL_BIN, "--listen", "127.0.0.1:" + std::to_string(port), "--redis",
                 r.url(), "--redis-ttl-ms", std::to_string(ttl.count()), "--metrics", "off"});
    for (int i = 0; i < 300 && HttpStatus(port, "/healthz") != "200 ok\n"; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(HttpStatus(port, "/healthz"), "200 ok\n");
  }
  ~Process() {
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// One command to Redis from a client of the test's own; its reply.
server::redis::Reply RedisCommand(const Redis& redis, std::vector<std::string> args) {
  std::promise<void> up;
  std::promise<server::redis::Reply> done;
  std::once_flag once;
  server::redis::Client::Options o;
  o.url = *server::redis::Url::Parse(redis.url());
  o.channels = {"test" + base::randHex(4)};
  o.log = Quiet();
  o.onUp = [&] { std::call_once(once, [&] { up.set_value(); }); };
  auto c = server::redis::Client::Start(std::move(o));
  EXPECT_EQ(up.get_future().wait_for(10s), std::future_status::ready);
  c->Command(std::move(args), [&](server::redis::Reply r) { done.set_value(std::move(r)); });
  return done.get_future().get();
}

// Callers on one instance send signals as fast as they may to targets held by another, which
// falls behind (stopped for a while); or Redis drops the slow instance's subscriber while
// signals are sent to it, and what it would have received is gone; or the slow instance is
// stopped for so long that the other takes it for dead, and then comes back. No signal goes
// missing without a word: each target receives what its caller sent in order and without a
// hole, and when that is not all of it, both ends are told that the session has ended, with
// a reason.
TEST(Shared, NoSignalIsLostSilentlyBetweenInstances) {
  struct Case {
    const char* name;
    bool dropSubscriber;
    int pairs, signals;
    size_t pad;
    std::chrono::milliseconds ttl, stopped;  // the slow instance's liveness, and its pause
    bool endsAll;                            // every session between the two ends, whatever arrived
  };
  for (auto tc :
       {Case{"the receiving instance falls behind", false, 8, 100, 60000, 10s, 500ms, false},
        Case{"redis drops its subscriber", true, 4, 20, 1000, 10s, 500ms, true},
        Case{"the receiving instance is taken for dead", false, 4, 20, 1000, 600ms, 3s, true}}) {
    SCOPED_TRACE(tc.name);
    // What Redis keeps for a subscriber that does not read: 8 MB, then it drops it.
    Redis redis({"--client-output-buffer-limit", "pubsub 8mb 0 0"});
    Process far(redis, tc.ttl);
    server::Config cfg;  // the callers are within their rights however fast they send
    cfg.msgRate = cfg.msgBurst = 1e6;
    cfg.byteRate = cfg.byteBurst = 1e9;
    auto near = Instance(redis, cfg);
    struct Pair {
      Device caller, target;
      std::string sid;
    };
    // The last pair sends nothing while the others flood.
    std::vector<Pair> pairs(tc.pairs + 1);
    for (size_t i = 0; i < pairs.size(); ++i) {
      ASSERT_TRUE(pairs[i].caller.SignIn(near.srv->Port()));
      ASSERT_TRUE(pairs[i].target.SignIn(far.port));
      pairs[i].sid = Open(pairs[i].caller, pairs[i].target, "r" + std::to_string(i));
      ASSERT_FALSE(pairs[i].sid.empty());
    }
    const std::string pad(tc.pad, 'x');
    auto signal = [&](const std::string& sid, int n) {
      return R"({"type":"signal","session":")" + sid + R"(","data":{"n":)" + std::to_string(n) +
             R"(,"pad":")" + pad + R"("}})";
    };

    ASSERT_EQ(::kill(far.pid, SIGSTOP), 0);
    if (tc.dropSubscriber) {
      auto r = RedisCommand(redis, {"CLIENT", "KILL", "TYPE", "pubsub"});
      EXPECT_EQ(r.type, server::redis::Reply::kInteger) << r.str;
    }
    for (int n = 0; n < tc.signals; ++n)
      for (int p = 0; p < tc.pairs; ++p) {
        ASSERT_TRUE(pairs[p].caller.ws->Send(signal(pairs[p].sid, n)));
      }
    std::this_thread::sleep_for(tc.stopped);  // passed on to Redis meanwhile
    ASSERT_EQ(::kill(far.pid, SIGCONT), 0);

    int whole = 0;
    for (int p = 0; p < tc.pairs; ++p) {
      SCOPED_TRACE("pair " + std::to_string(p));
      Pair& x = pairs[p];
      int next = 0;
      std::string ended;
      while (next < tc.signals || tc.endsAll) {
        auto text = x.target.ws->Read(8s);
        if (!text) break;
        auto m = proto::Decode(*text);
        ASSERT_TRUE(m.ok()) << text->substr(0, 200);
        if (m->Type == "closed" && m->Session == x.sid) {
          ended = m->Code;
          EXPECT_FALSE(m->Code.empty() || m->Reason.empty());
          break;
        }
        ASSERT_EQ(m->Type, "signal") << text->substr(0, 200);
        auto at = m->Data.find(R"("n":)");
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(std::atoi(m->Data.c_str() + at + 4), next) << "a signal is missing";
        ++next;
      }
      if (next == tc.signals && !tc.endsAll) {
        ++whole;
        continue;
      }
      EXPECT_FALSE(ended.empty()) << next << " of " << tc.signals
                                  << " signals arrived, and the target was not told why";
      // The caller is told too.
      std::string told;
      while (auto text = x.caller.ws->Read(8s)) {
        auto m = proto::Decode(*text);
        if (m && m->Type == "closed" && m->Session == x.sid) {
          told = m->Code;
          EXPECT_FALSE(m->Reason.empty());
          break;
        }
      }
      EXPECT_FALSE(told.empty()) << "the caller was not told that its session ended";
    }
    if (!tc.endsAll) {
      // Anything else would not have tested much; the operator sees it.
      EXPECT_LT(whole, tc.pairs);
      std::string page = near.srv->metrics().Render();
      auto at = page.find("\ncorvane_signal_shared_sessions_ended_total{reason=\"overloaded\"} ");
      ASSERT_NE(at, std::string::npos) << page;
      EXPECT_GT(std::atoi(page.c_str() + page.find('}', at) + 2), 0);
      // The quiet pair was not touched, and the slow instance did not lose Redis.
      ExpectRelayed(pairs.back().caller, pairs.back().target, pairs.back().sid, R"({"q":1})");
      ExpectRelayed(pairs.back().target, pairs.back().caller, pairs.back().sid, R"({"q":2})");
      EXPECT_EQ(HttpStatus(far.port, "/healthz"), "200 ok\n");
    }
  }
}

TEST(Shared, ImportRegistryOnce) {
  Redis redis;
  auto dir = ::testing::TempDir() + "/import" + std::to_string(::getpid());
  // Fresh registries, also when the case runs again in the same process.
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(dir + "-other");
  std::vector<std::pair<identity::IdentityPtr, std::string>> devs;
  {
    auto reg = server::Registry::Open(dir, Quiet());
    ASSERT_TRUE(reg.ok());
    for (int i = 0; i < 5; ++i) {
      auto k = identity::Identity::Ephemeral();
      auto id = (*reg)->IDFor(k->PublicKey());
      ASSERT_TRUE(id.ok());
      devs.emplace_back(k, *id);
    }
  }
  struct Case {
    const char* name;
    std::string dir;
    size_t imported, present, conflicts;
    bool ok;
  };
  // A second registry that gives the first key another ID.
  auto other = dir + "-other";
  {
    auto reg = server::Registry::Open(other, Quiet());
    ASSERT_TRUE(reg.ok());
    ASSERT_TRUE((*reg)->IDFor(devs[0].first->PublicKey()).ok());
  }
  for (auto tc : {Case{"first", dir, 5, 0, 0, true}, Case{"again", dir, 0, 5, 0, true},
                  Case{"conflict", other, 0, 0, 1, false},
                  Case{"no registry", dir + "-missing", 0, 0, 0, false}}) {
    SCOPED_TRACE(tc.name);
    server::ImportCounts n;
    auto e = server::ImportRegistry(redis.url(), tc.dir, Quiet(), &n);
    EXPECT_EQ(!e, tc.ok) << e.Message();
    EXPECT_EQ(n.imported, tc.imported);
    EXPECT_EQ(n.present, tc.present);
    EXPECT_EQ(n.conflicts, tc.conflicts);
  }
  // The command does the same and says so in its exit status.
  for (auto [d, status] : {std::pair{dir, 0}, std::pair{other, 1}}) {
    pid_t pid = Spawn({CORVANE_SIGNAL_BIN, "--redis", redis.url(), "--import-registry", d});
    int st = -1;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), status) << d;
  }
  auto inst = Instance(redis);
  for (auto& [k, id] : devs) {
    Device d;
    d.key = k;
    ASSERT_TRUE(d.SignIn(inst.srv->Port()));
    EXPECT_EQ(d.id, id);
  }
}

TEST(Shared, RedisURLs) {
  struct Case {
    std::string url;
    bool ok;
    std::string host = "", user = "", pass = "";
    int port = 0, db = 0;
  };
  for (auto& tc : std::vector<Case>{
           {"redis://127.0.0.1:6400", true, "127.0.0.1", "", "", 6400, 0},
           {"redis://u:p%w@h:1/3", true, "h", "u", "p%w", 1, 3},
           {"redis://secret@[::1]:7000/", true, "::1", "", "secret", 7000, 0},
           {"redis://h", true, "h", "", "", 6379, 0},
           {"rediss://h:6380", false},
           {"http://h:1", false},
           {"redis://h:0", false},
           {"redis://:1", false},
           {"redis://h:1/x", false},
       }) {
    auto u = server::redis::Url::Parse(tc.url);
    EXPECT_EQ(u.ok(), tc.ok) << tc.url;
    if (!u || !tc.ok) continue;
    EXPECT_EQ(u->host, tc.host) << tc.url;
    EXPECT_EQ(u->user, tc.user) << tc.url;
    EXPECT_EQ(u->pass, tc.pass) << tc.url;
    EXPECT_EQ(u->port, tc.port) << tc.url;
    EXPECT_EQ(u->db, tc.db) << tc.url;
  }
  // The flags, and the same keys in a configuration file.
  auto file = ::testing::TempDir() + "/shared" + std::to_string(::getpid()) + ".json";
  ASSERT_FALSE(base::WriteFileAtomic(file, R"({"redis": "redis://r:1", "redis-ttl-ms": 4000})"));
  for (auto args :
       {std::vector<std::string>{"corvane-signal", "--redis", "redis://r:1", "--redis-ttl-ms=4000"},
        std::vector<std::string>{"corvane-signal", "--config", file}}) {
    std::vector<char*> argv;
    for (auto& x : args) argv.push_back(x.data());
    server::Config flags;
    ASSERT_FALSE(server::ParseArgs(static_cast<int>(argv.size()), argv.data(), flags));
    EXPECT_EQ(flags.redis, "redis://r:1");
    EXPECT_EQ(flags.redisTTL, 4000ms);
  }
  EXPECT_NE(server::Usage().find("--redis URL"), std::string::npos);

  // A server started with rediss:// says why it will not.
  server::Config cfg;
  cfg.listen = "127.0.0.1:0";
  cfg.logger = Quiet();
  cfg.redis = "rediss://127.0.0.1:1";
  auto s = server::Server::Start(cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("TLS"), std::string::npos) << s.error().Message();
}

}  // namespace

// Two services on one machine, end to end: both sign in to a signaling server on loopback,
// the viewer side connects to the host by its ID and bridges the session to headless
// Chromium, and the host's own session (the real screen, WebRTC) streams once the host's user
// approved; the approval decides whether the viewer gets control. Runs in a network namespace
// of its own with only loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "e2e/fixture.h"
#include "server/server.h"
#include "service/service.h"
#include "signal/session.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The Node viewer with its stdin and stdout as pipes; stdout lines go to a queue.
class Viewer {
 public:
  bool Start(const std::string& script) {
    return child_.Start("/usr/bin/node", {"node", script}, {});
  }
  void Send(std::string_view line) { (void)child_.Send(line); }
  base::Queue<std::string>& Lines() { return child_.Lines(); }
  // Ends the viewer: closes its stdin, waits for it and for its output to be read (Lines is
  // closed then). Idempotent.
  void Stop() { child_.Stop(0s, 5s); }

 private:
  e2e::LineChild child_;
};

// Stops and joins a thread on every way out of a scope.
struct Joined {
  std::thread t;
  std::function<void()> stop = [] {};
  ~Joined() {
    stop();
    if (t.joinable()) t.join();
  }
};

// A service in `dir` signing in to the server at `addr`, with nothing shared but the screen.
// A host waits `silence` for a viewer whose path was lost (0: its own limit, a minute).
std::shared_ptr<service::Service> OpenService(const std::string& dir, const std::string& addr,
                                              bool host, base::LoggerPtr log = nullptr,
                                              std::chrono::milliseconds silence = {}) {
  fs::create_directories(dir);
  EXPECT_FALSE(base::WriteFileAtomic(
      dir + "/settings.json",
      R"({"server":")" + addr + R"(","lan":false,"clipboard":false,"files":false})"));
  service::Options o;
  o.Logger = log ? log : std::make_shared<base::Logger>(nullptr);
  o.VerifierIterations = 1000;
  o.DefaultServers = std::vector<std::string>{};
  if (host) o.HostLocalAddresses = {"127.0.0.1"};
  o.ViewerSilence = silence;
  auto s = service::Service::Open(dir, std::move(o));
  EXPECT_TRUE(s.ok()) << s.error().Message();
  if (!s.ok()) return nullptr;
  (*s)->SetApp("linux-x86_64", "1.0.0");
  (*s)->Start();
  return *s;
}

// One viewer session bridged to the Node viewer: signals both ways on threads of its own,
// everything else the viewer says in `events`.
class BridgedSession {
 public:
  BridgedSession(std::shared_ptr<sig::Session> s, const std::string& script) : s_(std::move(s)) {
    started_ = viewer_->Start(script);
    if (!started_) return;
    down_ = std::thread([this] {
      for (;;) {
        const base::Waitable* w[] = {&s_->Signals(), &s_->Done()};
        base::WaitAny(w);
        auto sig = s_->Signals().TryPop();
        if (!sig) break;
        viewer_->Send(*sig);
      }
    });
    up_ = std::thread([this] {
      for (;;) {
        auto line = viewer_->Lines().Pop(base::Context::Background(), base::After(300s));
        if (!line) break;
        auto j = base::Json::parse(*line, nullptr, false);
        if (j.is_discarded()) continue;
        if (j["type"] == "signal") {
          if (s_->SendRaw(j["payload"].dump())) sendFailures++;
        } else {
          events.TryPush(j);
        }
      }
      events.Close();
    });
  }
  ~BridgedSession() {
    s_->Close();
    if (down_.joinable()) down_.join();
    // The reader thread waits on the viewer's lines, so the viewer ends first and is freed
    // only after that thread has left.
    viewer_->Stop();
    if (up_.joinable()) up_.join();
    viewer_.reset();
  }
  bool Started() const { return started_; }
  // The next event of that type within `wait`, or null.
  base::Json Next(const std::string& type, std::chrono::seconds wait) {
    auto until = base::After(wait);
    for (;;) {
      auto j = events.Pop(base::Context::Background(), until);
      if (!j) return nullptr;
      if ((*j)["type"] == type) return *j;
      if ((*j)["type"] == "error") {
        ADD_FAILURE() << "viewer: " << j->dump();
        return nullptr;
      }
    }
  }
  const std::string& ID() const { return s_->ID; }
  // What the page sees now (with E2E_STAY), or null.
  base::Json State() {
    viewer_->Send(R"({"query":"state"})");
    auto j = Next("state", 20s);
    return j.is_null() ? j : j["state"];
  }

  base::Queue<base::Json> events{256};
  // Signals from the viewer that could not be sent on (after the session ended, say).
  std::atomic<int> sendFailures{0};

 private:
  std::shared_ptr<sig::Session> s_;
  std::unique_ptr<Viewer> viewer_ = std::make_unique<Viewer>();
  bool started_ = false;
  std::thread down_, up_;
};

TEST(ServiceE2E, ApprovalDecidesWhatTheChromiumViewerGets) {
  const fs::path root = CORVANE_SOURCE_DIR;
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no node";
  if (!fs::exists(root / "node_modules/playwright-core"))
    GTEST_SKIP() << "playwright-core not installed (scripts/install-deps.sh)";
  std::string why;
  if (!testutil::EnterPrivateNetwork(&why)) GTEST_SKIP() << "no private network: " << why;

  server::Config scfg;
  scfg.listen = "127.0.0.1:0";
  scfg.logger = std::make_shared<base::Logger>(nullptr);
  auto srv = server::Server::Start(scfg);
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  const std::string addr = "127.0.0.1:" + std::to_string((*srv)->Port());

  testutil::TempDir tmp;
  auto h = OpenService(tmp.file("host"), addr, true);
  auto v = OpenService(tmp.file("viewer"), addr, false);
  ASSERT_TRUE(Eventually(
      [&] { return h->Status().ServerState == "online" && v->Status().ServerState == "online"; }));

  for (bool control : {true, false}) {
    SCOPED_TRACE(control ? "control" : "view only");
    auto sess = v->Connect(base::Context::Background(), h->Status().ID);
    ASSERT_TRUE(sess.ok()) << sess.error().Message();
    auto s = *sess;

    BridgedSession bridge(s, (root / "tests/service/e2e_viewer.js").string());
    ASSERT_TRUE(bridge.Started());
    // The host's user answers once the request shows.
    Joined user{std::thread([&] {
      if (!Eventually([&] { return h->Status().Requests.size() == 1; })) return;
      auto st = h->Status();
      EXPECT_TRUE(st.Sessions.empty());
      EXPECT_EQ(st.Requests[0].Peer, v->Status().IDFormatted);
      EXPECT_FALSE(h->Decide(st.Requests[0].ID, true, control));
    })};

    base::Json result = bridge.Next("result", 120s);
    if (result.is_null())
      ADD_FAILURE() << "viewer ended without a result";
    else
      result = result["state"];
    user.t.join();

    if (!result.is_null()) {
      SCOPED_TRACE(result.dump());
      std::vector<std::string> auth;
      for (auto& m : result["auth"]) auth.push_back(m["t"]);
      EXPECT_EQ(auth, (std::vector<std::string>{"hello", "waiting", "ok"}));
      EXPECT_EQ(result["auth"].back().value("control", false), control);
      EXPECT_GT(result.value("framesDecoded", 0), 0);
      EXPECT_GT(result.value("frameWidth", 0), 0);
      EXPECT_EQ(result.value("inputReady", false), control);
      EXPECT_EQ(result.value("inputClosed", false), !control);
      EXPECT_EQ(result["session"].at(0)["t"], "ready");
      EXPECT_EQ(result["session"].at(0).value("control", false), control);

      auto st = h->Status();
      EXPECT_EQ(st.Sessions.size(), 1u);
      if (!st.Sessions.empty()) {
        EXPECT_TRUE(st.Sessions[0].Incoming);
        EXPECT_EQ(st.Sessions[0].Control, control);
        EXPECT_EQ(st.Sessions[0].Peer, v->Status().IDFormatted);
      }
      EXPECT_TRUE(st.Requests.empty());
      EXPECT_EQ(v->Status().Sessions.size(), 1u);
    }

    EXPECT_EQ(bridge.sendFailures.load(), 0);
    v->Disconnect(s->ID);
    EXPECT_TRUE(Eventually([&] { return h->Status().Sessions.empty(); }));
    EXPECT_TRUE(Eventually([&] { return v->Status().Sessions.empty(); }));
  }
  v->Close();
  h->Close();
  (*srv)->Close();
}

// The viewer starts over with a new connection while its request waits for the host's user:
// the user still sees the one request, not a second, and answering it lets the new connection
// in.
TEST(ServiceE2E, ARequestOutlivesTheViewersRenegotiation) {
  const fs::path root = CORVANE_SOURCE_DIR;
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no node";
  if (!fs::exists(root / "node_modules/playwright-core"))
    GTEST_SKIP() << "playwright-core not installed (scripts/install-deps.sh)";
  std::string why;
  if (!testutil::EnterPrivateNetwork(&why)) GTEST_SKIP() << "no private network: " << why;
  setenv("E2E_RENEGOTIATE", "1", 1);

  server::Config scfg;
  scfg.listen = "127.0.0.1:0";
  scfg.logger = std::make_shared<base::Logger>(nullptr);
  auto srv = server::Server::Start(scfg);
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  const std::string addr = "127.0.0.1:" + std::to_string((*srv)->Port());
  testutil::TempDir tmp;
  auto h = OpenService(tmp.file("host"), addr, true);
  auto v = OpenService(tmp.file("viewer"), addr, false);
  ASSERT_TRUE(Eventually(
      [&] { return h->Status().ServerState == "online" && v->Status().ServerState == "online"; }));

  auto sess = v->Connect(base::Context::Background(), h->Status().ID);
  ASSERT_TRUE(sess.ok()) << sess.error().Message();
  BridgedSession bridge(*sess, (root / "tests/service/e2e_viewer.js").string());
  ASSERT_TRUE(bridge.Started());
  auto first = bridge.Next("waiting", 60s);
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first.value("conn", 0), 1);
  ASSERT_TRUE(Eventually([&] { return h->Status().Requests.size() == 1; }));
  const std::string asked = h->Status().Requests[0].ID;
  auto second = bridge.Next("waiting", 60s);
  ASSERT_FALSE(second.is_null());
  EXPECT_EQ(second.value("conn", 0), 2);
  // Give a second request, were there one, the time to show.
  std::this_thread::sleep_for(500ms);
  auto st = h->Status();
  ASSERT_EQ(st.Requests.size(), 1u);
  EXPECT_EQ(st.Requests[0].ID, asked) << "the user was asked again";
  ASSERT_FALSE(h->Decide(asked, true, false));

  base::Json result = bridge.Next("result", 120s);
  ASSERT_FALSE(result.is_null());
  result = result["state"];
  std::vector<std::string> auth;
  for (auto& m : result["auth"]) auth.push_back(m["t"]);
  EXPECT_EQ(auth, (std::vector<std::string>{"hello", "waiting", "ok"}));
  EXPECT_EQ(result.value("connections", 0), 2);
  EXPECT_GT(result.value("framesDecoded", 0), 0);
  EXPECT_TRUE(Eventually([&] { return h->Status().Sessions.size() == 1; }));
  EXPECT_TRUE(h->Status().Requests.empty());
  unsetenv("E2E_RENEGOTIATE");
  v->Disconnect((*sess)->ID);
  v->Close();
  h->Close();
  (*srv)->Close();
}

// Connects a Chromium viewer from v to h (staying connected), approves it on the host
// without control, and waits until it sees the picture; null on failure.
std::unique_ptr<BridgedSession> ConnectApproved(service::Service& h, service::Service& v) {
  const fs::path root = CORVANE_SOURCE_DIR;
  auto sess = v.Connect(base::Context::Background(), h.Status().ID);
  EXPECT_TRUE(sess.ok()) << sess.error().Message();
  if (!sess.ok()) return nullptr;
  auto b = std::make_unique<BridgedSession>(*sess, (root / "tests/service/e2e_viewer.js").string());
  EXPECT_TRUE(b->Started());
  const size_t waiting = h.Status().Requests.size();
  Joined user{std::thread([&] {
    if (!Eventually([&] { return h.Status().Requests.size() == waiting + 1; })) return;
    EXPECT_FALSE(h.Decide(h.Status().Requests.back().ID, true, false));
  })};
  auto result = b->Next("result", 120s);
  user.t.join();
  EXPECT_FALSE(result.is_null());
  if (result.is_null()) return nullptr;
  EXPECT_GT(result["state"].value("framesDecoded", 0), 0);
  return b;
}

// How many messages the page has had on its "session" channel; the host sends one every
// second or so for as long as the session stands.
size_t SessionMessages(const base::Json& state) {
  auto it = state.find("session");
  return it != state.end() && it->is_array() ? it->size() : 0;
}

// Every packet on this network namespace's loopback, TCP and UDP, is dropped while it lives:
// both services' links to the server and the media path between them go quiet at once, as
// when a viewer's network drops.
class Outage {
 public:
  Outage() {
    ok_ = std::system(
              "nft -f - <<'EOF'\n"
              "table inet corvane_outage {\n"
              "  chain out { type filter hook output priority 0; policy accept;\n"
              "    meta l4proto { tcp, udp } drop; }\n"
              "}\n"
              "EOF") == 0;
  }
  ~Outage() { Lift(); }
  bool ok() const { return ok_; }
  void Lift() {
    if (ok_) (void)!std::system("nft delete table inet corvane_outage");
    ok_ = false;
  }

 private:
  bool ok_ = false;
};

// Keeps the lines a logger writes.
class Lines : public base::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lk(mu_);
    text_.append(line);
    text_ += '\n';
  }
  bool Has(std::string_view part) {
    std::lock_guard<std::mutex> lk(mu_);
    return text_.find(part) != std::string::npos;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The signaling server goes away in the middle of a session and comes back on the same
// address: the running session goes on over its connection, both services sign in again by
// themselves with the IDs they had, a new viewer connects through the new server, and the
// first session ends on the host once its viewer closes the page.
TEST(ServiceE2E, ServicesSignInAgainAfterTheServerRestarts) {
  const fs::path root = CORVANE_SOURCE_DIR;
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
  std::string why;
  if (!testutil::EnterPrivateNetwork(&why)) GTEST_SKIP() << "no private network: " << why;
  testutil::TempDir tmp;
  setenv("E2E_STAY", "1", 1);

  server::Config scfg;
  scfg.listen = "127.0.0.1:0";
  scfg.dataDir = tmp.file("server");
  scfg.logger = std::make_shared<base::Logger>(nullptr);
  auto srv = server::Server::Start(scfg);
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  const int port = (*srv)->Port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  // The first viewer goes without the server: the host hears it only from the connection,
  // within its limit for a lost path (shorter here than the default minute).
  auto h = OpenService(tmp.file("host"), addr, true, nullptr, 10s);
  auto v = OpenService(tmp.file("viewer"), addr, false);
  auto online = [&] {
    return Eventually(
        [&] { return h->Status().ServerState == "online" && v->Status().ServerState == "online"; });
  };
  ASSERT_TRUE(online());
  const std::string hostID = h->Status().ID;
  auto connect = [&] { return ConnectApproved(*h, *v); };

  auto first = connect();
  ASSERT_TRUE(first);
  (*srv)->Close();
  srv->reset();
  EXPECT_TRUE(Eventually([&] { return h->Status().ServerState != "online"; }));
  // The session goes on without the server: the host's periodic reports keep arriving on
  // the "session" channel (the screen is still, so no new pictures are due).
  const size_t before = SessionMessages(first->State());
  std::this_thread::sleep_for(3s);
  const base::Json after = first->State();
  EXPECT_EQ(after.value("connectionState", ""), "connected");
  EXPECT_GT(SessionMessages(after), before);
  EXPECT_EQ(h->Status().Sessions.size(), 1u);

  scfg.listen = addr;
  auto again = server::Server::Start(scfg);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(online());
  EXPECT_EQ(h->Status().ID, hostID);

  // A new viewer connects through it, next to the first.
  auto second = connect();
  EXPECT_TRUE(second);
  EXPECT_TRUE(Eventually([&] { return h->Status().Sessions.size() == 2; }));
  // The first viewer closes its page: with no signaling left to say so, the host hears it
  // from the connection.
  first.reset();
  EXPECT_TRUE(Eventually([&] { return h->Status().Sessions.size() == 1; }));
  if (second) v->Disconnect(second->ID());
  second.reset();
  EXPECT_TRUE(Eventually([&] { return h->Status().Sessions.empty(); }));
  unsetenv("E2E_STAY");
  v->Close();
  h->Close();
  (*again)->Close();
}

// The viewer's network drops mid-session. Five seconds are ridden out: the same session
// carries on. A longer outage ends the session on the host with its reason once the viewer
// has been silent for the limit, and once the network is back the host serves the next
// viewer.
TEST(ServiceE2E, ViewerNetworkOutages) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
  std::string why;
  if (!testutil::EnterPrivateNetwork(&why)) GTEST_SKIP() << "no private network: " << why;
  testutil::TempDir tmp;
  setenv("E2E_STAY", "1", 1);

  server::Config scfg;
  scfg.listen = "127.0.0.1:0";
  scfg.dataDir = tmp.file("server");
  scfg.logger = std::make_shared<base::Logger>(nullptr);
  auto srv = server::Server::Start(scfg);
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  const std::string addr = "127.0.0.1:" + std::to_string((*srv)->Port());
  auto lines = std::make_shared<Lines>();
  // A limit shorter than the default minute keeps the long outage short.
  auto h = OpenService(tmp.file("host"), addr, true, std::make_shared<base::Logger>(lines), 10s);
  auto v = OpenService(tmp.file("viewer"), addr, false);
  auto online = [&] {
    return Eventually(
        [&] { return h->Status().ServerState == "online" && v->Status().ServerState == "online"; });
  };
  ASSERT_TRUE(online());

  auto first = ConnectApproved(*h, *v);
  ASSERT_TRUE(first);
  size_t seen;
  {
    Outage cut;
    ASSERT_TRUE(cut.ok()) << "nft could not drop the namespace's traffic";
    seen = SessionMessages(first->State());
    const auto cutAt = base::Clock::now();
    // The panel lists the session as waiting for its viewer, not as gone.
    EXPECT_TRUE(Eventually([&] {
      auto st = h->Status();
      return st.Sessions.size() == 1 && st.Sessions[0].Reconnecting;
    })) << "the session was not shown as reconnecting";
    std::this_thread::sleep_until(cutAt + 5s);
  }
  size_t after = 0;
  for (int i = 0; i < 40 && after <= seen + 1; i++) {
    std::this_thread::sleep_for(500ms);
    after = SessionMessages(first->State());
  }
  EXPECT_GT(after, seen + 1) << "the host's reports did not come back";
  EXPECT_EQ(h->Status().Sessions.size(), 1u);
  EXPECT_TRUE(Eventually([&] {
    auto st = h->Status();
    return st.Sessions.size() == 1 && !st.Sessions[0].Reconnecting;
  })) << "the session stayed reconnecting once its viewer was back";
  EXPECT_FALSE(lines->Has("incoming session ended"));

  {
    Outage cut;
    ASSERT_TRUE(cut.ok());
    EXPECT_TRUE(Eventually([&] { return h->Status().Sessions.empty(); }));
    EXPECT_TRUE(lines->Has("the viewer stopped answering"));
  }
  first.reset();

  // Both services dial again with back-off (up to 30 s between attempts).
  EXPECT_TRUE(online() || online() || online());
  auto next = ConnectApproved(*h, *v);
  EXPECT_TRUE(next);
  if (next) v->Disconnect(next->ID());
  next.reset();
  EXPECT_TRUE(Eventually([&] { return h->Status().Sessions.empty(); }));
  unsetenv("E2E_STAY");
  v->Close();
  h->Close();
  (*srv)->Close();
}

}  // namespace

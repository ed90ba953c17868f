// The network core's generations of its event loop: once most of a crowd has gone, new
// connections and timers go to a new loop and the old one is destroyed when its last
// connection has gone. Connections on both keep working and reach each other, timers made
// on either fire, and nothing is left behind (the sanitizer build checks for leaks).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "../signal/testutil.h"
#include "rawws.h"
#include "server/net.h"
#include "server/server.h"

namespace {

using namespace std::chrono_literals;
using server::net::Handler;
using server::net::Link;
using server::net::LinkPtr;

// Links by the number each sends first ("hello N"); "echo X" comes back as X, "fwd N X"
// goes to link N as X.
struct Board {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, LinkPtr> links;
  int opened = 0, closed = 0;

  LinkPtr Get(int n) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = links.find(n);
    return it == links.end() ? nullptr : it->second;
  }
};

class Echo final : public Handler {
 public:
  Echo(Board* b, LinkPtr l) : b_(b), l_(std::move(l)) {}
  void OnMessage(std::string text) override {
    if (text.rfind("hello ", 0) == 0) {
      n_ = std::stoi(text.substr(6));
      std::lock_guard<std::mutex> lk(b_->mu);
      b_->links[n_] = l_;
    } else if (text.rfind("echo ", 0) == 0) {
      l_->Send(text.substr(5));
    } else if (text.rfind("fwd ", 0) == 0) {
      size_t sp = text.find(' ', 4);
      if (auto to = b_->Get(std::stoi(text.substr(4, sp - 4)))) to->Send(text.substr(sp + 1));
    }
  }
  void OnClose() override {
    std::lock_guard<std::mutex> lk(b_->mu);
    b_->links.erase(n_);
    ++b_->closed;
    l_.reset();
    b_->cv.notify_all();
  }

 private:
  Board* b_;
  LinkPtr l_;
  int n_ = -1;
};

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(Net, ConnectionsAndTimersWorkAcrossLoopGenerations) {
  struct Case {
    const char* name;
    int threads;
    bool closeWhileDraining;  // close the listener while the old loop still has connections
  };
  for (const Case& tc : {Case{"drained", 1, false}, Case{"two threads", 2, false},
                         Case{"closed while draining", 1, true}}) {
    SCOPED_TRACE(tc.name);
    Board board;
    std::atomic<int> shrinks{0};
    server::net::Options o;
    o.listen = "127.0.0.1:0";
    o.threads = tc.threads;
    o.maxConnsPerAddress = 0;
    o.logger = testutil::Quiet();
    server::net::Hooks h;
    h.open = [&board](const LinkPtr& l) {
      std::lock_guard<std::mutex> lk(board.mu);
      ++board.opened;
      return std::make_shared<Echo>(&board, l);
    };
    h.shrink = [&shrinks] { ++shrinks; };
    auto lr = server::net::Listener::Start(o, h);
    ASSERT_TRUE(lr.ok()) << lr.error().Message();
    auto& lis = **lr;
    lis.Accept();
    const int port = lis.Port();
    EXPECT_EQ(lis.Generations(), 1u);

    std::map<int, std::unique_ptr<rawws::Conn>> conns;
    auto open = [&](int n) {
      auto c = rawws::Conn::Open(port, "127.0.0.1");
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->Send("hello " + std::to_string(n)));
      ASSERT_TRUE(c->Send("echo up " + std::to_string(n)));
      ASSERT_EQ(c->Read().value_or(""), "up " + std::to_string(n));
      conns[n] = std::move(c);
    };
    auto fwd = [&](int from, int to, const std::string& text) {
      ASSERT_TRUE(conns[from]->Send("fwd " + std::to_string(to) + " " + text));
      EXPECT_EQ(conns[to]->Read().value_or(""), text) << from << " -> " << to;
    };

    // A crowd of 80, of which 60 leave: a new generation takes over.
    for (int i = 0; i < 80; ++i) open(i);
    std::atomic<int> fired{0};
    auto early = lis.timers().After(1500ms, [&fired] { ++fired; });
    for (int i = 20; i < 80; ++i) conns.erase(i);
    // The trim comes once the new generation accepts.
    ASSERT_TRUE(Eventually([&] { return shrinks > 0; }));
    EXPECT_EQ(lis.Generations(), 2u);
    auto late = lis.timers().After(100ms, [&fired] { fired += 10; });
    auto stopped = lis.timers().After(200ms, [&fired] { fired += 100; });
    stopped->Stop();

    // Newcomers are served by the new loop; both reach each other.
    for (int i = 100; i < 110; ++i) open(i);
    fwd(0, 100, "old to new");
    fwd(105, 1, "new to old");
    fwd(19, 2, "old to old");
    ASSERT_TRUE(Eventually([&] { return fired.load() == 11; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fired.load(), 11);  // the stopped one did not fire

    if (!tc.closeWhileDraining) {
      // The last of the old connections go: the old loop with them.
      int before = shrinks;
      for (int i = 0; i < 20; ++i) conns.erase(i);
      ASSERT_TRUE(Eventually([&] { return lis.Generations() == 1; }));
      ASSERT_TRUE(Eventually([&] { return shrinks > before; }));  // and memory is trimmed
      for (int i = 110; i < 115; ++i) open(i);
      fwd(100, 114, "after");
      std::atomic<bool> again{false};
      auto t = lis.timers().After(50ms, [&again] { again = true; });
      EXPECT_TRUE(Eventually([&] { return again.load(); }));
    }
    lis.Close();
    std::unique_lock<std::mutex> lk(board.mu);
    EXPECT_TRUE(board.cv.wait_for(lk, 5s, [&] { return board.closed == board.opened; }))
        << board.closed << " of " << board.opened << " closed";
    EXPECT_TRUE(board.links.empty());
  }
}

}  // namespace

namespace {

int ThreadsOfThisProcess() {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  int n = 0;
  while (f && std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "Threads:", 8) == 0) n = std::atoi(line + 8);
  if (f) std::fclose(f);
  return n;
}

// The whole server across a change of generation: a device that stays while a crowd leaves
// is served by the old loop, a device that comes later by the new one; they find and reach
// each other, requests expire on the new one's timers, and the old loop (its serving thread)
// goes when the device that stayed does.
// Keeps the lines a logger writes, for a test to wait on.
struct Lines : base::LogSink {
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lk(mu);
    text.append(line).append("\n");
  }
  bool Has(std::string_view part) {
    std::lock_guard<std::mutex> lk(mu);
    return text.find(part) != std::string::npos;
  }
  std::mutex mu;
  std::string text;
};

TEST(Net, DevicesOnBothLoopGenerationsReachEachOther) {
  auto lines = std::make_shared<Lines>();
  server::Config cfg;
  cfg.logger = std::make_shared<base::Logger>(lines, base::Level::kDebug);
  cfg.threads = 1;
  cfg.maxConnsPerIP = 0;
  cfg.signInBurstPerIP = 200;
  cfg.requestTimeout = 300ms;
  auto srv = testutil::StartServer(cfg);
  const int port = srv.srv->Port();
  const int threads = ThreadsOfThisProcess();

  std::vector<std::unique_ptr<rawws::Conn>> crowd;
  std::string stayerID;
  for (int i = 0; i < 70; ++i) {
    auto c = rawws::Conn::Open(port, "127.0.0.2");
    ASSERT_TRUE(c);
    std::string id = c->SignIn(*identity::Identity::Ephemeral());
    ASSERT_FALSE(id.empty());
    if (i == 0) stayerID = id;
    crowd.push_back(std::move(c));
  }
  auto stayer = std::move(crowd[0]);
  crowd.clear();
  // The new generation's serving thread runs beside the old one's, and it accepts (until
  // then a device that connects is accepted by the old one and keeps it).
  ASSERT_TRUE(Eventually([&] { return ThreadsOfThisProcess() == threads + 1; }));
  ASSERT_TRUE(Eventually([&] { return lines->Has("event loop generation accepts"); }));

  auto late = rawws::Conn::Open(port, "127.0.0.3");
  ASSERT_TRUE(late);
  std::string lateID = late->SignIn(*identity::Identity::Ephemeral());
  ASSERT_FALSE(lateID.empty());

  // Old to new: a session, and signals both ways.
  ASSERT_TRUE(stayer->Send(proto::Message{.Type = "connect", .ReqID = "r1", .Target = lateID}));
  auto in = late->ReadMsg();
  ASSERT_EQ(in.Type, "incoming");
  proto::Message yes{.Type = "respond", .Session = in.Session};
  yes.Accept = true;
  ASSERT_TRUE(late->Send(yes));
  ASSERT_EQ(stayer->ReadMsg().Type, "accepted");
  ASSERT_TRUE(stayer->Send(*proto::EncodeSignal(in.Session, R"({"n":1})")));
  EXPECT_EQ(late->ReadMsg().Data, R"({"n":1})");
  ASSERT_TRUE(late->Send(*proto::EncodeSignal(in.Session, R"({"n":2})")));
  EXPECT_EQ(stayer->ReadMsg().Data, R"({"n":2})");

  // New to old, left unanswered: it expires.
  ASSERT_TRUE(late->Send(proto::Message{.Type = "connect", .ReqID = "r2", .Target = stayerID}));
  ASSERT_EQ(stayer->ReadMsg().Type, "incoming");
  auto expired = late->ReadMsg();
  EXPECT_EQ(expired.Type, "rejected");
  EXPECT_EQ(expired.ReqID, "r2");
  EXPECT_EQ(expired.Code, "timeout");

  // The last device of the old generation leaves: its session ends, its thread goes, the
  // rest keeps working.
  stayer.reset();
  auto closed = late->ReadMsg();
  EXPECT_EQ(closed.Type, "closed");
  EXPECT_EQ(closed.Session, in.Session);
  ASSERT_TRUE(Eventually([&] { return ThreadsOfThisProcess() == threads; }));
  auto third = rawws::Conn::Open(port, "127.0.0.4");
  ASSERT_TRUE(third);
  ASSERT_FALSE(third->SignIn(*identity::Identity::Ephemeral()).empty());
  ASSERT_TRUE(third->Send(proto::Message{.Type = "connect", .ReqID = "r3", .Target = lateID}));
  EXPECT_EQ(late->ReadMsg().Type, "incoming");
}

}  // namespace

// The connection loop, incoming sessions with approval and outgoing connect, against a real
// signaling server on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/fs.h"
#include "base/json.h"
#include "server/server.h"
#include "service/service.h"
#include "signal/session.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
using service::Service;

// Polls cond for up to 20 s.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the final sleep, so a condition that turned true during those 10 ms still
  // counts.
  return cond();
}

// Gives each test a real signaling server on a loopback port and a way to open several services
// against it, each with its own directory. A test opens its services with Open, sets up what their
// hooks need, and calls Start itself.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::Config cfg;
    // Port 0 lets the kernel pick a free port, so tests can run side by side. The real number is
    // read back through Port() once the server is up.
    cfg.listen = "127.0.0.1:0";
    cfg.logger = std::make_shared<base::Logger>(nullptr);
    auto srv = server::Server::Start(cfg);
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    srv_ = std::move(*srv);
    addr_ = "127.0.0.1:" + std::to_string(srv_->Port());
  }
  void TearDown() override {
    // Services go first, while the server is still there. Some tests close a service themselves,
    // so Close also has to work a second time.
    for (auto& s : services_) s->Close();
    services_.clear();
    // srv_ is null when SetUp ended early, by a failed ASSERT or by the skip in
    // PrivateNetworkTest: gtest runs TearDown in both cases.
    if (srv_) srv_->Close();
  }

  // The baseline for a quiet, local service: a logger without a sink, few verifier iterations, and
  // a LAN listener on a port of the kernel's choice. Tests change single fields before handing the
  // result to Open.
  service::Options Opts() {
    service::Options o;
    o.Logger = std::make_shared<base::Logger>(nullptr);
    o.VerifierIterations = 1000;
    // The list is set to empty on purpose. With an empty server setting too, the service has no
    // address at all, which BadAndMissingAddresses relies on.
    o.DefaultServers = std::vector<std::string>{};
    o.LANAddr = "127.0.0.1:0";
    return o;
  }
  // Writes settings.json first and opens the service on that directory afterwards, so the service
  // starts out with these settings. The same directory can be opened again to play a restart. An
  // empty server makes the service use o.DefaultServers. The service is not started here.
  std::shared_ptr<Service> Open(const std::string& dir, service::Options o,
                                const std::string& server, bool lan = false) {
    std::filesystem::create_directories(dir);
    std::string settings =
        std::string("{\"server\":\"") + server + "\",\"lan\":" + (lan ? "true" : "false") + "}";
    EXPECT_FALSE(base::WriteFileAtomic(dir + "/settings.json", settings));
    auto s = Service::Open(dir, std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    (*s)->SetApp("linux-x86_64", "1.0.0");
    // The fixture keeps a reference, so the service lives until TearDown closes it, even when the
    // test drops its own pointer.
    services_.push_back(*s);
    return *s;
  }
  static bool Online(const std::shared_ptr<Service>& s) {
    return s->Status().ServerState == "online";
  }

  std::unique_ptr<server::Server> srv_;
  std::string addr_;
  testutil::TempDir tmp_;
  std::vector<std::shared_ptr<Service>> services_;
};

// Expects port 1 on loopback to have no listener, so that every dial is refused at once. The Pause
// hook stands in for the real waiting: it notes the length asked for and returns without sleeping,
// so more than a minute and a half of backoff passes in no time.
TEST_F(ConnectionTest, RefusedServerBacksOffUpToThirtySeconds) {
  auto o = Opts();
  std::mutex mu;
  std::vector<std::chrono::seconds> pauses;
  std::vector<std::string> states;
  // The hook goes into the options before the service exists, so it reaches the service through
  // this pointer, filled in after Open and before Start. A weak one keeps the service from owning
  // itself through its own options.
  std::weak_ptr<Service> weak;
  o.Pause = [&](const base::Context&, base::Clock::duration d) {
    // The status is read before mu is taken, so the hook holds no test lock while it calls into
    // the service.
    auto st = weak.lock()->Status();
    std::lock_guard<std::mutex> lk(mu);
    pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    states.push_back(st.ServerState + ": " + st.ServerError);
    // True for the first seven pauses and false for the eighth, which ends the retrying. That is
    // why the list below can be compared as a whole.
    return pauses.size() < 8;
  };
  auto s = Open(tmp_.file("a"), std::move(o), "127.0.0.1:1");
  weak = s;
  s->Start();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return pauses.size() == 8;
  }));
  std::lock_guard<std::mutex> lk(mu);
  // The pause doubles from one second: 1, 2, 4, 8, 16. The next would be 32 and is capped at 30,
  // where it stays.
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  EXPECT_EQ(states[0], "error: The server refused the connection. Check the address and port.");
  s->Close();
  EXPECT_EQ(s->Status().ServerState, "off");
}

// Settings changes from separate requests restart the connection at the same time: one
// connection loop at most ever runs, and one is left running.
TEST_F(ConnectionTest, ConcurrentStartsLeaveOneLoop) {
  auto o = Opts();
  std::mutex mu;
  // live counts the loops inside Pause right now, most the highest value live has reached. An
  // overlap that is over before the checks run still shows in most.
  int live = 0, most = 0;
  // Every loop of a refused server waits here until its context ends.
  o.Pause = [&](const base::Context& ctx, base::Clock::duration) {
    {
      std::lock_guard<std::mutex> lk(mu);
      most = std::max(most, ++live);
    }
    // The long sleep keeps a loop in place until a later Start or Close ends its context. Only
    // then does live go down again.
    ctx.Sleep(std::chrono::hours(1));
    std::lock_guard<std::mutex> lk(mu);
    --live;
    return false;
  };
  auto s = Open(tmp_.file("a"), std::move(o), "127.0.0.1:1");
  // Forty starts in all, eight at a time. Joining between rounds makes each round meet a loop left
  // running by the one before, as a settings change would.
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> starts;
    for (int i = 0; i < 8; ++i) starts.emplace_back([&] { s->Start(); });
    for (auto& t : starts) t.join();
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return live == 1;
  }));
  // live may be 1 for a moment while another loop is still on its way. The wait gives such a
  // latecomer time to reach Pause and be counted.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(live, 1);
    EXPECT_EQ(most, 1);
  }
  s->Close();  // before the counters go out of scope
}

// With the server setting empty the default list decides. An address with a scheme that cannot be
// dialled is an error the user sees, while no address at all leaves the connection off.
TEST_F(ConnectionTest, BadAndMissingAddresses) {
  auto o = Opts();
  o.DefaultServers = std::vector<std::string>{"ftp://x"};
  auto s = Open(tmp_.file("a"), std::move(o), "");
  s->Start();
  ASSERT_TRUE(Eventually([&] { return s->Status().ServerState == "error"; }));
  EXPECT_EQ(s->Status().ServerError, "unsupported scheme \"ftp\"");
  auto o2 = Opts();
  auto none = Open(tmp_.file("b"), std::move(o2), "");
  none->Start();
  // "off" is the expected end state, so there is no change to poll for. The short wait gives a
  // wrong transition time to appear.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(none->Status().ServerState, "off");
}

TEST_F(ConnectionTest, FailsOverToTheAddressThatAnswersTheProbe) {
  testutil::HttpStub sick(503);
  auto o = Opts();
  // In order: an address that refuses, one that answers with 503, and the real server. Neither an
  // unreachable address nor an unhealthy one may stop the search.
  o.DefaultServers = std::vector<std::string>{"127.0.0.1:1", sick.addr(), addr_};
  auto s = Open(tmp_.file("a"), std::move(o), "");
  s->Start();
  ASSERT_TRUE(Eventually([&] { return Online(s); }));
  auto st = s->Status();
  EXPECT_EQ(st.ConnectedVia, "ws://" + addr_ + "/ws");
  EXPECT_EQ(st.ID.size(), 9u);
  // Nine characters of ID plus two separators, as in "123 456 789".
  EXPECT_EQ(st.IDFormatted.size(), 11u);
  auto j = *base::ParseJson(service::EncodeStatus(st));
  EXPECT_EQ(j["connected_via"], st.ConnectedVia);
}

TEST_F(ConnectionTest, ReplacedStopsRetrying) {
  auto a = Open(tmp_.file("a"), Opts(), addr_);
  a->Start();
  // Being online first makes a the earlier sign-in, and so the one that is replaced when b uses
  // the same identity.
  ASSERT_TRUE(Eventually([&] { return Online(a); }));
  // A copy of the same identity signs in elsewhere.
  std::filesystem::create_directories(tmp_.file("b"));
  std::filesystem::copy_file(tmp_.file("a/identity.json"), tmp_.file("b/identity.json"));
  auto b = Open(tmp_.file("b"), Opts(), addr_);
  b->Start();
  ASSERT_TRUE(Eventually([&] { return a->Status().ServerState == "error"; }));
  EXPECT_EQ(a->Status().ServerError, "This device signed in from another place.");
  // If a tried again it would push b out in turn, and the two would go on replacing each other.
  // After this wait a must still show the error and b must still be online.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a->Status().ServerState, "error");
  EXPECT_TRUE(Online(b));
}

TEST_F(ConnectionTest, LostConnectionRedialsAtOnce) {
  // The relay stands between the service and the server, so the connection can be cut while the
  // server itself keeps running.
  testutil::TcpRelay relay(srv_->Port());
  auto o = Opts();
  std::atomic<int> pauses{0};
  o.Pause = [&](const base::Context& ctx, base::Clock::duration d) {
    ++pauses;
    return ctx.Sleep(d);
  };
  auto s = Open(tmp_.file("a"), std::move(o), relay.addr());
  s->Start();
  ASSERT_TRUE(Eventually([&] { return Online(s); }));
  const std::string id = s->Status().ID;
  const int dials = relay.accepted();
  relay.Cut();
  // Right after the cut the status may still say "online" for the old connection. The higher
  // accept count proves that the online state belongs to a new one.
  ASSERT_TRUE(Eventually([&] { return relay.accepted() > dials && Online(s); }));
  EXPECT_EQ(s->Status().ID, id);
  // Backoff is for dials that fail. A connection that had worked is dialled again without a single
  // call to Pause.
  EXPECT_EQ(pauses.load(), 0);
}

// A host session stand-in: asks for approval when it may, records the viewer, and holds the
// session until it ends.
struct FakeHost {
  // Guards configs and results, which the service's session threads write while the test reads
  // them.
  std::mutex mu;
  std::vector<service::HostConfig> configs;
  std::vector<std::string> results;
  // Runs once the viewer is in (files crossing, ...).
  std::function<void(const service::HostConfig&)> during;

  // The returned function keeps a pointer to this object, so the FakeHost has to outlive the
  // sessions it serves. Copies of the function share the same records.
  service::ServeFunc Func() {
    return [this](const base::Context& ctx, std::shared_ptr<sig::Session> s,
                  const service::HostConfig& cfg) -> base::Error {
      {
        std::lock_guard<std::mutex> lk(mu);
        configs.push_back(cfg);
      }
      std::string result = "no approver";
      // Approve is empty when the settings do not allow requests. The result then stays "no
      // approver" and the session is closed straight away.
      if (cfg.Approve) {
        // Blocks until the test answers through Decide on the host's service. Meanwhile the
        // request is listed in that service's Status().Requests.
        auto d = cfg.Approve(ctx, s->PeerID);
        if (!d.ok()) {
          result = "error";
        } else if (!d->Allow) {
          result = "denied";
        } else {
          result = d->Control ? "control" : "view";
          // This call makes the session appear in the host's Status().Sessions. It comes before
          // during, so that files reported there belong to a session already known.
          cfg.OnAuthorized(s->PeerID, d->Control);
          if (during) during(cfg);
        }
      }
      {
        // Recorded before the wait below, so a test can read the outcome while the session is
        // still open.
        std::lock_guard<std::mutex> lk(mu);
        results.push_back(result);
      }
      if (result == "control" || result == "view") {
        // Ends when the viewer leaves or when the service cancels the context. Without the second,
        // closing the host would wait for a viewer who stays.
        const base::Waitable* w[] = {&s->Done(), &ctx.Done()};
        base::WaitAny(w);
      }
      s->Close();
      return {};
    };
  }
  std::vector<std::string> Results() {
    std::lock_guard<std::mutex> lk(mu);
    return results;
  }
};

TEST_F(ConnectionTest, ConnectByIDWithApproval) {
  FakeHost host;
  auto ho = Opts();
  ho.Serve = host.Func();
  // Atomic because the service calls the hook from its own threads while the test polls the count.
  std::atomic<int> released{0};  // the host gives its free memory back after each session
  ho.ReleaseMemory = [&] { released++; };
  auto h = Open(tmp_.file("host"), std::move(ho), addr_);
  auto v = Open(tmp_.file("viewer"), Opts(), addr_);

  // Not signed in yet.
  auto early = v->Connect(base::Context::Background(), "123 456 789");
  EXPECT_EQ(early.error().Message(),
            "Corvane is not connected to its server. Check Settings, or connect by IP address on "
            "the local network.");
  EXPECT_EQ(v->Connect(base::Context::Background(), "  ").error().Message(),
            "Enter the ID or address of the other computer.");

  h->Start();
  v->Start();
  ASSERT_TRUE(Eventually([&] { return Online(h) && Online(v); }));
  const std::string hostID = h->Status().ID;
  EXPECT_EQ(v->Connect(base::Context::Background(), v->Status().ID).error().Message(),
            "That is this computer's own ID.");
  std::string unused = hostID == "999999999" ? "999999998" : "999999999";
  EXPECT_EQ(v->Connect(base::Context::Background(), unused).error().Message(),
            "The remote device is offline.");

  struct Case {
    bool allow, control;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {true, true, "control"}, {true, false, "view"}, {false, false, "denied"}}) {
    SCOPED_TRACE(c.want);
    // An ID as people type it. For 123456789 this gives " 123 456-789 ", and the recent list must
    // still hold the bare digits.
    std::string typed =
        " " + hostID.substr(0, 3) + " " + hostID.substr(3, 3) + "-" + hostID.substr(6) + " ";
    auto sess = v->Connect(base::Context::Background(), typed);
    ASSERT_TRUE(sess.ok()) << sess.error().Message();
    auto vs = v->Status();
    ASSERT_EQ(vs.Sessions.size(), 1u);
    EXPECT_FALSE(vs.Sessions[0].Incoming);
    EXPECT_EQ(vs.Settings.Recent[0].Target, hostID);
    EXPECT_EQ(vs.Settings.Recent[0].Label, h->Status().IDFormatted);

    ASSERT_TRUE(Eventually([&] { return h->Status().Requests.size() == 1; }));
    auto req = h->Status().Requests[0];
    EXPECT_EQ(req.Peer, v->Status().IDFormatted);
    ASSERT_FALSE(h->Decide(req.ID, c.allow, c.control));
    ASSERT_TRUE(Eventually([&] { return host.Results().size() >= 1; }));
    EXPECT_EQ(host.Results().back(), c.want);
    {
      // Emptied in each round, so a result seen in the next round is that round's own. configs is
      // left to grow, since the release check below counts on its total.
      std::lock_guard<std::mutex> lk(host.mu);
      host.results.clear();
    }
    if (c.allow) {
      ASSERT_TRUE(Eventually([&] { return h->Status().Sessions.size() == 1; }));
      auto hs = h->Status().Sessions[0];
      EXPECT_TRUE(hs.Incoming);
      EXPECT_EQ(hs.Control, c.control);
      EXPECT_EQ(hs.Peer, v->Status().IDFormatted);
      v->Disconnect((*sess)->ID);
    }
    // Both sides have to be empty before the next round, which expects exactly one session and one
    // request.
    ASSERT_TRUE(Eventually([&] { return h->Status().Sessions.empty(); }));
    ASSERT_TRUE(Eventually([&] { return v->Status().Sessions.empty(); }));
    EXPECT_TRUE(h->Status().Requests.empty());
    const auto served = [&] {
      std::lock_guard<std::mutex> lk(host.mu);
      return int(host.configs.size());
    };
    // Both counts run over the whole test: 1, 2 and 3 after the three rounds. The declined session
    // counts as well, since its memory is released like that of the others.
    EXPECT_TRUE(Eventually([&] { return released == served(); }))
        << released << " releases after " << served() << " sessions";
  }
  // Three connects to one computer leave one recent entry, not three.
  EXPECT_EQ(v->Status().Settings.Recent.size(), 1u);
}

// Every session that got in is kept in the host's history file, newest first, with the files
// that crossed; the file holds at most kMaxHistory sessions, survives a restart, and a request
// the user declined leaves nothing.
TEST_F(ConnectionTest, SessionsAndTheirFilesAreKeptInTheHistory) {
  const std::string hostDir = tmp_.file("host");
  std::filesystem::create_directories(hostDir);
  // A full history from before: the oldest of it goes.
  std::vector<service::HistoryEntry> old;
  const auto t0 = std::chrono::system_clock::now() - std::chrono::hours(1000);
  // Newest first, the order the file keeps: "old 0" starts at t0 and each later entry one hour
  // earlier.
  for (size_t i = 0; i < service::kMaxHistory; ++i) {
    service::HistoryEntry e;
    e.Peer = "old " + std::to_string(i);
    e.Start = t0 - std::chrono::hours(i);
    e.End = e.Start + std::chrono::minutes(5);
    e.Auth = "password";
    old.push_back(e);
  }
  ASSERT_FALSE(base::WriteFileAtomic(hostDir + "/history.json", service::EncodeHistory(old)));

  FakeHost host;
  const std::string received = tmp_.file("report.pdf"), sent = tmp_.file("photo one.jpg");
  // The hooks below pass on only a path, so the sizes expected in the history, 1234 and 56789,
  // have to come from these files on disk.
  ASSERT_FALSE(base::WriteFileAtomic(received, std::string(1234, 'r')));
  ASSERT_FALSE(base::WriteFileAtomic(sent, std::string(56789, 's')));
  host.during = [&](const service::HostConfig& cfg) {
    cfg.OnFileReceived(received);
    cfg.OnFileSent(sent);
  };
  auto ho = Opts();
  ho.Serve = host.Func();
  auto h = Open(hostDir, std::move(ho), addr_);
  auto v = Open(tmp_.file("viewer"), Opts(), addr_);
  // The status carries only the newest part of the history, though the file holds kMaxHistory
  // entries.
  ASSERT_EQ(h->Status().History.size(), service::kStatusHistory);
  h->Start();
  v->Start();
  ASSERT_TRUE(Eventually([&] { return Online(h) && Online(v); }));

  // The declined request comes first, so the file can be checked as unchanged before the approved
  // session adds to it. Results pile up over both rounds, hence 1 and then 2.
  for (bool allow : {false, true}) {
    auto before = std::chrono::system_clock::now();
    auto sess = v->Connect(base::Context::Background(), h->Status().ID);
    ASSERT_TRUE(sess.ok()) << sess.error().Message();
    ASSERT_TRUE(Eventually([&] { return h->Status().Requests.size() == 1; }));
    ASSERT_FALSE(h->Decide(h->Status().Requests[0].ID, allow, true));
    if (allow) {
      ASSERT_TRUE(Eventually([&] { return h->Status().Sessions.size() == 1; }));
      v->Disconnect((*sess)->ID);
    }
    ASSERT_TRUE(Eventually([&] { return h->Status().Sessions.empty(); }));
    ASSERT_TRUE(Eventually([&] { return host.Results().size() == (allow ? 2u : 1u); }));
    auto file = base::ReadFile(hostDir + "/history.json");
    ASSERT_TRUE(file.ok());
    auto kept = service::DecodeHistory(*file);
    ASSERT_EQ(kept.size(), service::kMaxHistory);
    if (!allow) {
      EXPECT_EQ(kept[0].Peer, "old 0") << "a declined request is no session";
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return h->Status().History[0].Peer != "old 0"; }));
    const auto& e = kept[0];
    EXPECT_EQ(e.Peer, v->Status().IDFormatted);
    EXPECT_EQ(e.KeyFingerprint, v->Status().KeyFingerprint);
    EXPECT_FALSE(e.KeyFingerprint.empty());
    EXPECT_EQ(e.Address, "") << "it came through the server";
    EXPECT_TRUE(e.Control);
    EXPECT_EQ(e.Auth, "approved");
    EXPECT_GE(e.Start, before - std::chrono::seconds(1));
    EXPECT_GE(e.End, e.Start);
    // Only the file name is kept, not its directory. The last field is false for a file the host
    // received and true for one it sent.
    EXPECT_EQ(e.Files, (std::vector<service::FileRecord>{{"report.pdf", 1234, false},
                                                         {"photo one.jpg", 56789, true}}));
    EXPECT_EQ(kept[1].Peer, "old 0");
    // With room for 100, the new session takes the first place and "old 0" to "old 98" the other
    // 99, so "old 99" drops out.
    EXPECT_EQ(kept.back().Peer, "old 98") << "the oldest went";
    EXPECT_EQ(h->Status().History[0], e);
    auto json = base::ParseJson(service::EncodeStatus(h->Status()));
    ASSERT_TRUE(json.ok());
    EXPECT_EQ((*json)["history"][0]["files"][1]["name"], "photo one.jpg");
    EXPECT_EQ((*json)["history"][0]["mode"], "control");
  }
  h->Close();
  // This service is never started: the history has to be there from opening the directory alone.
  auto again = Open(hostDir, Opts(), addr_);
  ASSERT_FALSE(again->Status().History.empty());
  EXPECT_EQ(again->Status().History[0].Peer, v->Status().IDFormatted);
}

TEST_F(ConnectionTest, SettingsDecideWhatTheHostOffers) {
  FakeHost host;
  auto ho = Opts();
  ho.Serve = host.Func();
  auto h = Open(tmp_.file("host"), std::move(ho), addr_);
  auto v = Open(tmp_.file("viewer"), Opts(), addr_);
  h->Start();
  v->Start();
  ASSERT_TRUE(Eventually([&] { return Online(h) && Online(v); }));
  // Changed while the host is online and before the viewer connects, so the next session has to be
  // offered under the new settings without a restart.
  ASSERT_FALSE(h->UpdateSettings([](service::Settings& s) {
    s.AllowRequests = false;
    s.AllowControl = false;
  }));
  auto sess = v->Connect(base::Context::Background(), h->Status().ID);
  ASSERT_TRUE(sess.ok()) << sess.error().Message();
  ASSERT_TRUE(Eventually([&] { return host.Results().size() == 1; }));
  EXPECT_EQ(host.Results()[0], "no approver");
  EXPECT_TRUE(h->Status().Requests.empty());
  std::lock_guard<std::mutex> lk(host.mu);
  const auto& cfg = host.configs[0];
  // The missing approver leaves the password as the way in, so the verifier checked below must
  // still be there.
  EXPECT_FALSE(cfg.Approve);
  EXPECT_FALSE(cfg.Input || cfg.Actions || cfg.Clipboard || cfg.Files);
  EXPECT_TRUE(cfg.Audio) << "sharing the sound is on by default, with or without control";
  EXPECT_TRUE(cfg.Verifier);
}

// Binds to port 0, asks the kernel which port it gave, and closes the socket so that the caller
// can bind the same number. Needed where an address must be known before the service that listens
// on it is opened.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST_F(ConnectionTest, ConnectByLANAddress) {
  FakeHost host;
  auto ho = Opts();
  ho.Serve = host.Func();
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  ho.LANAddr = addr;
  // The host's server address refuses connections, so the viewer can reach this host by its LAN
  // address and no other way.
  auto h = Open(tmp_.file("host"), std::move(ho), "127.0.0.1:1", /*lan=*/true);
  auto v = Open(tmp_.file("viewer"), Opts(), addr_);
  h->Start();
  v->Start();
  ASSERT_TRUE(Eventually([&] { return Online(v); }));
  EXPECT_EQ(h->Status().LANError, "");

  EXPECT_EQ(v->Connect(base::Context::Background(), "127.0.0.1:1").error().Message(),
            "Nothing is listening at that address. Is Corvane running there with LAN access on?");
  // A failed attempt is not remembered. Only the successful connect below adds an entry.
  EXPECT_TRUE(v->Status().Settings.Recent.empty());

  // An address goes to the direct dial even while signed in.
  auto sess = v->Connect(base::Context::Background(), " " + addr + " ");
  ASSERT_TRUE(sess.ok()) << sess.error().Message();
  ASSERT_TRUE(Eventually([&] { return h->Status().Requests.size() == 1; }));
  ASSERT_FALSE(h->Decide(h->Status().Requests[0].ID, true, false));
  ASSERT_TRUE(Eventually([&] { return h->Status().Sessions.size() == 1; }));
  EXPECT_FALSE(h->Status().Sessions[0].Control);
  auto recent = v->Status().Settings.Recent;
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].Target, addr);
  // An address has no formatted ID to show, so label and target are the same text, with the typed
  // spaces gone.
  EXPECT_EQ(recent[0].Label, addr);
  v->Disconnect((*sess)->ID);
  ASSERT_TRUE(Eventually([&] { return h->Status().Sessions.empty(); }));

  // Switching LAN access off ends the listener.
  ASSERT_FALSE(h->UpdateSettings([](service::Settings& s) { s.LAN = false; }));
  // Checked without polling: the listener has to be gone by the time UpdateSettings returns.
  EXPECT_TRUE(h->Status().LANAddrs.empty());
  EXPECT_FALSE(v->Connect(base::Context::Background(), addr).ok());
}

}  // namespace

namespace {

TEST_F(ConnectionTest, MovesToAClearlyFasterServerOnlyWhileIdle) {
  // Both relays lead to the same server, so the host can be reached by its ID whichever one it
  // uses. The viewer connects directly and does not feel the delays.
  testutil::TcpRelay a(srv_->Port()), b(srv_->Port());
  // B starts out 300 ms slower, which makes A the clear first choice.
  b.SetDelay(300ms);
  FakeHost host;
  auto ho = Opts();
  ho.DefaultServers = std::vector<std::string>{a.addr(), b.addr()};
  ho.FasterCheck = 100ms;
  ho.Serve = host.Func();
  auto h = Open(tmp_.file("host"), std::move(ho), "");
  auto v = Open(tmp_.file("viewer"), Opts(), addr_);
  h->Start();
  v->Start();
  ASSERT_TRUE(Eventually([&] { return Online(h) && Online(v); }));
  const std::string viaA = "ws://" + a.addr() + "/ws", viaB = "ws://" + b.addr() + "/ws";
  EXPECT_EQ(h->Status().ConnectedVia, viaA);

  auto sess = v->Connect(base::Context::Background(), h->Status().ID);
  ASSERT_TRUE(sess.ok()) << sess.error().Message();
  ASSERT_TRUE(Eventually([&] { return h->Status().Requests.size() == 1; }));
  ASSERT_FALSE(h->Decide(h->Status().Requests[0].ID, true, false));
  ASSERT_TRUE(Eventually([&] { return h->Status().Sessions.size() == 1; }));

  // B is now far faster, but a session is open: the check does not even probe.
  a.SetDelay(300ms);
  b.SetDelay(0ms);
  std::this_thread::sleep_for(100ms);  // a probe already under way may still finish
  // Connections B has accepted so far. A probe needs a connection, so an unchanged count after a
  // second means that no check touched B.
  const int probes = b.accepted();
  std::this_thread::sleep_for(1s);  // ten checks' worth
  EXPECT_EQ(b.accepted(), probes);
  EXPECT_EQ(h->Status().ConnectedVia, viaA);

  // Idle again: the next check moves to B.
  v->Disconnect((*sess)->ID);
  ASSERT_TRUE(Eventually([&] { return h->Status().Sessions.empty(); }));
  ASSERT_TRUE(Eventually([&] { return Online(h) && h->Status().ConnectedVia == viaB; }));
}

// Log lines, one queue entry each.
struct Lines : base::LogSink {
  // Carries the lines from the service's threads to the test, which can wait for the next one.
  base::Queue<std::string> q{1024};
  void Write(std::string_view line) override { q.TryPush(std::string(line)); }
};

// The service's own host session (no stand-in): the viewer's signals reach it through the
// server, and a viewer that never authenticates is never tracked nor asked about.
TEST_F(ConnectionTest, DefaultServeAnswersTheViewerThroughTheServer) {
  auto lines = std::make_shared<Lines>();
  auto ho = Opts();
  ho.Logger = std::make_shared<base::Logger>(lines);
  // Serve is left unset in these options, so the service runs its own host session.
  auto h = Open(tmp_.file("host"), std::move(ho), addr_);
  auto v = Open(tmp_.file("viewer"), Opts(), addr_);
  h->Start();
  v->Start();
  ASSERT_TRUE(Eventually([&] { return Online(h) && Online(v); }));
  auto sess = v->Connect(base::Context::Background(), h->Status().ID);
  ASSERT_TRUE(sess.ok()) << sess.error().Message();
  auto s = *sess;
  ASSERT_FALSE(s->SendRaw(R"({"kind":"ping","t":5})"));
  auto got = s->Signals().Pop(base::Context::Background(), base::After(20s));
  ASSERT_TRUE(got);
  // Compared as parsed JSON, so the order of keys and the spacing do not matter. The t of the ping
  // must come back unchanged.
  EXPECT_EQ(*base::ParseJson(*got), *base::ParseJson(R"({"kind":"pong","t":5})"));
  EXPECT_TRUE(h->Status().Sessions.empty());
  EXPECT_TRUE(h->Status().Requests.empty());
  // The two sides count differently: the viewer lists the session as soon as it has connected, the
  // host only after authorization.
  EXPECT_EQ(v->Status().Sessions.size(), 1u);

  // The viewer leaving ends the host session.
  v->Disconnect(s->ID);
  ASSERT_TRUE(Eventually([&] { return v->Status().Sessions.empty(); }));
  // Skips other log lines until the one about the session's end. The 20 s limit applies to each
  // line, so the loop fails once the log has been silent that long.
  for (;;) {
    auto line = lines->q.Pop(base::Context::Background(), base::After(20s));
    ASSERT_TRUE(line) << "the host session did not end";
    if (line->find("incoming session ended") == std::string::npos) continue;
    EXPECT_NE(line->find("peer=" + v->Status().ID), std::string::npos) << *line;
    break;
  }
  EXPECT_TRUE(h->Status().Sessions.empty());
}

// The LAN listener on its default port, in a network of the test's own.
class PrivateNetworkTest : public ConnectionTest {
 protected:
  void SetUp() override {
    std::string why;
    // Has to come before the base SetUp, so that the signaling server and every later socket are
    // created inside the private network.
    if (!testutil::EnterPrivateNetwork(&why)) GTEST_SKIP() << "no private network: " << why;
    ConnectionTest::SetUp();
  }
};

// The default port is a fixed number, which another program on the machine could be using. In a
// network of its own the test has that port to itself.
TEST_F(PrivateNetworkTest, ConnectByBareAddressUsesTheDefaultPort) {
  FakeHost host;
  auto ho = Opts();
  ho.Serve = host.Func();
  ho.LANAddr = "";  // every interface, default port
  auto h = Open(tmp_.file("host"), std::move(ho), addr_, /*lan=*/true);
  auto v = Open(tmp_.file("viewer"), Opts(), addr_);
  h->Start();
  v->Start();
  ASSERT_TRUE(Eventually([&] { return Online(h) && Online(v); }));
  EXPECT_EQ(h->Status().LANError, "");

  auto sess = v->Connect(base::Context::Background(), "127.0.0.1");
  ASSERT_TRUE(sess.ok()) << sess.error().Message();
  auto vs = v->Status();
  ASSERT_EQ(vs.Sessions.size(), 1u);
  EXPECT_FALSE(vs.Sessions[0].Incoming);
  // The target is kept as typed, without the default port added.
  EXPECT_EQ(vs.Settings.Recent[0].Target, "127.0.0.1");

  // Waiting for the host's user: a request, no session yet.
  ASSERT_TRUE(Eventually([&] { return h->Status().Requests.size() == 1; }));
  EXPECT_TRUE(h->Status().Sessions.empty());
  ASSERT_FALSE(h->Decide(h->Status().Requests[0].ID, true, true));
  ASSERT_TRUE(Eventually([&] { return h->Status().Sessions.size() == 1; }));
  auto st = h->Status();
  EXPECT_TRUE(st.Requests.empty());
  EXPECT_TRUE(st.Sessions[0].Incoming);
  EXPECT_TRUE(st.Sessions[0].Control);
  {
    // host.configs belongs to the session thread as well, so it is read under its lock. One entry
    // shows that the connect led to a single host session.
    std::lock_guard<std::mutex> lk(host.mu);
    ASSERT_EQ(host.configs.size(), 1u);
    EXPECT_TRUE(host.configs[0].Input);
  }
  v->Disconnect((*sess)->ID);
  ASSERT_TRUE(Eventually([&] { return h->Status().Sessions.empty(); }));
  ASSERT_TRUE(Eventually([&] { return v->Status().Sessions.empty(); }));
}

}  // namespace

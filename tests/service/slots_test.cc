// Callers that never authenticate, against the service's own host session through a real
// signaling server: several keys from two addresses take every session slot of the host and
// keep them by offering again and again. They may hold a slot no longer than the time a viewer
// has to authenticate, and they may not make the host busy for everyone else.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "../rtc/glib_lsan.h"
#include "base/fs.h"
#include "base/json.h"
#include "direct/direct.h"
#include "identity/identity.h"
#include "proto/proto.h"
#include "server/server.h"
#include "service/service.h"
#include "signal/client.h"
#include "signal/session.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

// How long a viewer has to authenticate, for this test's host.
constexpr std::chrono::milliseconds kDeadline = 3s;
// How often the callers offer again (each offer used to restart the clock).
constexpr auto kReoffer = 1s;

template <class F>
bool Eventually(F cond, base::Clock::duration limit = 20s) {
  const auto until = base::Clock::now() + limit;
  while (base::Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A browser's offer: video to receive and data channels.
std::string OfferSignal() {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/rtc/testdata/chromium_offer.sdp");
  std::stringstream ss;
  ss << in.rdbuf();
  auto js = proto::Encode(proto::RTC{"offer", ss.str(), ""});
  EXPECT_TRUE(js.ok());
  return js.ok() ? *js : "";
}

// Gives the loopback interface one more IPv4 address. A connection to an address of the
// machine's own comes from that same address, so a client that dials it is a caller from
// there, as far as the server can tell. (Every 127.x address is dialled from 127.0.0.1.)
bool AddLoopbackAddress(int n, const std::string& ip, std::string* why) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo:%d", n);
  auto* a = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
  bool ok = ioctl(s, SIOCSIFADDR, &ifr) == 0;
  // Alone in its network: an address that shares one with another is a secondary one, and
  // connections to it come from the primary.
  inet_pton(AF_INET, "255.255.255.255", &a->sin_addr);
  ok = ok && ioctl(s, SIOCSIFNETMASK, &ifr) == 0;
  if (!ok) *why = "adding " + ip + ": " + std::strerror(errno);
  close(s);
  return ok;
}

base::Result<sig::ClientPtr> SignIn(const std::string& url) {
  auto id = identity::Identity::Ephemeral();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  auto c = sig::DialApp(ctx, url, *id, "linux-x86_64", "1.0.0");
  cancel();
  return c;
}

// One signed-in key that keeps `want` sessions with the host without ever authenticating: it
// offers on each session at once and again every kReoffer, and asks again for a session as
// soon as one ends or a request was refused.
class Caller {
 public:
  Caller(sig::ClientPtr client, std::string target, std::string offer, size_t want)
      : client_(std::move(client)),
        target_(std::move(target)),
        offer_(std::move(offer)),
        want_(want) {}
  ~Caller() { Stop(); }

  void Start() {
    asker_ = std::thread([this] { Ask(); });
    watcher_ = std::thread([this] { Watch(); });
  }
  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (!stopAt_) stopAt_ = base::Clock::now();
    }
    stop_ = true;
    if (asker_.joinable()) asker_.join();
    // Once nothing is asked for any more: what it holds is closed.
    stopWatch_ = true;
    if (watcher_.joinable()) watcher_.join();
  }
  size_t Live() const { return live_; }
  bool SignedIn() const { return !client_->Done().IsSet(); }
  // The longest any of its sessions stood, open ones counted up to now.
  base::Clock::duration Longest() {
    std::lock_guard lk(mu_);
    auto longest = longest_;
    for (const auto& h : held_) longest = std::max(longest, base::Clock::now() - h.since);
    return longest;
  }
  std::map<std::string, int> Refusals() {
    std::lock_guard lk(mu_);
    return refusals_;
  }
  int Sessions() {
    std::lock_guard lk(mu_);
    return sessions_;
  }

 private:
  struct Held {
    sig::SessionPtr s;
    base::Clock::time_point since, offered;
  };

  // Asks for sessions while it has fewer than it wants.
  void Ask() {
    while (!stop_) {
      if (live_ >= want_) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
      auto s = client_->Connect(ctx, target_);
      cancel();
      if (!s.ok()) {
        {
          std::lock_guard lk(mu_);
          const std::string code = sig::CodeOf(s.error());
          ++refusals_[code.empty() ? s.error().Message() : code];
        }
        std::this_thread::sleep_for(300ms);
        continue;
      }
      (*s)->SendRaw(offer_);
      std::lock_guard lk(mu_);
      held_.push_back(Held{*s, base::Clock::now(), base::Clock::now()});
      ++sessions_;
      live_ = held_.size();
    }
  }

  // Notes when a session ends, and offers again on the others.
  void Watch() {
    while (!stopWatch_) {
      std::vector<sig::SessionPtr> offer;
      {
        std::lock_guard lk(mu_);
        const auto now = base::Clock::now();
        for (auto it = held_.begin(); it != held_.end();) {
          while (it->s->Signals().TryPop()) {
          }
          if (it->s->Done().IsSet()) {
            longest_ = std::max(longest_, now - it->since);
            it = held_.erase(it);
            continue;
          }
          if (now - it->offered >= kReoffer) {
            offer.push_back(it->s);
            it->offered = now;
          }
          ++it;
        }
        live_ = held_.size();
      }
      for (auto& s : offer) s->SendRaw(offer_);
      std::this_thread::sleep_for(20ms);
    }
    std::vector<Held> held;
    {
      std::lock_guard lk(mu_);
      held.swap(held_);
      // Counted up to the stop, not to the end of a request still under way then.
      for (const auto& h : held) longest_ = std::max(longest_, *stopAt_ - h.since);
      live_ = 0;
    }
    for (auto& h : held) h.s->Close();
  }

  const sig::ClientPtr client_;
  const std::string target_;
  const std::string offer_;
  const size_t want_;
  std::atomic<bool> stop_{false}, stopWatch_{false};
  std::atomic<size_t> live_{0};
  std::mutex mu_;
  std::vector<Held> held_;
  std::optional<base::Clock::time_point> stopAt_;
  base::Clock::duration longest_{0};
  std::map<std::string, int> refusals_;
  int sessions_ = 0;
  std::thread asker_, watcher_;
};

std::string Describe(const std::map<std::string, int>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += k + "=" + std::to_string(v) + " ";
  return out;
}

long long Ms(base::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class SlotsTest : public ::testing::Test {
 protected:
  // The server, and the host signed in to it with `deadline` as the time a viewer has to
  // authenticate.
  void StartHost(std::chrono::milliseconds deadline) {
    // Callers from several addresses of the loopback of a network of the test's own, where the
    // server may listen on every interface.
    std::string why;
    ASSERT_TRUE(testutil::EnterPrivateNetwork(&why)) << "no private network: " << why;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(AddLoopbackAddress(i + 1, Addr(i), &why)) << why;
    server::Config cfg;
    cfg.listen = "0.0.0.0:0";
    cfg.logger = std::make_shared<base::Logger>(nullptr);
    auto srv = server::Server::Start(cfg);
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    srv_ = std::move(*srv);
    port_ = std::to_string(srv_->Port());

    const std::string dir = tmp_.file("host");
    std::filesystem::create_directories(dir);
    ASSERT_FALSE(base::WriteFileAtomic(dir + "/settings.json",
                                       R"({"server":"127.0.0.1:)" + port_ + R"(","lan":false})"));
    service::Options o;
    o.Logger = std::make_shared<base::Logger>(nullptr);
    o.VerifierIterations = 1000;
    o.DefaultServers = std::vector<std::string>{};
    o.HostLocalAddresses = {"127.0.0.1"};
    o.AuthDeadline = deadline;
    auto h = service::Service::Open(dir, std::move(o));
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = *h;
    host_->SetApp("linux-x86_64", "1.0.0");
    host_->Start();
    ASSERT_TRUE(Eventually([&] { return host_->Status().ServerState == "online"; }));
    hostID_ = host_->Status().ID;
  }
  void TearDown() override {
    for (auto& c : callers_) c->Stop();
    callers_.clear();
    if (host_) host_->Close();
    if (srv_) srv_->Close();
  }
  // Four keys from two addresses, each after as many sessions as the server lets one caller
  // have with one device: together, every slot the device has. Returns once each has one.
  void Attack() {
    for (int i : {0, 0, 1, 1}) Add(Addr(i), 2);
    for (auto& c : callers_) c->Start();
    ASSERT_TRUE(Eventually([&] {
      size_t live = 0;
      for (auto& c : callers_) live += c->Live() > 0;
      return live == callers_.size();
    })) << "the callers did not get their sessions";
  }
  // Caller address i.
  static std::string Addr(int i) { return "10.93.0." + std::to_string(i + 1); }
  std::string URL(const std::string& ip) const { return "ws://" + ip + ":" + port_ + "/ws"; }
  Caller& Add(const std::string& ip, size_t want) {
    auto c = SignIn(URL(ip));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    callers_.push_back(std::make_unique<Caller>(*c, hostID_, offer_, want));
    return *callers_.back();
  }

  testutil::TempDir tmp_;
  std::unique_ptr<server::Server> srv_;
  std::string port_;
  std::shared_ptr<service::Service> host_;
  std::string hostID_;
  const std::string offer_ = OfferSignal();
  std::vector<std::unique_ptr<Caller>> callers_;
};

// With time enough to authenticate that no deadline comes into it, someone else is let in
// while they are at it.
TEST_F(SlotsTest, CallersThatNeverAuthenticateDoNotKeepOthersOut) {
  ASSERT_NO_FATAL_FAILURE(StartHost(60s));
  ASSERT_NO_FATAL_FAILURE(Attack());

  // From an address of its own: answered, not turned away as busy.
  auto honest = SignIn(URL(Addr(2)));
  ASSERT_TRUE(honest.ok()) << honest.error().Message();
  std::map<std::string, int> refused;
  sig::SessionPtr hs;
  for (int i = 0; i < 10 && !hs; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto s = (*honest)->Connect(ctx, hostID_);
    cancel();
    if (s.ok()) {
      hs = *s;
      break;
    }
    ++refused[s.error().Message()];
    std::this_thread::sleep_for(1s);  // within the server's rate of requests for one key
  }
  ASSERT_TRUE(hs) << "another caller was kept out: " << Describe(refused);
  ASSERT_FALSE(hs->SendRaw(offer_));
  bool answered = false;
  while (!answered) {
    auto got = hs->Signals().Pop(base::Context::Background(), base::After(20s));
    ASSERT_TRUE(got) << "the host did not answer the other caller";
    auto r = proto::DecodeRTC(*got);
    answered = r.ok() && r->Kind == "answer";
  }
  hs->Close();
  for (auto& c : callers_) EXPECT_TRUE(c->SignedIn());
  // Nobody was asked about them, and none of them counts as a session of this device.
  auto st = host_->Status();
  EXPECT_TRUE(st.Requests.empty());
  EXPECT_TRUE(st.Sessions.empty());
}

// The same attack for a few deadlines: no session of theirs outlives its deadline by much,
// however often they offer again.
TEST_F(SlotsTest, CallersThatNeverAuthenticateDoNotKeepTheirSlots) {
  ASSERT_NO_FATAL_FAILURE(StartHost(kDeadline));
  const auto from = base::Clock::now();
  ASSERT_NO_FATAL_FAILURE(Attack());
  std::this_thread::sleep_for(4 * kDeadline - (base::Clock::now() - from));
  for (auto& c : callers_) {
    EXPECT_TRUE(c->SignedIn());
    c->Stop();
    EXPECT_LT(c->Longest(), 2 * kDeadline)
        << "a session stood " << Ms(c->Longest()) << " ms without authenticating (" << c->Sessions()
        << " sessions; refused: " << Describe(c->Refusals()) << ")";
  }
  EXPECT_TRUE(host_->Status().Requests.empty());
}

// One caller with one session that offers again and again: its session ends at the deadline,
// counted from the start of the session.
TEST_F(SlotsTest, OfferingAgainDoesNotExtendTheTimeToAuthenticate) {
  ASSERT_NO_FATAL_FAILURE(StartHost(kDeadline));
  Caller& c = Add(Addr(1), 1);
  c.Start();
  ASSERT_TRUE(Eventually([&] { return c.Live() == 1; }));
  ASSERT_TRUE(Eventually([&] { return c.Sessions() >= 2; }, 6 * kDeadline))
      << "the first session stood " << Ms(c.Longest()) << " ms";
  c.Stop();
  EXPECT_LT(c.Longest(), 2 * kDeadline);
  EXPECT_TRUE(host_->Status().Requests.empty());
}

// The bookkeeping behind the share: distinct callers fill it, one caller has one place, and a
// session that was authorised, not accepted or ended gives its place back.
TEST(UnauthenticatedShare, CallersFillItAndOneCallerHoldsOnePlace) {
  testutil::TempDir tmp;
  std::filesystem::create_directories(tmp.file("svc"));
  service::Options o;
  o.Logger = std::make_shared<base::Logger>(nullptr);
  o.VerifierIterations = 1000;
  o.DefaultServers = std::vector<std::string>{};
  auto svc = service::Service::Open(tmp.file("svc"), std::move(o));
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  auto& h = **svc;

  EXPECT_TRUE(h.admit("a1", "100000000"));
  EXPECT_FALSE(h.admit("a2", "100000000")) << "one caller took two places";
  h.leaveShare("a1");
  EXPECT_TRUE(h.admit("a2", "100000000"));
  for (size_t i = 1; i < service::kUnauthenticatedShare; ++i)
    EXPECT_TRUE(h.admit("s" + std::to_string(i), "20000000" + std::to_string(i))) << i;
  EXPECT_FALSE(h.admit("late", "300000000")) << "the share is full";
  h.leaveShare("s1");
  EXPECT_TRUE(h.admit("late", "300000000"));
  EXPECT_FALSE(h.admit("later", "400000000"));
  h.leaveShare("unknown");
  EXPECT_FALSE(h.admit("later", "400000000"));
  h.Close();
}

// On the local network too: while one session from an address waits to authenticate, a
// second from there is closed before it is served; once the first has gone, it gets in.
TEST(UnauthenticatedShare, OneLANCallerHoldsOnePlace) {
  std::string why;
  ASSERT_TRUE(testutil::EnterPrivateNetwork(&why)) << "no private network: " << why;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);  // nobody else is on this network to take it meanwhile
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  testutil::TempDir tmp;
  const std::string dir = tmp.file("host");
  std::filesystem::create_directories(dir);
  ASSERT_FALSE(base::WriteFileAtomic(dir + "/settings.json", R"({"server":"","lan":true})"));
  service::Options o;
  o.Logger = std::make_shared<base::Logger>(nullptr);
  o.VerifierIterations = 1000;
  o.DefaultServers = std::vector<std::string>{};
  o.LANAddr = addr;
  base::Queue<std::string> served{16};
  o.Serve = [&](const base::Context& ctx, std::shared_ptr<sig::Session> s,
                const service::HostConfig&) -> base::Error {
    served.TryPush(s->ID);
    const base::Waitable* w[] = {&s->Done(), &ctx.Done()};
    base::WaitAny(w);
    s->Close();
    return {};
  };
  auto h = service::Service::Open(dir, std::move(o));
  ASSERT_TRUE(h.ok()) << h.error().Message();
  (*h)->Start();

  auto id = identity::Identity::Ephemeral();
  auto dial = [&]() -> base::Result<sig::SessionPtr> {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto s = direct::Dial(ctx, addr, *id);
    cancel();
    return s;
  };
  sig::SessionPtr first;
  ASSERT_TRUE(Eventually([&] {
    auto s = dial();
    if (s.ok()) first = *s;
    return s.ok();
  })) << "the LAN listener did not come up";
  auto got = served.Pop(base::Context::Background(), base::After(20s));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, first->ID);

  auto second = dial();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE((*second)->Done().Wait(base::After(20s))) << "the second session was kept";
  EXPECT_FALSE(served.TryPop()) << "the second session was served";
  EXPECT_FALSE(first->Done().IsSet());

  first->Close();
  bool in = false;
  for (int i = 0; i < 20 && !in; ++i) {
    auto again = dial();
    if (!again.ok()) continue;
    auto next = served.Pop(base::Context::Background(), base::After(1s));
    in = next && *next == (*again)->ID;
    (*again)->Close();
  }
  EXPECT_TRUE(in) << "the place was not given back";
  (*h)->Close();
}

}  // namespace

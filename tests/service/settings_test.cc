// Settings, status and change notification of the service, and the update offer rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "auth/verifier.h"
#include "base/fs.h"
#include "base/json.h"
#include "identity/identity.h"
#include "identity/known_hosts.h"
#include "service/service.h"
#include "signal/session.h"
#include "testutil.h"

namespace {

using service::Service;

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Each test has its own temporary directory, and each Open in a test uses that same directory.
// Opening a second time therefore stands for a restart: the new service knows only what the first
// one saved.
class ServiceTest : public ::testing::Test {
 protected:
  // Replaces what would depend on the build or the machine, such as the release key and the
  // desktop, so that the tests can compare whole states. A test changes single fields before
  // passing the options to Open.
  service::Options Opts() {
    service::Options o;
    o.Logger = std::make_shared<base::Logger>(nullptr);
    // A low count keeps setting and checking passwords fast in tests.
    o.VerifierIterations = 1000;
    o.DefaultServers = std::vector<std::string>{};
    o.HasReleaseKey = [] { return true; };
    o.Desktop = [] { return service::DesktopInfo{"X11", ""}; };
    return o;
  }
  std::shared_ptr<Service> Open(service::Options o) {
    auto s = Service::Open(dir.path(), std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return *s;
  }
  std::shared_ptr<Service> Open() { return Open(Opts()); }

  testutil::TempDir dir;
};

// Returns the keys in the order the object holds them. The lists compared with it are not
// alphabetical ("rev" stands before "id"), so they also check that the encoder's order survives
// parsing.
std::vector<std::string> Keys(const base::Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

TEST_F(ServiceTest, FreshDirectoryStatus) {
  auto s = Open();
  auto st = s->Status();
  // Opening alone must not write the settings file; it appears with the first successful change.
  EXPECT_FALSE(std::filesystem::exists(dir.file("settings.json")));
  EXPECT_EQ(st.Settings, service::Settings{});
  auto j = *base::ParseJson(service::EncodeStatus(st));
  // The whole list is compared, so a key that is added, dropped or moved fails here. Keys that
  // depend on state, such as desktop_error, are absent from a fresh status.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{
                         "rev", "id", "id_formatted", "key_fingerprint", "server", "server_state",
                         "one_time", "has_password", "lan_addrs", "host_supported", "platform",
                         "desktop", "screen_permission", "control_permission", "default_servers", "update",
                         "settings", "sessions", "requests", "notices", "history"}));
  EXPECT_TRUE(j["history"].is_array() && j["history"].empty());
  // Every announced change counts: a later state has a higher number.
  ASSERT_FALSE(s->UpdateSettings([](service::Settings& x) { x.Audio = !x.Audio; }));
  EXPECT_GT(s->Status().Revision, st.Revision);
  EXPECT_EQ(j["id"], "");
  // The identity already exists in a fresh directory, while the id above is still empty.
  EXPECT_EQ(j["key_fingerprint"], identity::KeyFingerprint(s->Ident()->PublicKeyBytes()));
  EXPECT_EQ(j["server_state"], "off");
  EXPECT_EQ(j["platform"], "linux");
  EXPECT_EQ(j["desktop"], "X11");
  EXPECT_EQ(j["one_time"].get<std::string>().size(), 8u);
  // Empty lists must be encoded as [], not as null or a missing key, so a reader can loop over
  // them without a check.
  for (const char* k : {"lan_addrs", "sessions", "requests", "notices", "default_servers"}) {
    EXPECT_TRUE(j[k].is_array()) << k;
    EXPECT_TRUE(j[k].empty()) << k;
  }
  EXPECT_EQ(Keys(j["update"]),
            (std::vector<std::string>{"enabled", "current", "available", "state"}));
  EXPECT_FALSE(j["update"]["enabled"]);  // no installer yet
  // There is no "recent" key here: it is left out while the list is empty.
  EXPECT_EQ(Keys(j["settings"]),
            (std::vector<std::string>{"server", "allow_requests", "allow_control", "one_time",
                                      "lan", "auto_update", "clipboard", "files", "audio",
                                      "curtain"}));
}

// A desktop nothing here can capture says so instead of streaming black.
TEST_F(ServiceTest, UnsupportedDesktopIsNamedInTheStatus) {
  auto o = Opts();
  // The first field is the desktop's name and the second the reason it cannot be used. With an
  // empty name the desktop key disappears, desktop_error takes the reason and host_supported turns
  // false.
  o.Desktop = [] { return service::DesktopInfo{"", "no backend for this desktop"}; };
  auto j = *base::ParseJson(service::EncodeStatus(Open(std::move(o))->Status()));
  EXPECT_FALSE(j.contains("desktop"));
  EXPECT_EQ(j["desktop_error"], "no backend for this desktop");
  EXPECT_EQ(j["host_supported"], false);
}

// Each want function edits a default Settings, so a row names only the fields the file should
// change and the comparison covers the rest.
TEST_F(ServiceTest, SettingsFileIsReadOverDefaults) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(service::Settings&)> want;
  };
  // Builds ten entries, h0 to h9, two more than the service keeps.
  std::string tenRecent = "{\"recent\":[";
  for (int i = 0; i < 10; ++i) {
    tenRecent += std::string(i ? "," : "") + "{\"target\":\"h" + std::to_string(i) +
                 "\",\"label\":\"h\",\"at\":\"2026-01-01T00:00:00Z\"}";
  }
  tenRecent += "]}";
  // Text that does not parse gives plain defaults, even for the part before the damage: "lan":
  // false in the cut-off row has no effect. In a valid object each field stands alone, so of the
  // four wrong-type candidates only files, a real boolean, is taken.
  std::vector<Case> cases = {
      {"only lan", R"({"lan": false})", [](service::Settings& s) { s.LAN = false; }},
      {"invalid json", R"({"lan": false,)", [](service::Settings&) {}},
      {"not an object", R"([1,2])", [](service::Settings&) {}},
      {"wrong types skipped", R"({"allow_control":"no","server":5,"files":false,"clipboard":null})",
       [](service::Settings& s) { s.Files = false; }},
      {"sound off", R"({"audio":false})", [](service::Settings& s) { s.Audio = false; }},
      {"curtain allowed", R"({"curtain":true})", [](service::Settings& s) { s.Curtain = true; }},
      {"server kept as is", R"({"server":"example.org"})",
       [](service::Settings& s) { s.Server = "example.org"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFileAtomic(dir.file("settings.json"), c.text));
    auto s = Open();
    service::Settings want;
    c.want(want);
    EXPECT_EQ(s->Status().Settings, want);
  }
  // The cut keeps the front of the list, so h0 stays first and the last two entries are dropped.
  ASSERT_FALSE(base::WriteFileAtomic(dir.file("settings.json"), tenRecent));
  auto s = Open();
  auto recent = s->Status().Settings.Recent;
  ASSERT_EQ(recent.size(), 8u);
  EXPECT_EQ(recent[0].Target, "h0");
}

TEST_F(ServiceTest, SaveWritesIndentedFileAndReplacesDamagedOne) {
  // A damaged file must not block saving: the service opens with defaults and the next change
  // replaces the whole file.
  ASSERT_FALSE(base::WriteFileAtomic(dir.file("settings.json"), "{broken"));
  auto s = Open();
  ASSERT_FALSE(s->UpdateSettings([](service::Settings& st) {
    st.Clipboard = false;
    st.Server = "  127.0.0.1:9  ";
  }));
  // Compared byte for byte: key order, two-space indent, no newline at the end, and no "recent"
  // key while that list is empty.
  EXPECT_EQ(ReadAll(dir.file("settings.json")),
            "{\n  \"server\": \"127.0.0.1:9\",\n  \"allow_requests\": true,\n"
            "  \"allow_control\": true,\n  \"one_time\": true,\n  \"lan\": true,\n"
            "  \"auto_update\": true,\n  \"clipboard\": false,\n  \"files\": true,\n"
            "  \"audio\": true,\n  \"curtain\": false\n}");
  struct stat sb {};
  ASSERT_EQ(stat(dir.file("settings.json").c_str(), &sb), 0);
  // Only the owner may read or write the file. The mask drops the file type bits from st_mode.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The temporary name must not be left behind once the save is done.
  EXPECT_FALSE(std::filesystem::exists(dir.file("settings.json.tmp")));
  s->Close();
  auto again = Open();
  EXPECT_EQ(again->Status().Settings.Server, "127.0.0.1:9");
  EXPECT_FALSE(again->Status().Settings.Clipboard);
}

TEST_F(ServiceTest, UpdateSettingsIsAllOrNothing) {
  auto s = Open();
  auto [q, unsub] = s->Subscribe();
  struct Case {
    std::string server;
    std::string err;
  };
  std::vector<Case> cases = {
      {"ftp://host", "unsupported scheme \"ftp\""},
      {"ws://", "invalid server address \"ws://\""},
      {"host:port", "invalid server address \"host:port\""},
  };
  for (const auto& c : cases) {
    // The function also changes two fields that are valid by themselves. The bad server must
    // discard those as well, so the status still equals the defaults.
    auto err = s->UpdateSettings([&](service::Settings& st) {
      st.AllowControl = false;
      st.Files = false;
      st.Server = c.server;
    });
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(s->Status().Settings, service::Settings{});
  }
  // Checked after all three failures: a refused change neither signals subscribers nor creates the
  // file.
  EXPECT_EQ(q->Size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("settings.json")));
  unsub();
}

TEST_F(ServiceTest, OneTimeSettingSwitchesTheVerifier) {
  auto s = Open();
  ASSERT_FALSE(s->UpdateSettings([](service::Settings& st) { st.OneTime = false; }));
  // An empty string means there is no one-time password. The status then leaves the key out
  // instead of sending it empty.
  EXPECT_EQ(s->Verifier()->OneTime(), "");
  auto j = *base::ParseJson(service::EncodeStatus(s->Status()));
  EXPECT_FALSE(j.contains("one_time"));
  // The first service is closed and released before the next one opens, so the setting can only
  // come from the file. It must reach the verifier during Open, without another update.
  s->Close();
  s.reset();
  auto reopened = Open();
  EXPECT_EQ(reopened->Verifier()->OneTime(), "");
  // Switching the setting back on yields a new eight-character password at once, with no separate
  // call to NewOneTime.
  ASSERT_FALSE(reopened->UpdateSettings([](service::Settings& st) { st.OneTime = true; }));
  EXPECT_EQ(reopened->Status().OneTime.size(), 8u);
}

TEST_F(ServiceTest, SubscribersGetOneSignalForManyChanges) {
  auto s = Open();
  auto [a, unsubA] = s->Subscribe();
  auto [b, unsubB] = s->Subscribe();
  ASSERT_FALSE(s->NewOneTime());
  ASSERT_FALSE(s->UpdateSettings([](service::Settings& st) { st.Files = false; }));
  // Two changes leave one token in each queue. A token says only that something changed, so a
  // subscriber has to read Status to learn what.
  EXPECT_EQ(a->Size(), 1u);
  EXPECT_EQ(b->Size(), 1u);
  unsubB();
  // Both queues are drained so the sizes below count only what comes after b has unsubscribed.
  // Unsubscribing does not empty a queue, and b still holds its old token.
  a->TryPop();
  b->TryPop();
  ASSERT_FALSE(s->SetPassword("correct horse"));
  EXPECT_TRUE(s->Status().HasPassword);
  EXPECT_EQ(a->Size(), 1u);
  EXPECT_EQ(b->Size(), 0u);
  a->TryPop();
  EXPECT_TRUE(s->SetPassword("short"));  // verifier error: no signal
  EXPECT_EQ(a->Size(), 0u);
  unsubA();
}

TEST_F(ServiceTest, ApprovalFlowAndStatusOrder) {
  // Shared and atomic because the service reads the clock from the approve threads while this
  // thread moves it.
  auto clock = std::make_shared<std::atomic<int64_t>>(0);
  auto o = Opts();
  auto base = std::chrono::system_clock::now();
  o.Now = [clock, base] { return base + std::chrono::seconds(clock->load()); };
  auto s = Open(std::move(o));
  auto [q, unsub] = s->Subscribe();

  struct Case {
    const char* name;
    bool allow, control;
  };
  // Raise three requests at different times, answer them out of order.
  std::vector<std::thread> threads;
  // All three slots exist before the threads start and each thread writes its own, so no lock is
  // needed. They are read only after the joins.
  std::vector<std::pair<bool, bool>> got(3);
  auto ctx = base::Context::Background();
  for (int i = 0; i < 3; ++i) {
    // The clock reads 10, 7 and 4 seconds for requests 0, 1 and 2. Each expires two minutes after
    // it was raised, so request 2 expires first.
    clock->store(10 - i * 3);  // later requests expire earlier
    // The index is captured by value because the loop goes on changing it. The wait after this
    // statement keeps the clock still until the request is listed, or it could get the next
    // request's time.
    threads.emplace_back([&, i] {
      auto r = s->approve(ctx, "12345678" + std::to_string(i));
      ASSERT_TRUE(r.ok());
      got[i] = *r;
    });
    while (s->Status().Requests.size() != static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  EXPECT_TRUE(s->busy());
  auto reqs = s->Status().Requests;
  ASSERT_EQ(reqs.size(), 3u);
  // The list is sorted by expiry, soonest first, so reqs[0] is the request raised last. The peer
  // ID is shown in groups of three digits.
  EXPECT_EQ(reqs[0].Peer, "123 456 782");
  EXPECT_EQ(reqs[2].Peer, "123 456 780");
  EXPECT_EQ(reqs[0].Expires, base + std::chrono::seconds(4) + std::chrono::minutes(2));
  EXPECT_EQ(reqs[0].ID.size(), 16u);
  // The first flag accepts the request and the second grants control; the waiting approve call
  // returns both as a pair.
  ASSERT_FALSE(s->Decide(reqs[0].ID, true, true));
  // The answered request is gone from the state the answer's reply carries, before its waiter
  // has woken: a reply still showing it would put the dialog back up until the next push.
  EXPECT_EQ(s->Status().Requests.size(), 2u);
  // Two requests are still open, so the service stays busy until the last one is answered.
  EXPECT_TRUE(s->busy());
  // A second answer finds the request answered: the first counts.
  EXPECT_EQ(s->Decide(reqs[0].ID, false, false).Message(), "request no longer pending");
  ASSERT_FALSE(s->Decide(reqs[1].ID, true, false));
  ASSERT_FALSE(s->Decide(reqs[2].ID, false, false));
  for (auto& t : threads) t.join();
  // The two arrays run in opposite directions: got follows the order of raising and reqs the order
  // of expiry, so the answer to reqs[0] lands in got[2].
  EXPECT_EQ(got[2], std::make_pair(true, true));
  EXPECT_EQ(got[1], std::make_pair(true, false));
  EXPECT_EQ(got[0], std::make_pair(false, false));
  EXPECT_EQ(s->Decide(reqs[0].ID, true, true).Message(), "request no longer pending");
  EXPECT_TRUE(s->Status().Requests.empty());
  EXPECT_FALSE(s->busy());

  // Unanswered: the context's limit ends the request.
  auto [short_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(50));
  // Called on the test's own thread, so it blocks until the 50 ms are over. Running out of time is
  // an error, not a decision to decline, and the request must leave the status all the same.
  auto r = s->approve(short_ctx, "123456789");
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(s->Status().Requests.empty());
  cancel();
  unsub();
}

TEST_F(ServiceTest, RecentListKeepsEightNewestFirst) {
  auto s = Open();
  for (int i = 1; i <= 9; ++i) s->remember("host" + std::to_string(i));
  // For a device ID the blanks and the dash are removed from the target, and the label is
  // regrouped as 123 456 789. Two spellings of one ID thus give one entry.
  s->remember(" 123-456 789 ");
  // Nine hosts leave host9 to host2, and the device ID then pushes out host2. host5 moves from the
  // middle to the front, which gives host5, the ID, host9, host8, host7, host6, host4, host3.
  s->remember("host5");
  auto recent = s->Status().Settings.Recent;
  ASSERT_EQ(recent.size(), 8u);
  EXPECT_EQ(recent[0].Target, "host5");
  EXPECT_EQ(recent[1].Target, "123456789");
  EXPECT_EQ(recent[1].Label, "123 456 789");
  EXPECT_EQ(recent[2].Target, "host9");
  EXPECT_EQ(recent[7].Target, "host3");  // host1, host2 dropped; host5 moved, not duplicated
  // The status names the key remembered for a recent host; forgetting the host forgets it.
  const std::string key = s->Ident()->PublicKey();
  // One call stores the same key under two names, so the lines below can forget one name and check
  // that the other keeps its key.
  ASSERT_FALSE(s->KnownHosts()->Remember({"123456789", "host9"}, key, false));
  auto j = *base::ParseJson(service::EncodeStatus(s->Status()));
  EXPECT_EQ(j["settings"]["recent"][1]["key_fingerprint"],
            identity::KeyFingerprint(s->Ident()->PublicKeyBytes()));
  // No key was remembered for host5, so its entry has no fingerprint field at all.
  EXPECT_FALSE(j["settings"]["recent"][0].contains("key_fingerprint"));
  // The fingerprint is added only when the status is encoded. The saved settings must not carry a
  // copy, which could go stale when the known key changes.
  EXPECT_EQ(service::EncodeSettings(s->Status().Settings).find("key_fingerprint"),
            std::string::npos);
  auto [q, unsub] = s->Subscribe();
  s->ForgetRecent("host9");
  // Forgetting a host is one change for subscribers, although it touches both the recent list and
  // the known hosts.
  EXPECT_EQ(q->Size(), 1u);
  EXPECT_FALSE(s->KnownHosts()->Find("host9"));
  s->Close();
  auto again = Open();
  recent = again->Status().Settings.Recent;
  ASSERT_EQ(recent.size(), 7u);
  EXPECT_EQ(recent[1].Label, "123 456 789");
  // host8 has moved up into the place of host9, also after a reopen.
  EXPECT_EQ(recent[2].Target, "host8");
  // The key stored under the device ID survives, though it was remembered in the same call as the
  // one for host9.
  EXPECT_EQ(again->KnownHosts()->Find("123456789")->Key, key);
  EXPECT_FALSE(again->KnownHosts()->Find("host9"));
  unsub();
}

// ---- update offers ----

class UpdateTest : public ServiceTest {
 protected:
  // Builds a service whose download and install steps are fakes. Download blocks until release is
  // set, which lets a test hold the "downloading" state as long as it needs.
  void SetUp() override {
    auto o = Opts();
    // While the device is busy, a finished package waits and is checked again at this interval. It
    // is short so the tests do not wait long.
    o.BusyRecheck = std::chrono::milliseconds(10);
    o.Download = [this](const base::Context&, const std::string& server, const proto::Update& u,
                        const std::string&) -> base::Result<std::string> {
      ++downloads;
      lastServer = server;
      release.Wait();
      // A size of zero stands for a failed download, which lets a test choose the outcome through
      // the offer alone.
      if (u.Size == 0) return base::Error::New("update: unreasonable size 0");
      return dir.file("pkg-" + u.Version);
    };
    svc = Open(std::move(o));
    svc->SetApp("linux-x86_64", "1.2.0");
    // The path is recorded before the result is returned, so failed attempts are in the list too.
    // The lock is needed because the installer can run on a service thread while a test reads or
    // changes these fields.
    svc->SetInstaller([this](const std::string& path, const proto::Update&) {
      std::lock_guard<std::mutex> lk(mu);
      installed.push_back(path);
      return installErr;
    });
  }
  void TearDown() override {
    // Must come before Close. The fake download ignores its context, so setting release is the
    // only way to end one that is still waiting.
    release.Set();
    svc->Close();
  }
  void SetInstallErr(base::Error e) {
    std::lock_guard<std::mutex> lk(mu);
    installErr = std::move(e);
  }
  // The values are placeholders, as the fake download reads only the version and the size. Pass
  // size 0 for an offer whose download fails.
  proto::Update Offer(std::string v, int64_t size = 10) {
    proto::Update u;
    u.Version = std::move(v);
    u.URL = "/updates/pkg";
    u.Size = size;
    u.SHA256 = std::string(64, 'a');
    u.Notes = "notes";
    return u;
  }
  std::string State() { return svc->Status().Update.State; }
  // Polls for up to 2000 rounds of 5 ms, about ten seconds of sleeping. Wait only for states that
  // last: "downloading" is held by release, "ready" by a pending request, and "installing" remains
  // after the fake installer succeeds. A state that passes quickly could be missed between two
  // polls.
  void WaitState(const std::string& want) {
    for (int i = 0; i < 2000 && State() != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(State(), want);
  }

  std::shared_ptr<Service> svc;
  std::atomic<int> downloads{0};
  std::string lastServer;
  base::Event release;
  std::mutex mu;
  std::vector<std::string> installed;
  base::Error installErr;
};

TEST_F(UpdateTest, OffersNotNewerAreIgnored) {
  auto [q, unsub] = svc->Subscribe();
  // The first and third are the running version in other words, since v1.2 counts as 1.2.0, and
  // the second is older. In the last one the text in brackets does not make the version newer.
  for (const char* v : {"1.2.0", "1.1.9", "v1.2", "1.2.0 (abc, 2026-01-01)"}) {
    svc->offered(Offer(v), "ws://a/ws");
  }
  EXPECT_EQ(q->Size(), 0u);
  EXPECT_EQ(svc->Status().Update.Available, "");
  // Release first, then Close, so a download started by mistake could run through and be counted
  // before the check.
  release.Set();
  svc->Close();
  EXPECT_EQ(downloads, 0);
  unsub();
}

TEST_F(UpdateTest, RepeatedOfferDownloadsOnceAndInstallWaitsWhileBusy) {
  svc->offered(Offer("1.3.0"), "ws://a/ws");
  WaitState("downloading");
  // It names another server, so lastServer further down shows that the first offer's download was
  // kept and not started over.
  svc->offered(Offer("1.3.0"), "ws://b/ws");  // same offer again
  auto st = svc->Status().Update;
  EXPECT_TRUE(st.Enabled);
  EXPECT_EQ(st.Available, "1.3.0");
  EXPECT_EQ(st.Notes, "notes");
  EXPECT_EQ(st.Current, "1.2.0");

  // A pending request makes the device busy: the package waits in "ready".
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is copied into the lambda under a new name because C++17 does not let a lambda
  // capture a structured binding directly.
  std::thread req([&, c = ctx] { (void)svc->approve(c, "123456789"); });
  while (!svc->busy()) std::this_thread::yield();
  // Released only once the request is pending. In the other order the package could be installed
  // before the device counts as busy.
  release.Set();
  WaitState("ready");
  // Five times the 10 ms recheck interval, so the service has had several chances to install too
  // early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(State(), "ready");
  // Cancelling ends the approve call and with it the busy state, so a later recheck goes on to
  // install without any new offer.
  cancel();
  req.join();
  WaitState("installing");
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(lastServer, "ws://a/ws");
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(installed, std::vector<std::string>{dir.file("pkg-1.3.0")});
}

TEST_F(UpdateTest, ErrorsAndManualInstall) {
  EXPECT_EQ(svc->InstallUpdate().Message(), "no update available");
  // The event stays set, so no later download in this test blocks.
  release.Set();
  // Size 0 makes the download itself fail, and its message must show up unchanged in the status.
  svc->offered(Offer("2.0.0", 0), "ws://a/ws");
  WaitState("error");
  EXPECT_EQ(svc->Status().Update.Error, "update: unreasonable size 0");
  svc->offered(Offer("2.0.0", 0), "ws://a/ws");  // the same offer is not retried by itself
  // A repeated download would be started in the background, so it gets a moment to show before the
  // count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(downloads, 1);

  // An install error keeps the package; the user's retry installs it without a download,
  // at once even while busy.
  SetInstallErr(base::Error::New("swap failed"));
  svc->offered(Offer("2.1.0"), "ws://a/ws");
  WaitState("error");
  EXPECT_EQ(svc->Status().Update.Error, "swap failed");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Keeps the device busy during the retry. An automatic install would wait in "ready" here, as
  // the test before this one shows.
  std::thread req([&, c = ctx] { (void)svc->approve(c, "123456789"); });
  while (!svc->busy()) std::this_thread::yield();
  SetInstallErr({});
  ASSERT_FALSE(svc->InstallUpdate());
  WaitState("installing");
  // One download for 2.0.0 and one for 2.1.0: the retry used the package already on disk.
  EXPECT_EQ(downloads, 2);
  cancel();
  req.join();
  std::lock_guard<std::mutex> lk(mu);
  // The failed attempt and the successful one, both for the same package.
  EXPECT_EQ(installed.size(), 2u);
}

TEST_F(ServiceTest, UpdatesDisabledWithoutReleaseKey) {
  auto o = Opts();
  o.HasReleaseKey = [] { return false; };
  int downloads = 0;
  o.Download = [&](const base::Context&, const std::string&, const proto::Update&,
                   const std::string&) -> base::Result<std::string> {
    ++downloads;
    return std::string("x");
  };
  auto s = Open(std::move(o));
  s->SetApp("linux-x86_64", "1.0.0");
  // An installer is set, so the missing release key is the only reason left for updates to be off.
  s->SetInstaller([](const std::string&, const proto::Update&) { return base::Error(); });
  proto::Update u;
  u.Version = "2.0.0";
  s->offered(u, "ws://a/ws");
  // Also called directly, to check that this way in obeys the missing key as offered does.
  s->fetchAndInstall(true);
  EXPECT_EQ(downloads, 0);
  EXPECT_FALSE(s->Status().Update.Enabled);
  // The new version is still shown, although it cannot be fetched from here.
  EXPECT_EQ(s->Status().Update.Available, "2.0.0");
  s->Close();
}

// A copy the package manager installed has no installer; the status says why instead of
// leaving the update block silently off.
TEST_F(ServiceTest, UpdatesOfAPackagedCopySayWhoUpdatesIt) {
  auto s = Open();
  s->SetApp("linux-x86_64", "1.0.0");
  s->SetUpdateReason("Corvane was installed with apt; updates come from there.");
  auto j = *base::ParseJson(service::EncodeStatus(s->Status()));
  EXPECT_FALSE(j["update"]["enabled"]);
  EXPECT_EQ(j["update"]["reason"], "Corvane was installed with apt; updates come from there.");
  // An installer, when there is one, wins: no reason is shown next to working updates.
  s->SetInstaller([](const std::string&, const proto::Update&) { return base::Error(); });
  j = *base::ParseJson(service::EncodeStatus(s->Status()));
  EXPECT_TRUE(j["update"]["enabled"]);
  EXPECT_FALSE(j["update"].contains("reason"));
  s->Close();
}

}  // namespace

// What a person reads after a failed connect: a sentence for every code and socket failure,
// never the protocol's code or a resolver's text.
// The history file read back: what was written comes back equal; damaged or foreign entries
// are dropped one by one, and a file longer than the bounds is cut to them.
TEST(HistoryFile, RoundTripsAndDropsWhatItCannotRead) {
  service::HistoryEntry e;
  e.Peer = "123 456 789";
  e.KeyFingerprint = "630D CD29 66C4 3366 9112 5448";
  e.Address = "192.168.1.7:21118";
  e.Start = *base::ParseRFC3339("2026-12-14T06:18:14Z");
  e.End = *base::ParseRFC3339("2026-12-14T07:00:00Z");
  e.Control = true;
  e.Auth = "one_time";
  // The quotes in the first name check the escaping, and the size -1 checks that a negative value
  // survives the round trip.
  e.Files = {{"a \"b\".txt", 12, true}, {"c", -1, false}};
  // The second entry has no files, no address and no control, so fields that may be empty are
  // checked in both forms. The order of the entries counts as well.
  service::HistoryEntry v = e;
  v.Control = false;
  v.Files.clear();
  v.Address.clear();
  EXPECT_EQ(service::DecodeHistory(service::EncodeHistory({e, v})),
            (std::vector<service::HistoryEntry>{e, v}));

  // Each of these gives an empty history and no error: no text, a wrong top-level type, text that
  // does not parse, and a "sessions" that is not a list.
  for (const char* bad : {"", "[]", "not json", R"({"sessions": 3})"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(service::DecodeHistory(bad).empty());
  }
  // Of four entries one stays: the number is no object, the second has no peer, and "yesterday" is
  // no time. Peer 222 has no end, so its start is used. Of its files, 7 and the one without a name
  // are dropped, while f stays with size -1 because "x" is not a number.
  auto kept = service::DecodeHistory(R"({"sessions": [
      1, {"start": "2026-12-14T06:18:14Z"}, {"peer": "111", "start": "yesterday"},
      {"peer": "222", "start": "2026-12-14T06:18:14Z", "files": [7, {"size": 3},
                                                               {"name": "f", "size": "x"}]}]})");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Peer, "222");
  EXPECT_EQ(kept[0].End, kept[0].Start);
  EXPECT_EQ(kept[0].Files, (std::vector<service::FileRecord>{{"f", -1, false}}));

  // Five entries over the limit, and the first of them has five files too many, so one list
  // exercises both bounds. Encoding already cuts the sessions to kMaxHistory.
  std::vector<service::HistoryEntry> many(service::kMaxHistory + 5, v);
  many[0].Files.assign(service::kMaxHistoryFiles + 5, {"x", 1, false});
  base::Json j = *base::ParseJson(service::EncodeHistory(many));
  EXPECT_EQ(j["sessions"].size(), service::kMaxHistory);
  // A file written by hand (or another version) with more is cut on reading.
  j["sessions"].push_back(j["sessions"][1]);
  // One session over the limit again, added after encoding, so this time the cut has to come from
  // DecodeHistory.
  auto read = service::DecodeHistory(base::DumpJson(j));
  EXPECT_EQ(read.size(), service::kMaxHistory);
  EXPECT_EQ(read[0].Files.size(), service::kMaxHistoryFiles);
}

TEST(ConnectErrorText, WholeSentencesForEveryFailure) {
  struct Case {
    base::Error err;
    std::string want;
  };
  // Errors made with a signaling code are told apart by the code, as their own message never
  // appears in the sentence. Errors without one are recognised by their text, such as "Host not
  // found" or "Connection refused". An unknown code and an unknown text both end in the same
  // general sentence.
  const Case cases[] = {
      {sig::MakeError("busy", "too many sessions"), "The remote device is busy. Try again in a moment."},
      {sig::MakeError("denied", "remote side declined"), "The remote device declined the connection."},
      {sig::MakeError("offline", "device is offline"), "The remote device is offline."},
      {sig::MakeError("timeout", "the device did not answer"),
       "The remote device did not answer. Try again in a moment."},
      {sig::MakeError("peer_left", "peer closed the session"),
       "The remote device went away before the connection was made."},
      {sig::MakeError("some_new_code", "internal detail"),
       "The connection could not be made. Corvane's log has the details."},
      {base::Error::New("direct: connect to cj4fq8ez:21118: resolve cj4fq8ez: Host not found "
                        "(non-authoritative), try again later"),
       "No computer with that name was found. Check the address, or connect by device ID."},
      {base::Error::New("direct: connect to 10.1.2.3:21118: Connection refused"),
       "Nothing is listening at that address. Is Corvane running there with LAN access on?"},
      {base::Error::New("direct: connect to 10.1.2.3:21118: Connection timed out"),
       "The computer at that address did not answer. Check the address and that Corvane runs "
       "there with LAN access on."},
      {base::Error::New("direct: connect to 10.1.2.3:21118: Network is unreachable"),
       "That address cannot be reached from this computer's network."},
      {base::Error::New("direct: unexpected handshake reply"),
       "The computer at that address did not answer as Corvane does."},
      {base::Error::New("rtc: something odd"),
       "The connection could not be made. Corvane's log has the details."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    std::string got = service::friendlyConnectError(c.err).Message();
    EXPECT_EQ(got, c.want);
    // An underscore would mean that a raw code such as peer_left had slipped into the sentence.
    EXPECT_EQ(got.find('_'), std::string::npos);
    // The cast is needed because isupper is undefined for negative values, which a plain char can
    // hold. Together with the ending, this catches a fragment passed through in place of a whole
    // sentence.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(got[0])) && (got.back() == '.' || got.back() == '?'));
  }
}

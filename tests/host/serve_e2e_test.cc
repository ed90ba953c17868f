// End to end with real headless Chromium as the viewer, in a private network namespace that
// has only loopback: the viewer offers video and five channels, authenticates with a password
// proof, decodes the host's test pattern and uses the "session" channel.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "auth/verifier.h"
#include "base/json.h"
#include "base/queue.h"
#include "host/host.h"
#include "media/source.h"

extern char** environ;

namespace host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool EnterPrivateNetwork(std::string* why) {
  static bool entered = false;
  if (entered) return true;
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  if (!ok) *why = "bringing lo up failed";
  entered = ok;
  return ok;
}

// The Node viewer with its stdin and stdout as pipes; stdout lines go to a queue.
class Viewer {
 public:
  bool Start(const std::string& script) {
    int in[2], outp[2];
    if (pipe(in) != 0 || pipe(outp) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, outp[0]);
    const char* argv[] = {"node", script.c_str(), nullptr};
    int rc = posix_spawn(&pid_, "/usr/bin/node", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(outp[1]);
    if (rc != 0) return false;
    to_ = in[1];
    reader_ = std::thread([this, fd = outp[0]] {
      std::string buf;
      char chunk[65536];
      for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, size_t(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          lines_.TryPush(buf.substr(0, nl));
          buf.erase(0, nl + 1);
        }
      }
      close(fd);
      lines_.Close();
    });
    return true;
  }
  void Send(std::string_view line) {
    std::string l(line);
    l += "\n";
    std::lock_guard<std::mutex> lk(mu_);
    if (to_ >= 0) (void)!write(to_, l.data(), l.size());
  }
  base::Queue<std::string>& Lines() { return lines_; }
  ~Viewer() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (to_ >= 0) close(to_);
      to_ = -1;
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) != pid_; i++)
        std::this_thread::sleep_for(100ms);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1;
  std::mutex mu_;
  std::thread reader_;
  base::Queue<std::string> lines_{4096};
};

// A signaling session whose other end is the viewer process.
class PipeSignaling : public Signaling {
 public:
  explicit PipeSignaling(Viewer& v) : v_(v) {}
  std::string ID() const override { return "sess-e2e"; }
  std::string PeerID() const override { return "123456789"; }
  std::vector<rtc::ICEServer> ICEServers() const override { return {}; }
  base::Error Send(std::string_view json) override {
    v_.Send(json);
    return {};
  }
  base::Queue<std::string>& Signals() override { return signals_; }
  const base::Waitable& Done() const override { return done_; }
  base::Error Err() const override { return base::Error::New("signal: connection closed"); }
  void Close() override { done_.Set(); }
  void End() { done_.Set(); }

 private:
  Viewer& v_;
  base::Queue<std::string> signals_{1024};
  base::Event done_;
};

struct NullBackend : input::Backend {
  void Button(int, bool, double, double, int) override {}
  bool Key(const std::string&, bool) override { return true; }
  void Move(double, double, uint8_t) override {}
  void Scroll(double, double) override {}
};

TEST(ServeE2E, ChromiumAuthenticatesDecodesVideoAndUsesSessionChannel) {
  const fs::path root = CORVANE_SOURCE_DIR;
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no node";
  if (!fs::exists(root / "node_modules/playwright-core"))
    GTEST_SKIP() << "playwright-core not installed (scripts/install-deps.sh)";
  std::string why;
  if (!EnterPrivateNetwork(&why)) GTEST_SKIP() << "no private network namespace: " << why;

  auto v = auth::OpenVerifier("", auth::VerifierOptions{1000, {}});
  ASSERT_TRUE(v.ok()) << v.error().Message();
  const std::string password = "correct horse battery";
  ASSERT_FALSE((*v)->SetPassword(password));

  std::atomic<int> locks{0};
  std::atomic<int> authorized{0};
  Config cfg;
  cfg.NewSource = [] { return media::OpenTestPattern(); };
  cfg.NewInput = []() -> base::Result<std::shared_ptr<input::Backend>> {
    return std::shared_ptr<input::Backend>(std::make_shared<NullBackend>());
  };
  cfg.Verifier = *v;
  cfg.Actions = true;
  cfg.Clipboard = true;
  const fs::path home = fs::temp_directory_path() / ("corvane-e2e-" + std::to_string(getpid()));
  fs::create_directories(home);
  cfg.FilesUser = [home]() -> base::Result<files::User> {
    files::User u;
    u.Run = [](const files::Op& op) { return op(); };
    u.Home = home.string();
    u.Downloads = (home / "Downloads").string();
    u.ClipDir = (home / "clip").string();
    return u;
  };
  cfg.LocalAddresses = {"127.0.0.1"};
  cfg.Lock = [&] {
    ++locks;
    return base::Error();
  };
  cfg.WatchLocal = [](std::function<void()>) -> base::Result<std::function<void()>> {
    return std::function<void()>([] {});
  };
  cfg.OnAuthorized = [&](const std::string& peer, bool control) {
    EXPECT_EQ(peer, "123456789");
    EXPECT_TRUE(control);
    ++authorized;
  };

  setenv("E2E_SESSION", "sess-e2e", 1);
  setenv("E2E_PASSWORD", password.c_str(), 1);
  Viewer viewer;
  ASSERT_TRUE(viewer.Start((root / "tests/host/e2e_viewer.js").string()));
  auto sig = std::make_shared<PipeSignaling>(viewer);

  base::Error served;
  base::Event serveDone;
  std::thread serve([&] {
    served = Serve(base::Context::Background(), sig, cfg);
    serveDone.Set();
  });

  base::Json result;
  for (;;) {
    auto line = viewer.Lines().Pop(base::Context::Background(), base::After(120s));
    if (!line) {
      ADD_FAILURE() << "viewer ended without a result";
      break;
    }
    auto j = base::Json::parse(*line, nullptr, false);
    if (j.is_discarded()) continue;
    if (j["type"] == "signal") {
      sig->Signals().TryPush(j["payload"].dump());
    } else if (j["type"] == "result") {
      result = j["state"];
      break;
    } else if (j["type"] == "error") {
      ADD_FAILURE() << "viewer: " << j.dump();
      break;
    }
  }
  sig->End();
  ASSERT_TRUE(serveDone.Wait(base::After(30s)));
  serve.join();
  if (result.is_null()) return;

  EXPECT_EQ(served.Message(), "signal: connection closed");
  EXPECT_GT(result["framesDecoded"].get<int>(), 0);
  EXPECT_EQ(result["frameWidth"].get<int>(), 640);
  EXPECT_EQ(result["pong"], base::Json::parse(R"({"kind":"pong","t":5})"));
  EXPECT_EQ(authorized.load(), 1);
  EXPECT_TRUE(result["inputReady"].get<bool>());
  EXPECT_TRUE(result["closed"]["video"].get<bool>());
  // Clipboard sharing and file access are on for a viewer with control.
  EXPECT_EQ(result["clipboard"][0].dump(), R"({"t":"ready","files":true})");
  bool sawHome = false;
  for (auto& m : result["files"])
    if (m["t"] == "home") sawHome = m["home"] == home.string();
  EXPECT_TRUE(sawHome) << result["files"].dump();
  fs::remove_all(home);
  auto& msgs = result["session"];
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(
      msgs[0].dump(),
      R"({"t":"ready","os":"darwin","control":true,"caps":{"cad":false,"lock":true,"restart":false,"block":false}})");
  std::vector<std::string> results;
  for (auto& m : msgs)
    if (m["t"] == "result") results.push_back(m.dump());
  EXPECT_EQ(
      results,
      (std::vector<std::string>{
          R"({"t":"result","id":7,"a":"restart","msg":"not available on the remote computer"})",
          R"({"t":"result","id":8,"a":"lock","ok":true})"}));
  // One lock for the action, one for lock-on-end when the session ended.
  EXPECT_EQ(locks.load(), 2);
}

}  // namespace
}  // namespace host

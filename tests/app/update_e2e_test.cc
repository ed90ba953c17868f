// A whole self-update: an installed copy signs in to a local corvane-signal that offers a
// newer signed package; the copy downloads and verifies it, swaps its directory, restarts
// into the new version and the old directory is gone. Runs in a network namespace of its
// own (the application's single-instance port is fixed) and needs a display and Chromium
// for the application's window.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/exec_linux.h"
#include "app/install.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "e2e/fixture.h"
#include "proto/proto.h"
#include "update/update.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool CanConnect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

std::string Slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// A plain tar holding files (name, contents, mode).
struct File {
  std::string name, data;
  mode_t perm;
};
void WriteTar(const std::string& path, const std::vector<File>& files) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& f : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, f.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, f.perm);
    archive_entry_set_size(e, static_cast<la_int64_t>(f.data.size()));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(a, f.data.data(), f.data.size()),
              static_cast<la_ssize_t>(f.data.size()));
    archive_entry_free(e);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

class UpdateE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    namespaced_ = e2e::EnterPrivateNetwork(&why);
  }

  void SetUp() override {
    if (!namespaced_) GTEST_SKIP() << "needs a private network namespace (run as root)";
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d || app::FindExecutable("chromium").empty())
      GTEST_SKIP() << "needs DISPLAY and chromium";
    display_ = d;
    char tmpl[] = "/tmp/corvane-update-e2e-XXXXXX";
    char* t = mkdtemp(tmpl);
    ASSERT_NE(t, nullptr);
    char real[PATH_MAX];
    ASSERT_NE(realpath(t, real), nullptr);
    root_ = real;
  }

  void TearDown() override {
    // The restarted copy and its browser are not our children: find them by their
    // command lines or executables under the test directory.
    if (!root_.empty()) {
      for (int round = 0; round < 2; ++round) {
        for (const auto& p : fs::directory_iterator("/proc")) {
          std::string pid = p.path().filename().string();
          if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
          std::string cmd = Slurp(p.path().string() + "/cmdline");
          std::error_code ec;
          std::string exe = fs::read_symlink(p.path() / "exe", ec).string();
          if (cmd.find(root_) != std::string::npos || exe.starts_with(root_))
            ::kill(std::stoi(pid), SIGKILL);
        }
      }
    }
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& errPath) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    children_.push_back(pid);
    return pid;
  }

  bool WaitFor(const std::function<bool()>& cond, Clock::duration limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return cond();
  }

  static inline bool namespaced_ = false;
  std::string display_, root_;
  std::vector<pid_t> children_;
};

TEST_F(UpdateE2E, InstalledCopyUpdatesItselfFromASignedOffer) {
  // The new version: the same program with its version text raised (same length).
  std::string oldVersion = app::VersionText();
  if (oldVersion.empty() || oldVersion[0] < '0' || oldVersion[0] > '8')
    GTEST_SKIP() << "version text does not start with a digit below 9: " << oldVersion;
  std::string newVersion = oldVersion;
  newVersion[0] = '9';
  // Without its debug information the program is a fraction of the size to copy and pack.
  std::string strip = app::FindExecutable("strip");
  if (strip.empty()) GTEST_SKIP() << "needs strip";
  std::string stripped = root_ + "/corvane-stripped";
  pid_t sp = Spawn({strip, "--strip-debug", "-o", stripped, CORVANE_E2E_APP},
                   {"PATH=/usr/bin:/bin"}, root_ + "/strip.err");
  int sst = 0;
  ASSERT_EQ(::waitpid(sp, &sst, 0), sp);
  std::erase(children_, sp);
  ASSERT_TRUE(WIFEXITED(sst) && WEXITSTATUS(sst) == 0) << Slurp(root_ + "/strip.err");
  std::string program = Slurp(stripped);
  ASSERT_FALSE(program.empty());
  std::string patched = program;
  size_t replaced = 0;
  for (size_t at = patched.find(oldVersion); at != std::string::npos;
       at = patched.find(oldVersion, at + 1), ++replaced)
    patched.replace(at, newVersion.size(), newVersion);
  ASSERT_GT(replaced, 0u);

  // The installed copy, with a leftover ".old" from an interrupted update.
  std::string opt = root_ + "/opt", bundle = opt + "/Corvane";
  fs::create_directories(bundle + "/bin");
  fs::create_directories(bundle + "/share/corvane");
  ASSERT_FALSE(base::WriteFileAtomic(bundle + "/bin/corvane", program, 0755));
  ASSERT_FALSE(base::WriteFileAtomic(bundle + "/share/corvane/bundle", "com.kestrowan.Corvane\n"));
  fs::create_directories(bundle + ".old/bin");

  // The release: a package signed with a key made for this test, offered by the server.
  std::string updates = root_ + "/updates";
  fs::create_directories(updates);
  std::string pkgName = "corvane-9-linux-x86_64.tar";
  WriteTar(updates + "/" + pkgName,
           {{"Corvane/bin/corvane", patched, 0755},
            {"Corvane/share/corvane/bundle", "com.kestrowan.Corvane\n", 0644}});
  std::string pkg = Slurp(updates + "/" + pkgName);
  auto key = base::Ed25519Generate();
  proto::Update offer;
  offer.Version = newVersion;
  offer.URL = "/updates/" + pkgName;
  offer.Size = static_cast<int64_t>(pkg.size());
  offer.SHA256 = base::HexEncode(base::Sha256(pkg));
  offer.Signature = base::Base64Encode(base::Ed25519Sign(
      key.priv, update::SignedText(update::kPlatformKey, offer.Version, offer.SHA256)));
  std::string manifest = root_ + "/manifest.json";
  ASSERT_FALSE(base::WriteFileAtomic(manifest, proto::Encode(offer)));

  fs::create_directories(root_ + "/signal");
  Spawn({CORVANE_SIGNAL, "--listen", "127.0.0.1:21116", "--metrics", "off", "--data",
         root_ + "/signal", "--updates", updates, "--manifest", manifest},
        {"PATH=/usr/bin:/bin"}, root_ + "/signal.err");
  ASSERT_TRUE(WaitFor([] { return CanConnect(21116); }, 30s)) << Slurp(root_ + "/signal.err");

  std::vector<std::string> env = {"HOME=" + root_ + "/home", "XDG_CONFIG_HOME=" + root_ + "/config",
                                  "PATH=/usr/local/bin:/usr/bin:/bin", "DISPLAY=" + display_,
                                  "CORVANE_TEST_RELEASE_KEY=" + base::Base64Encode(key.Public())};
  for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* s = std::getenv(v)) env.push_back(std::string(v) + "=" + s);
  std::string log = root_ + "/config/Corvane/corvane.log";
  pid_t first = Spawn({bundle + "/bin/corvane"}, env, root_ + "/app.err");

  // The first copy starts (removing the leftover), installs the offer and quits.
  auto logged = [&](const std::string& text, size_t n = 1) {
    return [&, text, n] { return Count(Slurp(log), text) >= n; };
  };
  ASSERT_TRUE(WaitFor(logged("msg=\"Corvane starting\""), 60s)) << Slurp(root_ + "/app.err");
  ASSERT_TRUE(WaitFor(logged("msg=\"update installed\""), 60s)) << Slurp(log);
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return ::waitpid(first, &status, WNOHANG) == first; }, 60s))
      << Slurp(log);
  std::erase(children_, first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Slurp(root_ + "/app.err");

  // The new copy runs from the same place, with the new version, and only it is left.
  ASSERT_TRUE(WaitFor(logged("msg=\"Corvane starting\"", 2), 60s)) << Slurp(log);
  std::string text = Slurp(log);
  std::string second = text.substr(text.rfind("msg=\"Corvane starting\""));
  second = second.substr(0, second.find('\n'));
  EXPECT_NE(second.find(newVersion), std::string::npos) << second;
  EXPECT_NE(text.find("from=" + base::Quote(oldVersion) + " to=" + base::Quote(newVersion)),
            std::string::npos)
      << text;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(opt)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Corvane"});
  EXPECT_EQ(Slurp(bundle + "/bin/corvane"), patched);
}

}  // namespace

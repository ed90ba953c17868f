#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/install.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "proto/proto.h"

extern char** environ;

namespace app {

namespace {

// The executable as the system reported it when the process started. Taken before main:
// once an update has moved the running bundle aside, /proc/self/exe names the ".old" copy.
std::string ReadExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::mutex g_exeMu;
std::string g_exe = ReadExecutable();

std::string Parent(const std::string& p) {
  return std::filesystem::path(p).parent_path().string();
}

std::string Base(const std::string& p) {
  return std::filesystem::path(p).filename().string();
}

// Removes path and everything under it; links are removed, not followed.
void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Starts the executable on its own, in a session of its own, with the standard streams on
// /dev/null, and does not wait for it.
void StartDetached(const std::string& exe) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of ours goes to the new copy: a socket it inherited (a listener, a server
  // connection) would stay open in it, holding the port it then wants to listen on itself.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid;
  // Nobody waits for it: this process ends right after, and the child is re-parented.
  (void)posix_spawn(&pid, exe.c_str(), &fa, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
}

}  // namespace

const char* AppID() {
  return CORVANE_APP_ID;
}

bool IsBundle(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::string exe = base::JoinPath(dir, kBundleExecutable);
  if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string marker = base::JoinPath(dir, kBundleMarker);
  return ::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void SetExecutablePathForTesting(std::string path) {
  std::lock_guard<std::mutex> lk(g_exeMu);
  g_exe = std::move(path);
}

base::Result<std::string> BundlePath() {
  std::string exe;
  {
    std::lock_guard<std::mutex> lk(g_exeMu);
    exe = g_exe;
  }
  if (exe.empty()) return base::Error::New("cannot find executable path");
  if (exe[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return base::Error::New("cannot find executable path");
    if (exe.starts_with("./")) exe = exe.substr(2);
    exe = base::JoinPath(cwd, exe);
  }
  char resolved[PATH_MAX];
  if (!::realpath(exe.c_str(), resolved)) return base::PathError("realpath", exe, errno);
  // <bundle>/bin/corvane
  std::string bin = Parent(resolved);
  std::string bundle = Parent(bin);
  if (Base(bin) != "bin" || bundle.empty() || bundle == "/" || !IsBundle(bundle))
    return base::Error::New("Corvane is not running from an app bundle");
  return bundle;
}

namespace {

// The marker's lines, trimmed; empty when the bundle has none.
std::vector<std::string> PackagedLines() {
  auto bundle = BundlePath();
  if (!bundle) return {};
  auto text = base::ReadFile(base::JoinPath(*bundle, kPackagedMarker));
  if (!text) return {};
  std::vector<std::string> lines;
  std::string_view rest = *text;
  for (;;) {
    size_t nl = rest.find('\n');
    lines.emplace_back(base::TrimUnicodeSpace(rest.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

std::string PackageManager() {
  auto lines = PackagedLines();
  if (lines.empty()) return {};
  return lines[0].empty() ? "the package manager" : lines[0];
}

std::string PackageSource() {
  auto lines = PackagedLines();
  return lines.size() > 1 ? lines[1] : std::string();
}

std::string PackagedUpdateReason(const std::string& manager, const std::string& source) {
  if (!source.empty())
    return "Corvane was installed with " + manager + " and is updated with the system's other " +
           "packages (" + manager + " upgrade) from " + source + ".";
  // A package installed from a file has no source the manager could update it from: the
  // user installs the next one, the same way.
  return "Corvane was installed with " + manager +
         " and does not update itself: install a newer package with " + manager + ".";
}

base::Error SwapBundle(const std::string& fresh, const std::string& bundle,
                       const std::function<int(const char*, const char*)>& rename) {
  std::string old = bundle + ".old";
  RemoveAll(old);
  if (rename(bundle.c_str(), old.c_str()) != 0) return base::PathError("rename", bundle, errno);
  if (rename(fresh.c_str(), bundle.c_str()) != 0) {
    base::Error err = base::PathError("rename", fresh, errno);
    (void)rename(old.c_str(), bundle.c_str());
    return err;
  }
  return {};
}

base::Error InstallUpdate(App& app, const std::string& path, const proto::Update& offer) {
  auto bundle = BundlePath();
  if (!bundle) return bundle.error();
  std::string parent = Parent(*bundle);

  std::string staging = base::JoinPath(parent, ".corvane-update-" + base::randHex(8));
  if (::mkdir(staging.c_str(), 0700) != 0) {
    base::Error err = base::PathError("mkdir", staging, errno);
    return base::Error::Wrap("can't update Corvane in " + parent +
                                 " (install it in a folder you can write to): " + err.Message(),
                             err);
  }

  if (base::Error err = Unpack(path, staging)) {
    RemoveAll(staging);
    return base::Error::Wrap("unpack update: " + err.Message(), err);
  }

  // Exactly one bundle must have come out; anything else beside it is left in staging.
  std::string fresh;
  int apps = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(staging, ec)) {
    std::string p = entry.path().string();
    if (IsBundle(p)) {
      ++apps;
      fresh = p;
    }
  }
  if (ec || apps != 1) {
    RemoveAll(staging);
    return base::Error::New("update package does not contain one app");
  }

  if (base::Error err = SwapBundle(fresh, *bundle, ::rename)) {
    RemoveAll(staging);
    return err;
  }

  base::OrDefault(app.log)->Info("update installed",
                                 {{"from", VersionText()}, {"to", offer.Version}});

  std::string target = *bundle;
  app.restart = [target, staging] {
    StartDetached(base::JoinPath(target, kBundleExecutable));
    RemoveAll(target + ".old");
    RemoveAll(staging);
  };
  app.RequestQuit();
  return {};
}

void CleanupOldVersion(App& app) {
  (void)app;
  auto bundle = BundlePath();
  if (bundle) RemoveAll(*bundle + ".old");
}

}  // namespace app

#include "wayland/gnome_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "media/wayland/mutter_session.h"
#include "media/wayland/portal_session.h"

extern char** environ;

namespace wayland_test {
namespace {

constexpr int kStartTimeoutMs = 20000;
constexpr int kStopTimeoutMs = 5000;
constexpr const char* kWaylandName = "wayland-corvane";

using Clock = std::chrono::steady_clock;

bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Variables the session's processes get on top of ours; DISPLAY is removed so that nothing
// falls back to an X server.
std::vector<std::pair<std::string, std::string>> SessionEnv(const std::string& dir) {
  return {
      {"XDG_RUNTIME_DIR", dir},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/bus"},
      {"WAYLAND_DISPLAY", kWaylandName},
      {"XDG_SESSION_TYPE", "wayland"},
      {"XDG_CONFIG_HOME", dir + "/config"},
      {"XDG_STATE_HOME", dir + "/state"},
      {"XDG_CACHE_HOME", dir + "/cache"},
      {"XDG_DATA_HOME", dir + "/data"},
  };
}

}  // namespace

GnomeSession::~GnomeSession() {
  Stop();
}

pid_t GnomeSession::Spawn(const std::string& name, const std::vector<std::string>& argv) {
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> env;
  auto overrides = SessionEnv(dir_);
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    std::string k = kv.substr(0, kv.find('='));
    bool skip = k == "DISPLAY";
    for (auto& [ok, ov] : overrides) skip = skip || k == ok;
    if (!skip) env.push_back(kv);
  }
  for (auto& [k, v] : extraEnv_) {
    std::erase_if(env, [&](const std::string& kv) { return kv.rfind(k + "=", 0) == 0; });
    overrides.emplace_back(k, v);
  }
  for (auto& [k, v] : overrides) env.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);
  const std::string log = dir_ + "/" + name + ".log";
  const pid_t group = group_;

  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setpgid(0, group);  // the first child founds the group
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int nul = open("/dev/null", O_RDONLY);
    if (nul >= 0) dup2(nul, 0);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, group);  // also from here, so the group exists before the next spawn
  if (group_ == 0) group_ = pid;
  pids_.push_back(pid);
  return pid;
}

bool GnomeSession::WaitFor(const std::string& what, int timeoutMs,
                           const std::function<bool()>& ready, std::string* err) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ready()) {
    // A process of the session that already died will not become ready.
    for (pid_t p : pids_) {
      int st;
      if (waitpid(p, &st, WNOHANG) == p) {
        pids_.erase(std::find(pids_.begin(), pids_.end(), p));
        *err = what + ": a session process exited (status " + std::to_string(st) + ")";
        return false;
      }
    }
    if (Clock::now() >= deadline) {
      *err = "timed out waiting for " + what;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// XWayland is mutter's child; its command line holds the display and the authority file.
bool GnomeSession::FindXWayland(pid_t mutter) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(Xwayland)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != mutter) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::vector<std::string> args;
    for (std::string a; std::getline(cmd, a, '\0');) args.push_back(a);
    for (size_t i = 0; i < args.size(); i++) {
      if (args[i].size() > 1 && args[i][0] == ':') xDisplay_ = args[i];
      if (args[i] == "-auth" && i + 1 < args.size()) xAuth_ = args[i + 1];
    }
    // The display is usable once its socket is there.
    return !xDisplay_.empty() && Exists("/tmp/.X11-unix/X" + xDisplay_.substr(1));
  }
  return false;
}

// The runtime directory, the session bus, PipeWire and WirePlumber.
bool GnomeSession::StartBus(std::string* err) {
  char tmpl[] = "/tmp/corvane-wl-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *err = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  chmod(dir_.c_str(), 0700);

  // This process talks to the session through the same variables.
  for (const char* k : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY",
                        "XDG_SESSION_TYPE", "DISPLAY", "XDG_CURRENT_DESKTOP"}) {
    const char* v = std::getenv(k);
    savedEnv_.emplace_back(k, v ? v : "\x01");
  }
  for (auto& [k, v] : SessionEnv(dir_)) {
    if (k.rfind("XDG_", 0) == 0 && k != "XDG_RUNTIME_DIR" && k != "XDG_SESSION_TYPE") continue;
    setenv(k.c_str(), v.c_str(), 1);
  }
  unsetenv("DISPLAY");

  if (Spawn("dbus", {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                     "--address=unix:path=" + dir_ + "/bus"}) < 0 ||
      !WaitFor(
          "the session bus", kStartTimeoutMs, [&] { return Exists(dir_ + "/bus"); }, err))
    return false;
  if (Spawn("pipewire", {"pipewire"}) < 0 ||
      !WaitFor(
          "PipeWire", kStartTimeoutMs, [&] { return Exists(dir_ + "/pipewire-0"); }, err))
    return false;
  if (Spawn("wireplumber", {"wireplumber"}) < 0) {
    *err = "can't start wireplumber";
    return false;
  }
  return true;
}

bool GnomeSession::Start(const std::vector<std::string>& monitors, std::string* err,
                         bool xwayland) {
  if (!StartBus(err)) return false;
  std::vector<std::string> argv = {"mutter", "--headless", "--wayland",
                                   std::string("--wayland-display=") + kWaylandName};
  if (!xwayland) argv.push_back("--no-x11");
  for (auto& m : monitors) argv.push_back("--virtual-monitor=" + m);
  const pid_t mutter = Spawn("mutter", argv);
  if (mutter < 0) {
    *err = "can't start mutter";
    return false;
  }
  if (!WaitFor(
          "mutter", kStartTimeoutMs,
          [&] {
            return Exists(dir_ + "/" + kWaylandName) &&
                   media::DetectDesktop() == media::DesktopKind::kGnomeWayland &&
                   media::MutterMonitors().size() == monitors.size();
          },
          err)) {
    *err += "\n" + Log("mutter");
    return false;
  }
  if (xwayland && !WaitFor(
                      "XWayland", kStartTimeoutMs, [&] { return FindXWayland(mutter); }, err))
    return false;
  return true;
}

bool GnomeSession::StartPlasma(int outputs, const std::string& size, std::string* err) {
  // The bus starts the desktop portal and its KDE backend (a Qt program, on Wayland) with
  // its own environment, so the session's processes all get the desktop's variables.
  extraEnv_ = {{"XDG_CURRENT_DESKTOP", "KDE"},
               {"KDE_FULL_SESSION", "true"},
               {"QT_QPA_PLATFORM", "wayland"},
               {"KWIN_FORCE_OWN_QPA", "1"}};
  if (!StartBus(err)) return false;
  setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  // The bus has it for the portal's backend; KWin itself is its own Qt platform.
  std::erase_if(extraEnv_, [](const auto& kv) { return kv.first == "QT_QPA_PLATFORM"; });
  const size_t x = size.find('x');
  // kwin_wayland carries a file capability (CAP_SYS_RESOURCE) that a container without it in
  // its bounding set refuses to exec; the dynamic loader runs the same program without
  // raising capabilities, and KWIN_FORCE_OWN_QPA keeps KWin's own Qt platform when it is not
  // started by its own name.
  const pid_t kwin =
      Spawn("kwin", {"/lib64/ld-linux-x86-64.so.2", "/usr/bin/kwin_wayland", "--virtual",
                     "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities", "--socket",
                     kWaylandName, "--width", size.substr(0, x), "--height", size.substr(x + 1),
                     "--output-count", std::to_string(outputs)});
  if (kwin < 0) {
    *err = "can't start kwin_wayland";
    return false;
  }
  if (!WaitFor(
          "kwin_wayland and the desktop portal", kStartTimeoutMs,
          [&] {
            return Exists(dir_ + "/" + kWaylandName) &&
                   media::DetectDesktop() == media::DesktopKind::kPortal;
          },
          err)) {
    *err += "\n" + Log("kwin") + "\n" + Log("dbus");
    return false;
  }
  // The portal answers before its KDE backend has what it needs from KWin (the first
  // sessions end unstarted): ready once a session starts.
  std::string why;
  if (!WaitFor(
          "the desktop portal's first session", kStartTimeoutMs,
          [&] {
            media::PortalOptions o;
            o.tokenFile = dir_ + "/portal-token";
            o.requestTimeoutMs = 5000;
            return media::PortalSession::Open(o, &why) != nullptr;
          },
          err)) {
    *err += ": " + why + "\n" + Log("dbus");
    return false;
  }
  return true;
}

bool GnomeSession::ShowPage(const std::string& html, std::string* err) {
  const std::string page = dir_ + "/page.html";
  std::ofstream(page) << html;
  return ShowURL("file://" + page, err);
}

bool GnomeSession::ShowURL(const std::string& url, std::string* err) {
  std::vector<std::string> argv = {"chromium",
                                   "--ozone-platform=wayland",
                                   "--user-data-dir=" + dir_ + "/chromium",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--password-store=basic",
                                   "--disable-gpu",
                                   "--hide-scrollbars",
                                   "--kiosk",
                                   "--enable-logging=stderr",
                                   url};
  if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
  chromium_ = Spawn("chromium", argv);
  if (chromium_ < 0) {
    *err = "can't start chromium";
    return false;
  }
  return true;
}

void GnomeSession::ClosePage() {
  if (chromium_ <= 0) return;
  kill(chromium_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
  while (waitpid(chromium_, nullptr, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(chromium_, SIGKILL);
      waitpid(chromium_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pids_.erase(std::remove(pids_.begin(), pids_.end(), chromium_), pids_.end());
  chromium_ = 0;
}

std::string GnomeSession::Log(const std::string& name) const {
  std::ifstream f(dir_ + "/" + name + ".log");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
}

void GnomeSession::Stop() {
  if (group_ > 0) {
    kill(-group_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
    while (!pids_.empty() && Clock::now() < deadline) {
      for (size_t i = 0; i < pids_.size();) {
        int st;
        if (waitpid(pids_[i], &st, WNOHANG) != 0)
          pids_.erase(pids_.begin() + long(i));
        else
          i++;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Whatever did not end on its own (and any helper left in the group) ends now.
    kill(-group_, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
    pids_.clear();
    group_ = 0;
  }
  for (auto& [k, v] : savedEnv_) {
    if (v == "\x01")
      unsetenv(k.c_str());
    else
      setenv(k.c_str(), v.c_str(), 1);
  }
  savedEnv_.clear();
  if (!dir_.empty()) {
    // The desktop portal's document store mounts itself (FUSE) in the runtime directory, and
    // the mount outlives its ended server.
    umount2((dir_ + "/doc").c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

}  // namespace wayland_test

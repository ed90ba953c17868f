// Whole-process tests of the corvane executable. Each test process moves into a network
// namespace of its own with only loopback up, so the fixed single-instance port is private
// to it; the configuration lives in a temporary home.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/verifier.h"

// After gtest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "app/app.h"
#include "app/exec_linux.h"
#include "base/fs.h"
#include "e2e/fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

struct Proc {
  pid_t pid = -1;
  std::string errPath, outPath;
};

class ProcessTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    namespaced_ = e2e::EnterPrivateNetwork(&why);
  }

  void SetUp() override {
    if (!namespaced_) GTEST_SKIP() << "needs a private network namespace (run as root)";
    char tmpl[] = "/tmp/corvane-proc-test-XXXXXX";
    home_ = mkdtemp(tmpl);
    configDir_ = home_ + "/config/Corvane";
  }

  void TearDown() override {
    for (pid_t p : running_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  // Starts corvane with a clean environment: a temporary home, and DISPLAY and PATH only
  // when given.
  Proc Start(std::optional<std::string> display, std::string path = "/usr/local/bin:/usr/bin:/bin",
             std::string xdgConfig = "", std::vector<std::string> args = {},
             std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env = {
        "HOME=" + home_, "XDG_CONFIG_HOME=" + (xdgConfig.empty() ? home_ + "/config" : xdgConfig),
        "PATH=" + path};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    if (display) env.push_back("DISPLAY=" + *display);
    if (const char* a = std::getenv("ASAN_OPTIONS"))
      env.push_back(std::string("ASAN_OPTIONS=") + a);
    if (const char* u = std::getenv("UBSAN_OPTIONS"))
      env.push_back(std::string("UBSAN_OPTIONS=") + u);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    Proc p;
    p.errPath = home_ + "/stderr." + std::to_string(++launches_);
    p.outPath = home_ + "/stdout." + std::to_string(launches_);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, p.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, p.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv = {const_cast<char*>(CORVANE_BINARY)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&p.pid, CORVANE_BINARY, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    running_.push_back(p.pid);
    return p;
  }

  // The exit status, or -1 when it did not end in time (or died of a signal).
  int Wait(const Proc& p, Clock::duration limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status;
      pid_t r = ::waitpid(p.pid, &status, WNOHANG);
      if (r == p.pid) {
        std::erase(running_, p.pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  std::string LogPath() const { return configDir_ + "/corvane.log"; }

  // Waits until the log holds `text`.
  bool WaitForLog(const std::string& text, Clock::duration limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Slurp(LogPath()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static inline bool namespaced_ = false;
  std::string home_, configDir_;
  std::vector<pid_t> running_;
  int launches_ = 0;
};

// The browser's process id from the "window opened" record.
pid_t BrowserPid(const std::string& log) {
  auto at = log.find("msg=\"window opened\"");
  if (at == std::string::npos) return -1;
  auto p = log.find(" pid=", at);
  return p == std::string::npos ? -1 : static_cast<pid_t>(std::atol(log.c_str() + p + 5));
}

// X11 access to the browser's window, as a user's window manager would have it.
class X11 {
 public:
  // Other tests' windows come and go on the same display; a vanished window must not end
  // this test through Xlib's default error handler.
  // Opening is retried: a loaded X server can refuse a connection for a moment while other
  // tests' clients come and go.
  X11() {
    for (int i = 0; i < 50 && !d_; i++) {
      d_ = XOpenDisplay(nullptr);
      if (!d_) std::this_thread::sleep_for(200ms);
    }
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~X11() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // The top-level window of pid whose title is `title`, waiting for it to appear.
  Window Find(pid_t pid, const std::string& title, Clock::duration limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Window w = Scan(pid, title)) return w;
      std::this_thread::sleep_for(100ms);
    }
    return 0;
  }

  // What the close button does: WM_DELETE_WINDOW through WM_PROTOCOLS.
  void Close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XFlush(d_);
  }

  // Presses Ctrl+Shift+<key> in w, as a user at the keyboard would.
  void PressCtrlShift(Window w, KeySym key) {
    XRaiseWindow(d_, w);
    XSetInputFocus(d_, w, RevertToParent, CurrentTime);
    XSync(d_, False);
    KeyCode keys[] = {XKeysymToKeycode(d_, XK_Control_L), XKeysymToKeycode(d_, XK_Shift_L),
                      XKeysymToKeycode(d_, key)};
    for (KeyCode k : keys) XTestFakeKeyEvent(d_, k, True, 0);
    for (int i = 2; i >= 0; i--) XTestFakeKeyEvent(d_, keys[i], False, 0);
    XSync(d_, False);
  }

  // Whether pid has a top-level window whose title starts with `prefix`.
  bool HasWindowTitled(pid_t pid, const std::string& prefix) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    bool found = false;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &kids, &n)) return false;
    for (unsigned i = 0; i < n && !found; i++) {
      found =
          Prop(kids[i], "_NET_WM_PID", XA_CARDINAL) == std::to_string(pid) &&
          Prop(kids[i], "_NET_WM_NAME", XInternAtom(d_, "UTF8_STRING", False)).rfind(prefix, 0) ==
              0;
    }
    if (kids) XFree(kids);
    return found;
  }

  // The minimum size hint of w, or {0, 0}.
  std::pair<int, int> MinSize(Window w) {
    XSizeHints h{};
    long supplied = 0;
    if (!XGetWMNormalHints(d_, w, &h, &supplied) || !(h.flags & PMinSize)) return {0, 0};
    return {h.min_width, h.min_height};
  }

 private:
  std::string Prop(Window w, const char* name, Atom type) {
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 1024, False, type, &actual,
                           &format, &n, &after, &data) == Success &&
        data) {
      if (format == 8) out.assign(reinterpret_cast<char*>(data), n);
      if (format == 32 && n == 1) out = std::to_string(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return out;
  }

  Window Scan(pid_t pid, const std::string& title) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n && !found; i++) {
      if (Prop(kids[i], "_NET_WM_PID", XA_CARDINAL) != std::to_string(pid)) continue;
      if (Prop(kids[i], "_NET_WM_NAME", XInternAtom(d_, "UTF8_STRING", False)) == title)
        found = kids[i];
    }
    if (kids) XFree(kids);
    return found;
  }

  Display* d_ = nullptr;
};

// A /proc file of pid ("" when it is gone).
std::string ReadProc(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// root and every process below it.
std::vector<pid_t> ProcessTree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::string stat = ReadProc(pid, "stat");
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  std::vector<pid_t> out;
  for (const auto& [pid, _] : parent) {
    for (pid_t p = pid; p > 0;) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
      auto it = parent.find(p);
      p = it == parent.end() ? 0 : it->second;
    }
  }
  return out;
}

// The sockets among pid's descriptors ("socket:[inode]").
std::set<std::string> Sockets(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:", 0) == 0) out.insert(target);
  }
  return out;
}

std::optional<std::string> DisplayForChromium() {
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d || app::FindExecutable("chromium").empty()) return std::nullopt;
  return std::string(d);
}

TEST_F(ProcessTest, SecondLaunchShowsTheFirstAndClosingTheWindowEndsIt) {
  auto display = DisplayForChromium();
  if (!display) GTEST_SKIP() << "needs DISPLAY and chromium";
  X11 x;
  ASSERT_TRUE(x.ok());

  Proc first = Start(display);
  ASSERT_TRUE(WaitForLog("msg=\"window opened\"", 60s)) << Slurp(LogPath()) << Slurp(first.errPath);
  pid_t browser = BrowserPid(Slurp(LogPath()));
  ASSERT_GT(browser, 0);
  Window win = x.Find(browser, "Corvane", 30s);
  ASSERT_NE(win, 0u) << "no window titled Corvane";

  std::string before = Slurp(LogPath());
  Proc second = Start(display);
  EXPECT_EQ(Wait(second, 20s), 0);
  EXPECT_EQ(Slurp(second.errPath), "");  // no alert
  EXPECT_EQ(Slurp(LogPath()), before);   // and nothing logged by either copy

  // Chromium sets a hint of its own when it maps the window; ours replaces it shortly after.
  auto [minW, minH] = x.MinSize(win);
  for (auto end = Clock::now() + 10s; minW != 760 && Clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    std::tie(minW, minH) = x.MinSize(win);
  }
  EXPECT_EQ(minW, 760);
  EXPECT_EQ(minH, 560);

  x.Close(win);
  EXPECT_EQ(Wait(first, 30s), 0) << Slurp(first.errPath);
  std::string log = Slurp(LogPath());
  EXPECT_NE(log.find("msg=\"Corvane starting\" version="), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"window closed\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"Corvane stopped\"\n"), std::string::npos) << log;
  EXPECT_EQ(::kill(browser, 0), -1) << "browser still running";

  struct stat st;
  ASSERT_EQ(::stat(configDir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With a permanent password set, this computer is meant to stay reachable: closing the window
// leaves the process serving in the background, and launching Corvane again brings a window
// back. A signal (log-out) still ends it in order.
TEST_F(ProcessTest, ClosingTheWindowKeepsAReachableComputerServing) {
  auto display = DisplayForChromium();
  if (!display) GTEST_SKIP() << "needs DISPLAY and chromium";
  X11 x;
  ASSERT_TRUE(x.ok());
  std::filesystem::create_directories(configDir_);
  ::chmod(configDir_.c_str(), 0700);
  {
    auto v = auth::OpenVerifier(configDir_ + "/host.json");
    ASSERT_TRUE(v.ok()) << v.error().Message();
    ASSERT_FALSE((*v)->SetPassword("unattended-pass"));
  }

  Proc first = Start(display);
  ASSERT_TRUE(WaitForLog("msg=\"window opened\"", 60s)) << Slurp(LogPath()) << Slurp(first.errPath);
  pid_t browser = BrowserPid(Slurp(LogPath()));
  Window win = x.Find(browser, "Corvane", 30s);
  ASSERT_NE(win, 0u) << "no window titled Corvane";
  x.Close(win);
  ASSERT_TRUE(WaitForLog("msg=\"window closed; serving in the background\" why=\"unattended access is on\"", 30s))
      << Slurp(LogPath());
  EXPECT_EQ(Wait(first, 2s), -1) << "the process ended with the window";

  Proc second = Start(display);
  EXPECT_EQ(Wait(second, 20s), 0);
  ASSERT_TRUE(WaitForLog("msg=\"window reopened\"", 20s)) << Slurp(LogPath());
  pid_t again = -1;
  for (auto end = Clock::now() + 60s; again <= 0 && Clock::now() < end;) {
    std::string log = Slurp(LogPath());
    again = BrowserPid(log.substr(log.find("msg=\"window reopened\"")));
    if (again <= 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(again, 0) << Slurp(LogPath());
  EXPECT_NE(x.Find(again, "Corvane", 30s), 0u) << "no new window";

  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(Wait(first, 30s), 0) << Slurp(first.errPath);
  EXPECT_NE(Slurp(LogPath()).find("msg=\"Corvane stopped\""), std::string::npos);
}

// On a system without the media plug-ins (here: GStreamer finds none), the application says
// at start which elements and packages are missing, in its log; the panel shows the same text
// (it is the status's desktop problem).
TEST_F(ProcessTest, MissingMediaPlugInsAreNamedAtStart) {
  auto display = DisplayForChromium();
  if (!display) GTEST_SKIP() << "needs DISPLAY and chromium";
  std::string empty = home_ + "/no-plugins";
  std::filesystem::create_directories(empty);
  Proc p = Start(display, "/usr/local/bin:/usr/bin:/bin", "", {},
                 {"GST_PLUGIN_SYSTEM_PATH_1_0=" + empty, "GST_PLUGIN_PATH_1_0=" + empty,
                  "GST_REGISTRY_1_0=" + empty + "/registry.bin"});
  ASSERT_TRUE(WaitForLog("Sharing this screen needs the GStreamer elements webrtcbin,", 60s))
      << Slurp(LogPath()) << Slurp(p.errPath);
  std::string log = Slurp(LogPath());
  EXPECT_NE(log.find("sudo apt-get install gstreamer1.0-plugins-bad"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"sound is off: a GStreamer element is missing\" element=pulsesrc"),
            std::string::npos)
      << log;
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(Wait(p, 30s), 0) << Slurp(p.errPath);
}

// Another local user reading the process list learns no UI token, the browser holds none of
// our sockets, and SIGTERM or SIGINT close the window as its close button does.
TEST_F(ProcessTest, BrowserGetsNoSecretsAndSignalsQuitInOrder) {
  auto display = DisplayForChromium();
  if (!display) GTEST_SKIP() << "needs DISPLAY and chromium";
  X11 x;
  ASSERT_TRUE(x.ok());
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    std::filesystem::remove(LogPath());
    Proc p = Start(display);
    ASSERT_TRUE(WaitForLog("msg=\"window opened\"", 60s)) << Slurp(LogPath()) << Slurp(p.errPath);
    pid_t browser = BrowserPid(Slurp(LogPath()));
    ASSERT_GT(browser, 0);
    ASSERT_NE(x.Find(browser, "Corvane", 30s), 0u) << "no window titled Corvane";
    // The window went on to the control panel: the page holds a connection to our server
    // (the only TCP connections in this namespace).
    auto connected = [] {
      std::ifstream tcp("/proc/net/tcp");
      std::string line;
      while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (state == "01") return true;  // established
      }
      return false;
    };
    auto until = Clock::now() + 30s;
    while (!connected() && Clock::now() < until) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(connected()) << "the panel never loaded";

    for (pid_t pid : ProcessTree(p.pid)) {
      for (const char* what : {"cmdline", "environ"}) {
        EXPECT_EQ(ReadProc(pid, what).find("launch?t="), std::string::npos) << pid << " " << what;
      }
    }
    auto ours = Sockets(p.pid);
    EXPECT_FALSE(ours.empty());
    for (const auto& s : Sockets(browser)) EXPECT_EQ(ours.count(s), 0u) << s;

    ::kill(p.pid, sig);
    EXPECT_EQ(Wait(p, 30s), 0) << Slurp(p.errPath);
    std::string log = Slurp(LogPath());
    EXPECT_NE(log.find("msg=\"quit requested by a signal\""), std::string::npos) << log;
    EXPECT_NE(log.find("msg=\"Corvane stopped\"\n"), std::string::npos) << log;
    EXPECT_EQ(::kill(browser, 0), -1) << "browser still running";
  }
}

// The keyboard shortcut for developer tools opens none that stays: they would let anyone at
// the window script the control panel.
TEST_F(ProcessTest, NoDeveloperToolsInTheWindow) {
  auto display = DisplayForChromium();
  if (!display) GTEST_SKIP() << "needs DISPLAY and chromium";
  X11 x;
  ASSERT_TRUE(x.ok());
  Proc p = Start(display);
  ASSERT_TRUE(WaitForLog("msg=\"window opened\"", 60s)) << Slurp(LogPath()) << Slurp(p.errPath);
  pid_t browser = BrowserPid(Slurp(LogPath()));
  Window win = x.Find(browser, "Corvane", 30s);
  ASSERT_NE(win, 0u) << "no window titled Corvane";
  // A window that has just been mapped may not take keys yet (on a busy machine the page is
  // still loading): the shortcut is pressed again until the tools have been opened once.
  bool closed = false;
  for (auto end = Clock::now() + 30s; !closed && Clock::now() < end;) {
    x.PressCtrlShift(win, XK_i);
    closed = WaitForLog("developer tools are turned off", 3s);
  }
  EXPECT_TRUE(closed) << Slurp(LogPath());
  bool open = true;
  for (auto end = Clock::now() + 10s; open && Clock::now() < end;) {
    open = x.HasWindowTitled(browser, "DevTools");
    if (open) std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(open) << "a developer tools window stayed open";
  x.Close(win);
  EXPECT_EQ(Wait(p, 30s), 0) << Slurp(p.errPath);
}

TEST_F(ProcessTest, BrowserGoingAwayEndsTheProcess) {
  auto display = DisplayForChromium();
  if (!display) GTEST_SKIP() << "needs DISPLAY and chromium";
  Proc first = Start(display);
  ASSERT_TRUE(WaitForLog("msg=\"window opened\"", 60s)) << Slurp(LogPath()) << Slurp(first.errPath);
  pid_t browser = BrowserPid(Slurp(LogPath()));
  ASSERT_GT(browser, 0);
  ::kill(browser, SIGKILL);
  EXPECT_EQ(Wait(first, 30s), 0) << Slurp(first.errPath);
  EXPECT_NE(Slurp(LogPath()).find("msg=\"Corvane stopped\"\n"), std::string::npos);
}

TEST_F(ProcessTest, EndpointHeldBySomeoneElseAlertsAndExitsZero) {
  // Listening but never answering, like a hung copy or another program.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(21119);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);

  Proc p = Start(std::nullopt);  // no display: the alert goes to standard error
  EXPECT_EQ(Wait(p, 20s), 0);
  ::close(fd);
  EXPECT_EQ(Slurp(p.errPath), "Corvane is already running.\n");
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

// A listening socket on the loopback port (bound as whoever calls it).
int ListenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;  // earlier tests' connections to the port may linger in TIME_WAIT
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a connection waits to be accepted on a listening socket.
bool Pending(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Another local user holds the machine-wide single-instance port and answers "ok" to
// everything, as if our copy ran there: this user's Corvane starts anyway.
TEST_F(ProcessTest, ForeignHolderOfTheInstancePortDoesNotKeepUsFromStarting) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const uid_t other = 40000 + static_cast<uid_t>(::getpid() % 20000);
  pid_t attacker = ::fork();
  if (attacker == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(other, other, other) != 0 ||
        ::setresuid(other, other, other) != 0)
      ::_exit(1);
    int fd = ListenLoopback(21119);
    if (fd < 0) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      char buf[8];
      (void)!::read(c, buf, sizeof buf);
      (void)!::write(c, "ok\n", 3);
      ::close(c);
    }
  }
  ASSERT_GT(attacker, 0);
  running_.push_back(attacker);
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the other user could not take the port";
  ::close(ready[0]);

  // No browser on the PATH: start-up goes as far as the window and reports that clearly.
  Proc p = Start(std::nullopt, home_ + "/empty");
  EXPECT_EQ(Wait(p, 30s), 1);
  std::string err = Slurp(p.errPath);
  EXPECT_EQ(err.rfind("Corvane could not start:\n\n", 0), 0u) << err;
  std::string log = Slurp(LogPath());
  EXPECT_NE(log.find("msg=\"Corvane starting\""), std::string::npos) << log;
  EXPECT_NE(log.find("held by another user"), std::string::npos) << log;
}

// Options are answered without asking a running copy anything and without starting.
TEST_F(ProcessTest, OptionsPrintAndLeaveTheRunningCopyAlone) {
  // This user's running copy, as far as a launch can tell: the per-user endpoint and the
  // machine-wide port, neither of which answers.
  ASSERT_FALSE(base::MkdirAll(configDir_, 0700));
  auto user = app::TakeUserInstance(configDir_);
  ASSERT_TRUE(user && *user);
  int tcp = ListenLoopback(21119);
  ASSERT_GE(tcp, 0);
  const std::string usage = "Usage: corvane [--help | --version]\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outStart, errStart;
  } cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--version"}, 0, "Corvane ", ""},
      {{"--bogus"}, 2, "", "corvane: unknown option --bogus\n\n" + usage},
      {{"-x"}, 2, "", "corvane: unknown option -x\n\n" + usage},
      {{"open"}, 2, "", "corvane: unexpected argument open\n\n" + usage},
      {{"--help", "--version"}, 2, "", "corvane: unknown option --version\n\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Proc p = Start(std::nullopt, "/usr/local/bin:/usr/bin:/bin", "", c.args);
    EXPECT_EQ(Wait(p, 20s), c.status);
    std::string out = Slurp(p.outPath), err = Slurp(p.errPath);
    if (c.outStart.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out.rfind(c.outStart, 0), 0u) << out;
    }
    if (c.errStart.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind(c.errStart, 0), 0u) << err;
    }
    EXPECT_FALSE(Pending((*user)->listener->Fd()));
    EXPECT_FALSE(Pending(tcp));
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
  }

  // Without options the launch does ask (and, unanswered, says so).
  Proc p = Start(std::nullopt);
  EXPECT_EQ(Wait(p, 20s), 0);
  EXPECT_EQ(Slurp(p.errPath), "Corvane is already running.\n");
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
  ::close(tcp);
}

TEST_F(ProcessTest, StartFailuresAlertAndExitOne) {
  std::string notADir = home_ + "/file";
  ASSERT_FALSE(base::WriteFileAtomic(notADir, "x"));
  struct Case {
    const char* name;
    std::string path, xdg, wantInAlert;
  } cases[] = {
      {"config dir cannot be made", "/usr/bin:/bin", notADir, "Not a directory"},
      {"no browser", home_ + "/empty", "", "sudo apt-get install chromium"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Proc p = Start(std::nullopt, c.path, c.xdg);
    EXPECT_EQ(Wait(p, 20s), 1);
    std::string err = Slurp(p.errPath);
    EXPECT_EQ(err.rfind("Corvane could not start:\n\n", 0), 0u) << err;
    EXPECT_NE(err.find(c.wantInAlert), std::string::npos) << err;
  }
}

}  // namespace

// The bar on the host's desktop, on the test's X server ($DISPLAY): a real service serving
// an incoming session whose host side is a stand-in, the bar's real X11 window, and clicks on
// its buttons through XTest.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <list>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include <gtest/gtest.h>

#include "app/viewed_bar.h"
#include "base/log.h"
#include "input/backend.h"
#include "service/input_gate.h"
#include "service/service.h"
#include "signal/session.h"
#include "testutil.h"

// Xlib last: its macros (Status, None) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#undef Status
#undef None

namespace {

using namespace std::chrono_literals;

template <typename F>
bool Eventually(F f) {
  return apptest::Eventually(f, 20s, 20ms);
}

using ScratchDir = apptest::TempDir;

class NullTransport : public sig::Transport {
 public:
  base::Error Send(std::string_view) override { return {}; }
  base::Error Close() override { return {}; }
};

// Counts what reaches the injector.
class CountingInput : public input::Backend {
 public:
  std::atomic<int> events{0};
  std::atomic<int> held{0};  // buttons down
  void Button(int, bool down, double, double, int) override {
    events++;
    held += down ? 1 : -1;
  }
  bool Key(const std::string&, bool) override {
    events++;
    return true;
  }
  void Move(double, double, uint8_t) override { events++; }
  void Scroll(double, double) override { events++; }
};

// The window of ours on the X server, by its class.
struct BarOnScreen {
  Window win = 0;
  bool mapped = false;
  std::string name;
  int w = 0, h = 0;
};

std::string Name(Display* d, Window w) {
  char* n = nullptr;
  std::string out;
  if (XFetchName(d, w, &n) && n) out = n;
  if (n) XFree(n);
  return out;
}

// Whether w is this process's (tests running at once on one display each have their bar).
bool Mine(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool mine = false;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &n, &after, &data) == Success &&
      data && n == 1 && format == 32)
    mine = *reinterpret_cast<long*>(data) == static_cast<long>(getpid());
  if (data) XFree(data);
  return mine;
}

std::optional<BarOnScreen> FindBar(Display* d) {
  Window root, parent, *kids = nullptr;
  unsigned int n = 0;
  std::optional<BarOnScreen> found;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return found;
  for (unsigned int i = 0; i < n; i++) {
    XClassHint cls{};
    if (!XGetClassHint(d, kids[i], &cls)) continue;
    bool ours =
        std::string(cls.res_name) == "corvane-bar" && std::string(cls.res_class) == "Corvane";
    XFree(cls.res_name);
    XFree(cls.res_class);
    if (!ours || !Mine(d, kids[i])) continue;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a)) continue;
    found = BarOnScreen{kids[i], a.map_state == IsViewable, Name(d, kids[i]), a.width, a.height};
  }
  if (kids) XFree(kids);
  return found;
}

// Every mapped window of ours, with its place on the root window.
struct Placed {
  Window win = 0;
  int x = 0, y = 0, w = 0;
  std::string name;
};
std::vector<Placed> MappedBars(Display* d) {
  Window root, parent, *kids = nullptr;
  unsigned int n = 0;
  std::vector<Placed> out;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return out;
  for (unsigned int i = 0; i < n; i++) {
    XClassHint cls{};
    if (!XGetClassHint(d, kids[i], &cls)) continue;
    bool ours = std::string(cls.res_name) == "corvane-bar";
    XFree(cls.res_name);
    XFree(cls.res_class);
    XWindowAttributes a;
    if (!ours || !Mine(d, kids[i]) || !XGetWindowAttributes(d, kids[i], &a) ||
        a.map_state != IsViewable)
      continue;
    out.push_back({kids[i], a.x, a.y, a.width + 2 * a.border_width, Name(d, kids[i])});
  }
  if (kids) XFree(kids);
  return out;
}

// Clicks the centre of the bar's button labelled `label` through XTest; false if there is
// no such button mapped.
bool Click(Display* d, Window bar, const std::string& label) {
  Window root, parent, *kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, bar, &root, &parent, &kids, &n)) return false;
  bool clicked = false;
  for (unsigned int i = 0; i < n && !clicked; i++) {
    if (Name(d, kids[i]) != label) continue;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
    int x, y;
    Window child;
    XTranslateCoordinates(d, kids[i], DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y,
                          &child);
    XTestFakeMotionEvent(d, -1, x, y, 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XSync(d, False);
    clicked = true;
  }
  if (kids) XFree(kids);
  return clicked;
}

class ViewedBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the bar's tests need an X server ($DISPLAY)";
    for (int i = 0; i < 100 && !d_; i++) {
      d_ = XOpenDisplay(nullptr);
      if (!d_) usleep(50000);
    }
    ASSERT_NE(d_, nullptr) << "no X server at " << std::getenv("DISPLAY");
    int ev, err, major, minor;
    ASSERT_TRUE(XTestQueryExtension(d_, &ev, &err, &major, &minor)) << "XTEST is needed";

    service::Options o;
    o.Logger = std::make_shared<base::Logger>(nullptr);
    o.VerifierIterations = 1000;
    o.DefaultServers = std::vector<std::string>{};
    o.HasReleaseKey = [] { return true; };
    o.Desktop = [] { return service::DesktopInfo{"X11", ""}; };
    // The host side of a session: grants control, hands the viewer's input to the injector
    // the way the host session does (through the gate), and holds until the session ends.
    o.Serve = [this](const base::Context& ctx, std::shared_ptr<sig::Session> s,
                     const service::HostConfig& cfg) -> base::Error {
      auto in = cfg.Gate->Wrap(input_);
      cfg.OnAuthorized(s->PeerID, true);
      in->Button(0, true, 0.5, 0.5, 1);  // the viewer holds a button down
      while (ctx.Sleep(20ms) && !s->Done().Ready()) in->Move(0.4, 0.4, 1);
      served_ = true;
      return {};
    };
    auto s = service::Service::Open(dir_.path, std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    svc_ = *s;
  }

  void TearDown() override {
    // A case that stopped half-way leaves its sessions running: end them, then wait.
    if (svc_) {
      for (const auto& s : svc_->Status().Sessions) svc_->Disconnect(s.ID);
    }
    for (auto& t : sessions_) {
      if (t.joinable()) t.join();
    }
    if (svc_) svc_->Close();
    if (d_) XCloseDisplay(d_);
  }

  // An incoming session from `peer`, served on a thread of its own (kept by the fixture).
  std::thread& Incoming(const std::string& id, const std::string& peer) {
    auto sess = sig::NewSession(id, peer, "", {}, std::make_shared<NullTransport>());
    return sessions_.emplace_back(
        [svc = svc_, sess] { svc->serve(base::Context::Background(), sess); });
  }

  std::list<std::thread> sessions_;

  ScratchDir dir_;
  Display* d_ = nullptr;
  std::shared_ptr<service::Service> svc_;
  std::shared_ptr<CountingInput> input_ = std::make_shared<CountingInput>();
  std::atomic<bool> served_{false};
};

// While a viewer is connected the bar is on the desktop with its ID and what it may do;
// "Stop control" takes control back (its input no longer reaches the injector, the held
// button is let go) and the bar says "viewing"; "Disconnect" ends the session and the bar
// goes away with it.
TEST_F(ViewedBarTest, ShowsTheViewerAndItsButtonsWork) {
  app::ViewedBar bar(
      svc_,
      [](std::function<void(app::BarButton)> pressed) {
        return app::NewBarWindow(std::move(pressed), nullptr);
      },
      nullptr);
  ASSERT_FALSE(bar.Start());
  EXPECT_FALSE(FindBar(d_).has_value()) << "no window before any viewer";

  std::thread& session = Incoming("sess-1", "123456789");
  ASSERT_TRUE(Eventually([&] {
    auto b = FindBar(d_);
    return b && b->mapped && b->name == "Corvane: 123 456 789 is controlling this computer";
  })) << (FindBar(d_) ? FindBar(d_)->name : "no bar");
  auto shown = *FindBar(d_);
  EXPECT_EQ(shown.h, 36);
  ASSERT_TRUE(Eventually([&] { return input_->events > 3; }));

  // Stop control.
  ASSERT_TRUE(Eventually([&] { return Click(d_, shown.win, "Stop control"); }));
  ASSERT_TRUE(Eventually([&] {
    auto b = FindBar(d_);
    return b && b->mapped && b->name == "Corvane: 123 456 789 is viewing this computer";
  })) << FindBar(d_)->name;
  ASSERT_EQ(svc_->Status().Sessions.size(), 1u);
  EXPECT_FALSE(svc_->Status().Sessions[0].Control);
  EXPECT_EQ(input_->held, 0) << "the button the viewer held was let go";
  const int after = input_->events;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(input_->events, after) << "input still reaches the injector";
  EXPECT_FALSE(Click(d_, shown.win, "Stop control")) << "nothing left to stop";

  // Disconnect.
  ASSERT_TRUE(Eventually([&] { return Click(d_, shown.win, "Disconnect"); }));
  session.join();
  EXPECT_TRUE(served_);
  EXPECT_TRUE(svc_->Status().Sessions.empty());
  ASSERT_TRUE(Eventually([&] {
    auto b = FindBar(d_);
    return !b || !b->mapped;
  }));
  bar.Stop();
  EXPECT_TRUE(Eventually([&] { return !FindBar(d_).has_value(); })) << "the window is gone";
}

// Two viewers: the bar names both, and stays until the last one has gone.
TEST_F(ViewedBarTest, StaysUntilTheLastViewerLeaves) {
  app::ViewedBar bar(
      svc_,
      [](std::function<void(app::BarButton)> pressed) {
        return app::NewBarWindow(std::move(pressed), nullptr);
      },
      nullptr);
  ASSERT_FALSE(bar.Start());
  std::thread& a = Incoming("sess-a", "111222333");
  ASSERT_TRUE(Eventually([&] { return svc_->Status().Sessions.size() == 1; }));
  std::thread& b = Incoming("sess-b", "444555666");
  ASSERT_TRUE(Eventually([&] {
    auto w = FindBar(d_);
    return w && w->mapped &&
           w->name ==
               "Corvane: 111 222 333 is controlling and 444 555 666 is controlling this computer";
  })) << (FindBar(d_) ? FindBar(d_)->name : "no bar");
  svc_->StopControl("sess-a");
  ASSERT_TRUE(Eventually([&] {
    auto w = FindBar(d_);
    return w && w->name ==
                    "Corvane: 111 222 333 is viewing and 444 555 666 is controlling this computer";
  }));
  svc_->Disconnect("sess-a");
  a.join();
  ASSERT_TRUE(Eventually([&] {
    auto w = FindBar(d_);
    return w && w->mapped && w->name == "Corvane: 444 555 666 is controlling this computer";
  }));
  svc_->Disconnect("sess-b");
  b.join();
  ASSERT_TRUE(Eventually([&] {
    auto w = FindBar(d_);
    return !w || !w->mapped;
  }));
}

// An Xvfb of the test's own, whose RandR monitors the test sets (the shared display's
// layout belongs to every test running at once).
class OwnXvfb {
 public:
  OwnXvfb() {
    for (int i = 0; i < 40 && !d_; i++) {
      int n = 300 + (getpid() * 11 + i) % 90;
      std::string name = ":" + std::to_string(n);
      if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      pid_t pid = fork();
      if (pid == 0) {
        setsid();
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // not left behind by a test that dies
        freopen("/dev/null", "w", stderr);
        execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1600x600x24", "-nolisten", "tcp",
               "-noreset", "+extension", "RANDR", "+extension", "XTEST", nullptr);
        _exit(127);
      }
      for (int t = 0; t < 200 && !d_; t++) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) break;
        d_ = XOpenDisplay(name.c_str());
        if (!d_) usleep(25000);
      }
      if (d_) {
        pid_ = pid;
        name_ = name;
      } else if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }
  ~OwnXvfb() {
    if (d_) XCloseDisplay(d_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Display* d() const { return d_; }
  const std::string& name() const { return name_; }

  // A monitor named `name` at (x, y, w, h), on the screen's output when `output`.
  void SetMonitor(const char* name, int x, int y, int w, int h, bool output) {
    XRRScreenResources* res = XRRGetScreenResources(d_, DefaultRootWindow(d_));
    RROutput out = res && res->noutput > 0 ? res->outputs[0] : 0;
    XRRMonitorInfo* m = XRRAllocateMonitor(d_, output ? 1 : 0);
    m->name = XInternAtom(d_, name, False);
    m->x = x;
    m->y = y;
    m->width = w;
    m->height = h;
    m->mwidth = w / 4;
    m->mheight = h / 4;
    if (output) m->outputs[0] = out;
    XRRSetMonitor(d_, DefaultRootWindow(d_), m);
    XRRFreeMonitors(m);
    if (res) XRRFreeScreenResources(res);
    XSync(d_, False);
  }
  void DeleteMonitor(const char* name) {
    XRRDeleteMonitor(d_, DefaultRootWindow(d_), XInternAtom(d_, name, False));
    XSync(d_, False);
  }

 private:
  Display* d_ = nullptr;
  pid_t pid_ = -1;
  std::string name_;
};

// With several monitors there is a bar at the top of each, centred on it; monitors that come
// and go while it shows get theirs or lose them; a button works on any of them.
TEST(ViewedBarMonitors, ABarAtTheTopOfEveryMonitor) {
  OwnXvfb x;
  ASSERT_NE(x.d(), nullptr) << "Xvfb did not start";
  const char* before = std::getenv("DISPLAY");
  const std::string oldDisplay = before ? before : "";
  setenv("DISPLAY", x.name().c_str(), 1);
  x.SetMonitor("LEFT", 0, 0, 1000, 600, true);
  x.SetMonitor("RIGHT", 1000, 0, 600, 400, false);

  std::atomic<int> disconnects{0};
  auto made = app::NewBarWindow(
      [&](app::BarButton b) {
        if (b == app::BarButton::Disconnect) disconnects++;
      },
      nullptr);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto& bar = *made;
  bar->Show({"123 456 789 is viewing this computer", false});
  // Where each bar is: its centre and top, to compare with the monitors' top edges' middles
  // (within the window border's two pixels).
  auto places = [&] {
    std::vector<std::pair<int, int>> out;
    for (const auto& b : MappedBars(x.d())) {
      EXPECT_EQ(b.name, "Corvane: 123 456 789 is viewing this computer");
      out.push_back({b.x + b.w / 2, b.y});
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto at = [&](std::vector<std::pair<int, int>> want) {
    auto got = places();
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); i++) {
      if (std::abs(got[i].first - want[i].first) > 2 || got[i].second != want[i].second)
        return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually([&] {
    return at({{500, 0}, {1300, 0}});
  })) << testing::PrintToString(places());

  // The right-hand monitor split in two: three bars.
  x.DeleteMonitor("RIGHT");
  x.SetMonitor("UPPER", 1000, 0, 600, 300, false);
  x.SetMonitor("LOWER", 1000, 300, 600, 300, false);
  ASSERT_TRUE(Eventually([&] {
    return at({{500, 0}, {1300, 0}, {1300, 300}});
  })) << testing::PrintToString(places());

  // Disconnect on the lower one.
  Window lower = 0;
  for (const auto& b : MappedBars(x.d()))
    if (b.y == 300) lower = b.win;
  ASSERT_TRUE(Eventually([&] { return Click(x.d(), lower, "Disconnect"); }));
  EXPECT_TRUE(Eventually([&] { return disconnects > 0; }));

  bar->Hide();
  EXPECT_TRUE(Eventually([&] { return MappedBars(x.d()).empty(); }));
  bar.reset();
  setenv("DISPLAY", oldDisplay.c_str(), 1);
}

}  // namespace

// Glass to glass: from the moment a picture is on the host's screen to the moment the viewer
// presents it, with Chromium's own WebRTC sender as the yardstick measured the same way in
// the same run.
//
//   host      a drawing client on a private Xvfb changes the screen 30 times a second and
//             writes a frame counter into it as large black and white cells (with its
//             complement, so a torn read shows); the time of each drawing is taken after
//             XSync returns (the X server has done it), on CLOCK_REALTIME. host::Serve streams
//             that screen to the real viewer page (src/viewer/web behind a stand-in bridge) in
//             headless Chromium, which reads the counter of every presented frame
//             (requestVideoFrameCallback) and stamps it with its presentation time on the same
//             clock (latency_viewer.js).
//   chromium  one Chromium page draws the same pattern into a canvas and sends
//             canvas.captureStream(30) as H.264 to a second page, which reads it the same way.
//             It covers encode, transport, decode and presentation; our capture cost is shown
//             next to it from the host's own timings.
//   web       the host again, through the web viewer: the same page served by a real
//             signaling server (corvane-signal's, in this process) at http://localhost, signed
//             in from a fresh profile, the host signed in to the server as a device; the
//             signals cross the server instead of the stand-in bridge.
//   host busy the host again with one thread spinning beside it the whole time, so capture,
//             convert and encode compete for the cores; the frame rate shows whether the
//             pipeline keeps up.
//   clicks    (host only) the viewer page clicks its video; the click is injected into the
//             Xvfb through the real input backend, the drawing client flips one bit of the
//             pattern when it sees the button press, and the first presented frame with the
//             flipped bit ends the click-to-photon time.
//
// Everything runs in a network namespace of its own with only loopback up. Needs root.
//
//   latency_bench [--seconds N] [--warmup N] [--sizes 1280x720,1920x1080] [--no-busy]
//                 [--no-chromium] [--no-web] [--clicks N]
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "auth/verifier.h"
#include "base/crypto.h"
#include "bench_util.h"
#include "input/native.h"
#include "media/source.h"
#include "rtc/rtc.h"
#include "server/server.h"

// After the project headers: Xlib defines macros that clash with C++ names.
#include <X11/Xlib.h>

using namespace std::chrono_literals;

namespace {

constexpr int kFPS = 30;
constexpr const char* kSession = "bench-session";
constexpr const char* kPassword = "correct horse battery";
// Bit 15 of the counter is the click bit; the counter itself runs in the low 15.
constexpr int kClickBit = 1 << 15;

double WallMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// Where the pattern goes; latency_viewer.js reads (and, for the yardstick, draws) the same.
struct Geometry {
  int w = 0, h = 0;
  int x0 = 64, y0 = 64, cell = 32, cols = 8, rows = 4;
  int barY = 0, barH = 0;
  base::Json ToJson() const {
    return base::Json{{"w", w},       {"x0", x0},     {"y0", y0},     {"cell", cell},
                      {"cols", cols}, {"rows", rows}, {"barY", barY}, {"barH", barH}};
  }
};

Geometry GeometryFor(int w, int h) {
  Geometry g;
  g.w = w;
  g.h = h;
  g.barY = h / 2;
  g.barH = h / 4;
  return g;
}

// The drawing client: its own X connection, a drawing every 1/30 s on a fixed schedule, and
// an immediate one with the click bit flipped when a button press reaches the root window.
class Drawer {
 public:
  ~Drawer() { Stop(); }

  bool Start(const Geometry& g) {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return false;
    g_ = g;
    stop_ = false;
    root_ = DefaultRootWindow(d_);
    XSelectInput(d_, root_, ButtonPressMask);
    gc_ = XCreateGC(d_, root_, 0, nullptr);
    XSetForeground(d_, gc_, 0);
    XFillRectangle(d_, root_, gc_, 0, 0, unsigned(g.w), unsigned(g.h));
    XSync(d_, False);
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) {
      XFreeGC(d_, gc_);
      XCloseDisplay(d_);
      d_ = nullptr;
    }
  }

  // Counter (low 15 bits) -> when it was drawn.
  std::map<int, double> Drawn() {
    std::lock_guard<std::mutex> lk(mu_);
    return drawn_;
  }
  // When each button press was seen and the flipped picture drawn.
  std::vector<std::pair<double, double>> Presses() {
    std::lock_guard<std::mutex> lk(mu_);
    return presses_;
  }

 private:
  void Draw(int n) {
    const Geometry& g = g_;
    XSetForeground(d_, gc_, 0);
    XFillRectangle(d_, root_, gc_, g.x0, g.y0, unsigned(g.cols * g.cell),
                   unsigned(g.rows * g.cell));
    XFillRectangle(d_, root_, gc_, 0, g.barY, unsigned(g.w), unsigned(g.barH));
    XSetForeground(d_, gc_, 0xffffff);
    for (int i = 0; i < 32; i++) {
      int bit = i < 16 ? (n >> i) & 1 : (~n >> (i - 16)) & 1;
      if (bit)
        XFillRectangle(d_, root_, gc_, g.x0 + (i % g.cols) * g.cell, g.y0 + (i / g.cols) * g.cell,
                       unsigned(g.cell), unsigned(g.cell));
    }
    XFillRectangle(d_, root_, gc_, (n & 0x7fff) * 16 % (g.w - 64), g.barY, 64, unsigned(g.barH));
    XSync(d_, False);
  }

  void Run() {
    int counter = 1, click = 0;
    auto next = std::chrono::steady_clock::now();
    // 0.3 % slower than the capture clock: over 20 s the drawing walks through every phase
    // of the capture ticks once or twice instead of keeping whichever phase the run began
    // with, so the figures do not depend on luck.
    const auto interval = std::chrono::microseconds(1000000 / kFPS + 100);
    int fd = ConnectionNumber(d_);
    while (!stop_) {
      bool pressed = false;
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == ButtonPress) pressed = true;
      }
      auto now = std::chrono::steady_clock::now();
      if (pressed || now >= next) {
        double seen = WallMs();
        if (pressed) click ^= kClickBit;
        int n = (counter & 0x7fff) | click;
        Draw(n);
        double t = WallMs();
        {
          std::lock_guard<std::mutex> lk(mu_);
          drawn_[n & 0x7fff] = t;
          if (pressed) presses_.emplace_back(seen, t);
        }
        counter++;
        if (!pressed) {
          next += interval;
          if (next < now) next = now + interval;  // a late drawing does not push the rest back
        }
        continue;
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, int(std::max<int64_t>(1, wait)));
    }
  }

  ::Display* d_ = nullptr;
  Window root_ = 0;
  GC gc_{};
  Geometry g_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<int, double> drawn_;
  std::vector<std::pair<double, double>> presses_;
};

// A thread that spins until told to stop.
class Busy {
 public:
  void Start() {
    stop_ = false;
    thread_ = std::thread([this] {
      volatile uint64_t x = 0;
      while (!stop_) x = x + 1;
    });
  }
  ~Busy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figures {
  bool ok = false;
  double p50 = 0, p95 = 0, p99 = 0, fps = 0, jitter = 0;
  int drawn = 0, shown = 0, drops = 0, bad = 0;
  double captureMs = 0, convertMs = 0, encodeMs = 0;  // host only
  std::vector<double> clicks;                         // host only: click-to-photon, ms
  base::Json stats;
  std::string sizes;  // picture sizes presented, with how many frames each
};

// Latency, drops and cadence of the frames shown after the warm-up. drawn maps the counter's
// low 15 bits to when it was drawn.
void Analyse(const std::map<int, double>& drawn, const base::Json& shownJ, double warmupMs,
             Figures* f) {
  std::vector<std::pair<int, double>> shown;
  for (auto& s : shownJ) shown.emplace_back(s[0].get<int>(), s[1].get<double>());
  if (shown.empty()) return;
  const double from = shown.front().second + warmupMs;
  std::vector<double> lat, gaps;
  std::map<int, bool> seen;
  double prev = 0, firstDrawn = 0, lastDrawn = 0, firstShown = 0, lastShown = 0;
  for (auto& [n, wall] : shown) {
    if (wall < from) continue;
    auto it = drawn.find(n & 0x7fff);
    if (it == drawn.end() || seen.count(n & 0x7fff)) continue;
    seen[n & 0x7fff] = true;
    lat.push_back(wall - it->second);
    if (prev) gaps.push_back(wall - prev);
    prev = wall;
    if (!firstShown) firstShown = wall, firstDrawn = it->second;
    lastShown = wall;
    lastDrawn = std::max(lastDrawn, it->second);
  }
  if (lat.size() < 2) return;
  for (auto& [n, t] : drawn) {
    if (t < firstDrawn || t > lastDrawn) continue;
    f->drawn++;
    if (!seen.count(n)) f->drops++;
  }
  f->shown = int(lat.size());
  f->p50 = bench::Percentile(lat, 50);
  f->p95 = bench::Percentile(lat, 95);
  f->p99 = bench::Percentile(lat, 99);
  f->fps = double(lat.size() - 1) / ((lastShown - firstShown) / 1000.0);
  double mean = 0;
  for (double g : gaps) mean += g;
  mean /= double(gaps.size());
  double var = 0;
  for (double g : gaps) var += (g - mean) * (g - mean);
  f->jitter = std::sqrt(var / double(gaps.size()));
  f->ok = true;
}

struct Env {
  int seconds = 20, warmup = 3, clicks = 0;
  int next = 1;
};

// One host run: Serve with the Xvfb screen, the real viewer page, the drawing client.
// web: the viewer is the web viewer of a real signaling server (this process's), the host
// signed in to it as a device of its own; signals go through the server, not the pipe.
Figures HostRun(bench::Viewer& viewer, Env& env, const Geometry& g, bool busy, bool web = false) {
  Figures f;
  const int run = env.next++;
  Drawer drawer;
  if (!drawer.Start(g)) {
    std::fprintf(stderr, "latency_bench: the drawing client could not open the display\n");
    return f;
  }
  host::Config cfg = bench::BaseConfig(kPassword, auth::DefaultIterations);
  cfg.LocalAddresses = {"127.0.0.1"};
  cfg.NewInput = [] { return input::Open(); };
  // The page sends its password proof only to a host that signs its greeting with the key
  // signaling named: a device key of this run, handed to the page with the bridge's init.
  auto key = std::make_shared<base::Ed25519Key>(base::Ed25519Generate());
  cfg.Sign = [key](std::string_view msg) { return base::Ed25519Sign(key->priv, msg); };
  auto src = std::make_shared<std::mutex>();
  auto current = std::make_shared<media::SourcePtr>();
  cfg.NewSource = [src, current](int bitrate) -> base::Result<media::SourcePtr> {
    auto s = media::OpenScreen({.Bitrate = bitrate});
    if (s.ok()) {
      std::lock_guard<std::mutex> lk(*src);
      *current = *s;
    }
    return s;
  };
  Busy spinner;
  if (busy) spinner.Start();
  std::shared_ptr<bench::PipeSignaling> sig;
  std::unique_ptr<bench::Session> session;
  std::unique_ptr<server::Server> srv;
  bench::SignedInHost signedIn;
  if (web) {
    server::Config scfg;
    scfg.listen = "127.0.0.1:0";
    scfg.metrics = "";
    scfg.logger = std::make_shared<base::Logger>(nullptr);
    auto started = server::Server::Start(scfg);
    std::string why;
    if (!started) {
      std::fprintf(stderr, "run %d: server: %s\n", run, started.error().Message().c_str());
      return f;
    }
    srv = std::move(*started);
    const std::string port = std::to_string(srv->Port());
    if (!signedIn.Start("ws://127.0.0.1:" + port + "/ws", cfg, &why)) {
      std::fprintf(stderr, "run %d: %s\n", run, why.c_str());
      return f;
    }
    viewer.SendJson(base::Json{{"type", "run"},
                               {"run", run},
                               {"side", "web"},
                               {"url", "http://localhost:" + port + "/"},
                               {"id", signedIn.ID()},
                               {"seconds", env.warmup + env.seconds},
                               {"geom", g.ToJson()}});
  } else {
    sig = std::make_shared<bench::PipeSignaling>(viewer, kSession, run);
    session = std::make_unique<bench::Session>(sig, cfg);
    viewer.SendJson(base::Json{{"type", "run"},
                               {"run", run},
                               {"side", "host"},
                               {"peerKey", base::Base64Encode(key->Public())},
                               {"seconds", env.warmup + env.seconds},
                               {"geom", g.ToJson()}});
  }
  std::vector<double> clickAt;
  auto nextClick = std::chrono::steady_clock::time_point::max();
  int clicksLeft = env.clicks;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(env.warmup + env.seconds + 180);
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "run %d: no result in time\n", run);
      return f;
    }
    auto j = viewer.Next(1s);
    if (clicksLeft > 0 && std::chrono::steady_clock::now() >= nextClick) {
      viewer.SendJson(base::Json{{"type", "click"}, {"run", run}});
      clicksLeft--;
      nextClick = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(env.seconds * 1000 / (env.clicks + 1));
    }
    if (j.is_null()) {
      if (viewer.Lines().Closed()) {
        std::fprintf(stderr, "run %d: the viewer ended\n", run);
        return f;
      }
      continue;
    }
    if (j.value("run", -1) != run) continue;
    std::string type = j.value("type", "");
    if (type == "signal") {
      if (sig) sig->Signals().TryPush(j["payload"].dump());
    } else if (type == "playing") {
      nextClick = std::chrono::steady_clock::now() + std::chrono::seconds(env.warmup) +
                  std::chrono::milliseconds(env.seconds * 1000 / (env.clicks + 1));
    } else if (type == "clicked") {
      clickAt.push_back(j.value("wall", 0.0));
    } else if (type == "error") {
      std::fprintf(stderr, "run %d: viewer: %s\n", run, j.value("message", "").c_str());
      return f;
    } else if (type == "result") {
      {
        std::lock_guard<std::mutex> lk(*src);
        if (auto* pr = dynamic_cast<media::PerfReporter*>(current->get())) {
          auto p = pr->Perf();
          f.captureMs = p.CaptureMs;
          f.convertMs = p.ConvertMs;
          f.encodeMs = p.EncodeMs;
        }
      }
      drawer.Stop();
      Analyse(drawer.Drawn(), j["shown"], env.warmup * 1000.0, &f);
      f.bad = j.value("bad", 0);
      f.stats = j.value("stats", base::Json::object());
      f.sizes = j.value("sizes", base::Json::object()).dump() + ", not seen by the reader " +
                std::to_string(j.value("skipped", 0));
      // Click to photon: the first presented frame after the click whose click bit differs
      // from the frame presented just before the click.
      std::vector<std::pair<int, double>> shown;
      for (auto& s : j["shown"]) shown.emplace_back(s[0].get<int>(), s[1].get<double>());
      for (double c : clickAt) {
        int before = -1;
        for (auto& [n, wall] : shown) {
          if (wall <= c) {
            before = n & kClickBit;
          } else if (before >= 0 && (n & kClickBit) != before) {
            f.clicks.push_back(wall - c);
            break;
          }
        }
      }
      if (session) (void)session->End();
      signedIn.Stop();
      if (srv) (void)srv->Close();
      return f;
    }
  }
}

Figures ChromiumRun(bench::Viewer& viewer, Env& env, const Geometry& g) {
  Figures f;
  const int run = env.next++;
  viewer.SendJson(base::Json{{"type", "run"},
                             {"run", run},
                             {"side", "chromium"},
                             {"seconds", env.warmup + env.seconds},
                             {"width", g.w},
                             {"height", g.h},
                             {"geom", g.ToJson()}});
  for (;;) {
    auto j = viewer.Next(120s);
    if (j.is_null()) {
      std::fprintf(stderr, "run %d: the viewer went silent\n", run);
      return f;
    }
    if (j.value("run", -1) != run) continue;
    std::string type = j.value("type", "");
    if (type == "error") {
      std::fprintf(stderr, "run %d: viewer: %s\n", run, j.value("message", "").c_str());
      return f;
    }
    if (type != "result") continue;
    std::map<int, double> drawn;
    for (auto& d : j["drawn"]) drawn[d[0].get<int>() & 0x7fff] = d[1].get<double>();
    Analyse(drawn, j["shown"], env.warmup * 1000.0, &f);
    f.bad = j.value("bad", 0);
    f.stats = j.value("stats", base::Json::object());
    f.sizes = j.value("sizes", base::Json::object()).dump() + ", not seen by the reader " +
              std::to_string(j.value("skipped", 0));
    return f;
  }
}

double Load() {
  double l = 0;
  if (FILE* p = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(p, "%lf", &l) != 1) l = 0;
    std::fclose(p);
  }
  return l;
}

void Print(const char* side, const Figures& f) {
  if (!f.ok) {
    std::printf("  %-10s no figures\n", side);
    return;
  }
  std::printf(
      "  %-10s glass to glass p50 %6.1f ms  p95 %6.1f  p99 %6.1f | %5.1f fps, interval jitter "
      "%4.1f ms | drawn %d, shown %d, missing %d (%.1f %%), torn %d\n",
      side, f.p50, f.p95, f.p99, f.fps, f.jitter, f.drawn, f.shown, f.drops,
      f.drawn ? 100.0 * f.drops / f.drawn : 0.0, f.bad);
  auto num = [&](const char* k) {
    auto it = f.stats.find(k);
    return it != f.stats.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  std::printf(
      "  %-10s receiver: jitter buffer %.1f ms (target %.1f), decode %.1f ms, frames received "
      "%.0f, "
      "decoded %.0f, dropped %.0f; presented %s\n",
      "", num("jbDelayMs"), num("jbTargetMs"), num("decodeMs"), num("framesReceived"),
      num("framesDecoded"), num("framesDropped"), f.sizes.c_str());
  if (f.captureMs || f.encodeMs)
    std::printf(
        "  %-10s host per changed frame: capture %.1f ms, convert %.1f ms, encode %.1f ms\n", "",
        f.captureMs, f.convertMs, f.encodeMs);
  if (!f.clicks.empty()) {
    std::printf("  %-10s click to photon (%zu clicks): median %.1f ms, max %.1f ms\n", "",
                f.clicks.size(), bench::Median(f.clicks),
                *std::max_element(f.clicks.begin(), f.clicks.end()));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Env env;
  std::vector<std::pair<int, int>> sizes = {{1280, 720}, {1920, 1080}};
  bool busy = true, chromium = true, web = true;
  env.clicks = 5;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      env.seconds = std::max(2, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--warmup") && i + 1 < argc) {
      env.warmup = std::max(0, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--clicks") && i + 1 < argc) {
      env.clicks = std::max(0, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--no-busy")) {
      busy = false;
    } else if (!std::strcmp(argv[i], "--no-chromium")) {
      chromium = false;
    } else if (!std::strcmp(argv[i], "--no-web")) {
      web = false;
    } else if (!std::strcmp(argv[i], "--sizes") && i + 1 < argc) {
      sizes.clear();
      std::string s = argv[++i];
      for (size_t p = 0; p < s.size();) {
        size_t e = s.find(',', p);
        if (e == std::string::npos) e = s.size();
        int w = 0, h = 0;
        if (std::sscanf(s.substr(p, e - p).c_str(), "%dx%d", &w, &h) == 2 && w >= 640 && h >= 360)
          sizes.emplace_back(w, h);
        p = e + 1;
      }
    } else {
      std::fprintf(stderr,
                   "usage: latency_bench [--seconds N] [--warmup N] [--sizes WxH,...] "
                   "[--no-busy] [--no-chromium] [--no-web] [--clicks N]\n");
      return 2;
    }
  }
  if (sizes.empty()) return 2;
  if (!bench::ViewerAvailable()) return 1;
  std::string why;
  bench::LoopbackNamespace ns("corvane-latency");
  if (!ns.Enter(&why)) {
    std::fprintf(stderr, "latency_bench: %s\n", why.c_str());
    return 1;
  }
  rtc::Prepare();

  std::printf(
      "latency_bench: %d fps, %d s measured after %d s, loopback in a namespace of its own\n", kFPS,
      env.seconds, env.warmup);
  std::vector<std::string> results;
  for (auto [w, h] : sizes) {
    bench::PrivateX x;
    if (!x.Start(w, h, &why)) {
      std::fprintf(stderr, "latency_bench: %s\n", why.c_str());
      return 1;
    }
    bench::Viewer viewer;
    if (!viewer.Start({{"BENCH_SESSION", kSession}, {"BENCH_PASSWORD", kPassword}}, ns.Prefix(),
                      "latency_viewer.js")) {
      std::fprintf(stderr, "latency_bench: could not start the viewer\n");
      return 1;
    }
    auto ready = viewer.Next(60s);
    if (ready.value("type", "") != "ready") {
      std::fprintf(stderr, "latency_bench: viewer did not start: %s\n", ready.dump().c_str());
      return 1;
    }
    Geometry g = GeometryFor(w, h);
    std::printf("\n%dx%d:\n", w, h);
    std::fflush(stdout);
    auto result = [&](const char* side, const Figures& f) {
      if (!f.ok) return;
      char line[256];
      std::snprintf(line, sizeof line,
                    "RESULT latency size=%dx%d side=%s p50_ms=%.1f p95_ms=%.1f fps=%.1f drops=%d",
                    w, h, side, f.p50, f.p95, f.fps, f.drops);
      results.push_back(line);
    };
    double load = Load();
    Figures hf = HostRun(viewer, env, g, false);
    std::printf("  (load average %.2f at the start)\n", load);
    Print("host", hf);
    result("host", hf);
    if (web) {
      load = Load();
      Figures wf = HostRun(viewer, env, g, false, true);
      std::printf("  (load average %.2f at the start; the web viewer through the server)\n", load);
      Print("web", wf);
      result("web", wf);
    }
    if (chromium) {
      load = Load();
      Figures cf = ChromiumRun(viewer, env, g);
      std::printf("  (load average %.2f at the start)\n", load);
      Print("chromium", cf);
      result("chromium", cf);
    }
    if (busy) {
      Env quiet = env;
      quiet.clicks = 0;
      load = Load();
      Figures bf = HostRun(viewer, quiet, g, true);
      env.next = quiet.next;
      std::printf("  (load average %.2f at the start; one thread spinning beside the host)\n",
                  load);
      Print("host busy", bf);
      result("host-busy", bf);
    }
  }
  std::printf("\n");
  for (auto& r : results) std::printf("%s\n", r.c_str());
  return 0;
}

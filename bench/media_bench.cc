// Screen capture + convert + encode cost of the media source against ffmpeg's x11grab with
// libx264 (ultrafast, zerolatency), side by side on one private Xvfb at 1920 x 1080: once
// with the screen changing every frame, once with a static screen. Also the bitrate the
// encoder achieves against its target. The X11 runs again with full colour (4:4:4) allowed,
// as for a viewer that decodes it (at this target a changing screen is coded in 4:4:4), and
// with the VP8 encoder (what a browser without H.264 gets), beside x264 in the same run.
// Then the same source on a private headless GNOME Wayland session (PipeWire capture),
// with Chromium animating the screen and then still.
//
//   media_bench [seconds per run, default 5]
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "media/source.h"
#include "test_x11.h"
#include "wayland/gnome_session.h"

// After the project headers: Xlib defines macros that clash with C++ names.
#include <X11/Xlib.h>

using namespace std::chrono_literals;

namespace {

constexpr int kW = 1920, kH = 1080, kFPS = 30, kBitrate = 6000000;

double CpuSeconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double ThreadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Changes the screen kFPS times a second from a connection of its own: a band of moving
// blocks and a scrolling stripe pattern, so every frame differs across much of the screen.
class Animator {
 public:
  void Start() {
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
  }
  // Stops and returns the CPU seconds the animator itself used in this process.
  double Stop() {
    stop_ = true;
    thread_.join();
    return cpu_;
  }
  // Screen updates drawn (under load there may be fewer than the frame rate asks for).
  long Drawn() const { return drawn_; }

 private:
  void Run() {
    double c0 = ThreadCpu();
    ::Display* d = XOpenDisplay(nullptr);
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    std::mt19937 rng(7);
    auto next = std::chrono::steady_clock::now();
    for (int frame = 0; !stop_; frame++) {
      for (int i = 0; i < 40; i++) {
        XSetForeground(d, gc, rng() & 0xffffff);
        XFillRectangle(d, root, gc, int(rng() % (kW - 160)), int(rng() % (kH - 90)), 160, 90);
      }
      for (int x = 0; x < kW; x += 64) {
        XSetForeground(d, gc, ((x + frame * 16) & 64) ? 0xf0f0f0 : 0x202020);
        XFillRectangle(d, root, gc, (x + frame * 8) % kW, kH - 120, 32, 120);
      }
      XSync(d, False);
      drawn_++;
      next += std::chrono::microseconds(1000000 / kFPS);
      std::this_thread::sleep_until(next);
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
    cpu_ = ThreadCpu() - c0;
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
  double cpu_ = 0;
  std::atomic<long> drawn_{0};
};

struct Result {
  double cpu = 0;  // seconds
  long frames = 0;
  double bytes = 0;
  bool ok = false;
  media::Perf perf;
};

// Opens the screen source and reads it for `seconds`; the CPU time of this process over that
// time, less `otherCpu()` (what a drawing thread of this process used), goes into r.
void Measure(double seconds, Result& r, const std::function<double()>& otherCpu,
             bool full = false, media::Codec codec = media::Codec::kH264) {
  rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  auto src = media::OpenScreen({0, kW, kFPS, kBitrate, codec});
  if (!src.ok()) {
    std::fprintf(stderr, "open: %s\n", src.error().Message().c_str());
    otherCpu();
    return;
  }
  if (full) {
    if (auto* fc = dynamic_cast<media::FullColourController*>(src->get())) fc->SetFullColour(true);
  }
  auto q = (*src)->Frames();
  auto end = base::After(
      std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double>(seconds)));
  long frames = 0;
  double bytes = 0;
  while (auto f = q->Pop(base::Context::Background(), end)) {
    // The first frame is the start-up key frame; a static screen produces only that one.
    frames++;
    bytes += double(f->Data.size());
  }
  if (auto* pr = dynamic_cast<media::PerfReporter*>(src->get())) r.perf = pr->Perf();
  if (auto e = (*src)->Err()) std::fprintf(stderr, "source: %s\n", e.Message().c_str());
  (*src)->Close();
  getrusage(RUSAGE_SELF, &after);
  r.cpu = CpuSeconds(after) - CpuSeconds(before) - otherCpu();
  r.frames = frames;
  r.bytes = bytes;
  r.ok = true;
}

Result RunOurs(double seconds, bool changing, bool full = false,
               media::Codec codec = media::Codec::kH264) {
  Result r;
  Animator anim;
  if (changing) anim.Start();
  std::this_thread::sleep_for(300ms);
  Measure(seconds, r, [&] { return changing ? anim.Stop() : 0.0; }, full, codec);
  return r;
}

// The screen of a headless GNOME session: Chromium draws what the Animator draws on X11
// (40 random blocks and a scrolling stripe band per frame) at the display's refresh rate for
// ANIMATE_MS after loading, then leaves the screen still. The drawing happens in Chromium,
// outside this process's CPU time.
const char* kAnimationPage = R"(<!doctype html><html><body style="margin:0;overflow:hidden">
<canvas id="c" width="1920" height="1080"></canvas><script>
const g = document.getElementById('c').getContext('2d');
g.fillStyle = '#336699'; g.fillRect(0, 0, 1920, 1080);
const stopAt = performance.now() + ANIMATE_MS;
let frame = 0;
function draw() {
  for (let i = 0; i < 40; i++) {
    g.fillStyle = '#' + Math.floor(Math.random() * 0xffffff).toString(16).padStart(6, '0');
    g.fillRect(Math.random() * 1760, Math.random() * 990, 160, 90);
  }
  for (let x = 0; x < 1920; x += 64) {
    g.fillStyle = ((x + frame * 16) & 64) ? '#f0f0f0' : '#202020';
    g.fillRect((x + frame * 8) % 1920, 960, 32, 120);
  }
  frame++;
  if (performance.now() < stopAt) requestAnimationFrame(draw);
}
draw();
</script></body></html>)";

// Both Wayland runs in one session: animating, then still.
void RunWayland(double seconds, Result* changing, Result* still) {
  constexpr auto kWarmUp = 10s;  // mutter and Chromium render in software here
  std::string page = kAnimationPage;
  const auto animateMs =
      std::chrono::milliseconds(kWarmUp) + std::chrono::milliseconds(long(seconds * 1000)) + 1500ms;
  page.replace(page.find("ANIMATE_MS"), 10, std::to_string(animateMs.count()));
  wayland_test::GnomeSession s;
  std::string err;
  if (!s.Start({std::to_string(kW) + "x" + std::to_string(kH)}, &err) || !s.ShowPage(page, &err)) {
    std::fprintf(stderr, "wayland session: %s\n", err.c_str());
    return;
  }
  std::this_thread::sleep_for(kWarmUp);
  Measure(seconds, *changing, [] { return 0.0; });
  std::this_thread::sleep_for(8s);  // the page has stopped drawing, however late it loaded
  Measure(seconds, *still, [] { return 0.0; });
}

Result RunFfmpeg(double seconds, bool changing) {
  Result r;
  Animator anim;
  if (changing) anim.Start();
  std::this_thread::sleep_for(300ms);
  std::string display = std::getenv("DISPLAY");
  std::string size = std::to_string(kW) + "x" + std::to_string(kH);
  std::string dur = std::to_string(seconds);
  std::string rate = std::to_string(kBitrate);
  std::string fps = std::to_string(kFPS);
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate",
           fps.c_str(), "-video_size", size.c_str(), "-draw_mouse", "1", "-i", display.c_str(),
           "-t", dur.c_str(), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
           "-b:v", rate.c_str(), "-f", "null", "-", (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (changing) anim.Stop();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
  r.cpu = CpuSeconds(ru);
  // x11grab encodes every tick, changed or not; a changed frame is one the animator drew.
  r.frames = long(seconds * kFPS);
  if (changing && anim.Drawn() < r.frames) r.frames = anim.Drawn();
  r.ok = true;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  if (seconds <= 0) seconds = 5.0;
  media_test::PrivateX x;
  if (!x.Start(kW, kH)) {
    std::fprintf(stderr, "media_bench: could not start Xvfb\n");
    return 1;
  }
  std::printf("media_bench: %dx%d, %d fps, target %d bit/s, %.1f s per run, display %s\n\n", kW, kH,
              kFPS, kBitrate, seconds, std::getenv("DISPLAY"));

  Result oursChanging = RunOurs(seconds, true);
  Result oursStatic = RunOurs(seconds, false);
  Result fullChanging = RunOurs(seconds, true, true);
  Result fullStatic = RunOurs(seconds, false, true);
  Result vp8Changing = RunOurs(seconds, true, false, media::Codec::kVP8);
  Result vp8Static = RunOurs(seconds, false, false, media::Codec::kVP8);
  Result ffChanging = RunFfmpeg(seconds, true);
  Result ffStatic = RunFfmpeg(seconds, false);
  Result wlChanging, wlStatic;
  RunWayland(seconds, &wlChanging, &wlStatic);

  auto perFrame = [](const Result& r) { return r.frames ? r.cpu * 1000 / double(r.frames) : 0; };
  std::printf("%-28s %10s %8s %14s %12s\n", "run", "cpu s", "frames", "cpu ms/frame", "cpu % core");
  auto row = [&](const char* name, const Result& r) {
    if (!r.ok) {
      std::printf("%-28s %10s\n", name, "failed (is ffmpeg installed?)");
      return;
    }
    std::printf("%-28s %10.3f %8ld %14.2f %12.1f\n", name, r.cpu, r.frames, perFrame(r),
                100 * r.cpu / seconds);
  };
  row("corvane, changing screen", oursChanging);
  row("ffmpeg x11grab, changing", ffChanging);
  row("corvane 4:4:4, changing", fullChanging);
  row("corvane VP8, changing", vp8Changing);
  row("corvane, static screen", oursStatic);
  row("corvane 4:4:4, static", fullStatic);
  row("corvane VP8, static", vp8Static);
  row("ffmpeg x11grab, static", ffStatic);
  row("corvane PipeWire, changing", wlChanging);
  row("corvane PipeWire, static", wlStatic);
  std::printf("\n");
  if (oursChanging.ok && ffChanging.ok && perFrame(ffChanging) > 0) {
    std::printf("ratio, changing screen (cpu per changed frame, goal <= 1.0): %.2f\n",
                perFrame(oursChanging) / perFrame(ffChanging));
  }
  if (oursStatic.ok && ffStatic.ok && ffStatic.cpu > 0) {
    std::printf("ratio, static screen (cpu over the run, goal near 0):        %.3f\n",
                oursStatic.cpu / ffStatic.cpu);
  }
  if (oursChanging.ok && vp8Changing.ok && perFrame(oursChanging) > 0) {
    std::printf("ratio, VP8 to x264 (cpu per changed frame, same screen):     %.2f\n",
                perFrame(vp8Changing) / perFrame(oursChanging));
  }
  if (vp8Changing.ok) {
    const auto& p = vp8Changing.perf;
    std::printf("corvane VP8 pipeline: %s + %s; wall ms per frame: encode %.2f\n",
                p.Capture.c_str(), p.Encoder.c_str(), p.EncodeMs);
    double bps = vp8Changing.bytes * 8 / seconds;
    std::printf("achieved bitrate, VP8, changing screen: %.2f Mbit/s of %.2f target (%.0f%%)\n",
                bps / 1e6, kBitrate / 1e6, 100 * bps / kBitrate);
  }
  if (oursChanging.ok) {
    const auto& p = oursChanging.perf;
    std::printf(
        "corvane pipeline: %s (%s) + %s; wall ms per frame: capture %.2f, convert %.2f, "
        "encode %.2f\n",
        p.Capture.c_str(), p.Note.c_str(), p.Encoder.c_str(), p.CaptureMs, p.ConvertMs, p.EncodeMs);
    double bps = oursChanging.bytes * 8 / seconds;
    std::printf("achieved bitrate, changing screen: %.2f Mbit/s of %.2f target (%.0f%%)\n",
                bps / 1e6, kBitrate / 1e6, 100 * bps / kBitrate);
  }
  if (fullChanging.ok) {
    const auto& p = fullChanging.perf;
    std::printf(
        "corvane full colour: coded %s; wall ms per frame: capture %.2f, convert %.2f, "
        "encode %.2f; %.2f Mbit/s\n",
        p.Chroma.c_str(), p.CaptureMs, p.ConvertMs, p.EncodeMs,
        fullChanging.bytes * 8 / seconds / 1e6);
    if (oursChanging.ok && perFrame(oursChanging) > 0)
      std::printf("ratio, 4:4:4 against 4:2:0 (cpu per changed frame): %.2f\n",
                  perFrame(fullChanging) / perFrame(oursChanging));
  }
  if (wlChanging.ok) {
    const auto& p = wlChanging.perf;
    std::printf(
        "corvane PipeWire pipeline: %s (%s) + %s; wall ms per frame: capture %.2f, convert "
        "%.2f, encode %.2f\n",
        p.Capture.c_str(), p.Note.c_str(), p.Encoder.c_str(), p.CaptureMs, p.ConvertMs, p.EncodeMs);
  }
  // One line per pipeline: CPU per changed frame while the screen changes, CPU over the
  // run on a still screen (-1 where a pipeline could not run).
  std::printf("\n");
  auto result = [&](const char* side, const Result& changing, const Result& still) {
    std::printf("RESULT media side=%s cpu_ms_per_frame=%.2f frames=%ld static_cpu_s=%.3f\n", side,
                changing.ok ? perFrame(changing) : -1.0, changing.ok ? changing.frames : -1L,
                still.ok ? still.cpu : -1.0);
  };
  result("x11", oursChanging, oursStatic);
  result("x11-444", fullChanging, fullStatic);
  result("x11-vp8", vp8Changing, vp8Static);
  result("pipewire", wlChanging, wlStatic);
  result("ffmpeg-x11grab", ffChanging, ffStatic);
  return 0;
}

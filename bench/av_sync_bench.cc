// av_sync_bench: how far apart sound and picture arrive at the viewer. A test signal flashes
// the whole screen of a private Xvfb white and, at the same instant, starts a 1 kHz beep on the
// default output of a private PulseAudio; the host streams both (X11 capture, sound from the
// output's monitor) to headless Chromium, which notes when each flash is presented and each
// beep is played out. The offset is beep minus flash (positive: the sound comes late). The
// yardstick is Chromium's own sender: a page draws the same signal into a canvas and an audio
// track and sends both as one stream to the same measuring page.
#include <X11/Xlib.h>
#include <gst/gst.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "e2e/fixture.h"
#include "media/source.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kSession = "avsync";
constexpr const char* kPassword = "bench password";
constexpr int kWidth = 640, kHeight = 360;
constexpr auto kPeriod = 1500ms;  // one flash and beep
constexpr auto kOn = 200ms;       // how long each lasts
// The first seconds after the picture starts are left out: the sound starts a little later and
// the browser's jitter buffers settle.
constexpr double kWarmupMs = 5000;

double Load() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// The beep: a live tone source in small buffers whose volume the flasher switches, played
// with a short buffer so that it sounds soon after the switch.
class Beeper {
 public:
  bool Start(const std::string& server) {
    std::string desc =
        "audiotestsrc name=src is-live=true freq=1000 volume=0 samplesperbuffer=240 ! "
        "audio/x-raw,rate=48000,channels=2 ! pulsesink server=" +
        server + " buffer-time=20000 latency-time=5000";
    GError* err = nullptr;
    pipe_ = gst_parse_launch(desc.c_str(), &err);
    if (err) g_error_free(err);
    if (!pipe_) return false;
    src_ = gst_bin_get_by_name(GST_BIN(pipe_), "src");
    return gst_element_set_state(pipe_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }
  void Set(bool on) { g_object_set(src_, "volume", on ? 0.8 : 0.0, nullptr); }
  ~Beeper() {
    if (src_) gst_object_unref(src_);
    if (pipe_) {
      gst_element_set_state(pipe_, GST_STATE_NULL);
      gst_object_unref(pipe_);
    }
  }

 private:
  GstElement* pipe_ = nullptr;
  GstElement* src_ = nullptr;
};

// Flashes the screen white and beeps at once, every kPeriod.
class Flasher {
 public:
  bool Start(Beeper* beeper) {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return false;
    int s = DefaultScreen(d_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(d_, s);
    w_ = XCreateWindow(d_, RootWindow(d_, s), 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d_, w_);
    gc_ = XCreateGC(d_, w_, 0, nullptr);
    XSync(d_, False);
    thread_ = std::thread([this, beeper] {
      auto next = std::chrono::steady_clock::now() + 1s;
      while (!stop_) {
        std::this_thread::sleep_until(next);
        Fill(WhitePixel(d_, DefaultScreen(d_)));
        beeper->Set(true);
        count_++;
        std::this_thread::sleep_until(next + kOn);
        Fill(BlackPixel(d_, DefaultScreen(d_)));
        beeper->Set(false);
        next += kPeriod;
      }
    });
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
  ~Flasher() { Stop(); }
  int Count() const { return count_; }

 private:
  void Fill(unsigned long pixel) {
    XSetForeground(d_, gc_, pixel);
    XFillRectangle(d_, w_, gc_, 0, 0, kWidth, kHeight);
    XSync(d_, False);
  }

  ::Display* d_ = nullptr;
  Window w_ = 0;
  GC gc_{};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
};

// One measured run; false when it produced no figures.
bool Run(bench::Viewer& viewer, const std::string& side, int run, int seconds,
         std::string* result_line) {
  std::shared_ptr<bench::PipeSignaling> sig;
  std::unique_ptr<bench::Session> session;
  if (side == "host") {
    host::Config cfg = bench::BaseConfig(kPassword, 1000);
    cfg.LocalAddresses = {"127.0.0.1"};
    cfg.Audio = true;
    cfg.NewSource = [](int bitrate) { return media::OpenScreen({.Bitrate = bitrate}); };
    sig = std::make_shared<bench::PipeSignaling>(viewer, kSession, run);
    session = std::make_unique<bench::Session>(sig, cfg);
  }
  double load = Load();
  viewer.SendJson(base::Json{{"type", "run"}, {"run", run}, {"side", side}, {"seconds", seconds}});
  base::Json result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 120);
  while (result.is_null() && std::chrono::steady_clock::now() < deadline) {
    auto j = viewer.Next(1s);
    if (j.is_null()) {
      if (viewer.Lines().Closed()) break;
      continue;
    }
    std::string type = j.value("type", "");
    if (type == "signal" && sig) {
      sig->Signals().TryPush(j["payload"].dump());
    } else if (type == "error") {
      std::fprintf(stderr, "av_sync_bench: viewer: %s\n", j.value("message", "").c_str());
      break;
    } else if (type == "result" && j.value("run", 0) == run) {
      result = j;
    }
  }
  if (session) session->End();
  if (result.is_null()) {
    std::fprintf(stderr, "av_sync_bench: %s: no result\n", side.c_str());
    return false;
  }
  std::vector<double> flashes = result["flashes"].get<std::vector<double>>();
  std::vector<double> beeps = result["beeps"].get<std::vector<double>>();
  // Each flash after the warm-up with the beep nearest to it, if one is within half a period.
  std::vector<double> offsets;
  const double from = result.value("firstFrame", 0.0) + kWarmupMs;
  for (double f : flashes) {
    if (f < from) continue;
    double best = 1e9;
    for (double b : beeps)
      if (std::abs(b - f) < std::abs(best)) best = b - f;
    if (std::abs(best) < 750) offsets.push_back(best);
  }
  std::printf(
      "%s: %d s, %zu flashes presented, %zu beeps heard, %d frames, %d audio packets "
      "(load average %.2f at the start, %.2f at the end)\n",
      side.c_str(), seconds, flashes.size(), beeps.size(), result.value("frames", 0),
      result.value("audioPackets", 0), load, Load());
  std::printf("  viewer: jitter buffer %.1f ms audio, %.1f ms video; audio context %.1f ms\n",
              result.value("audioBufferMs", 0.0), result.value("videoBufferMs", 0.0),
              result.value("contextMs", 0.0));
  std::printf("  offsets (beep - flash, ms):");
  for (double o : offsets) std::printf(" %.0f", o);
  std::printf("\n");
  std::fflush(stdout);
  if (offsets.empty()) {
    std::fprintf(stderr, "av_sync_bench: %s: no flash with a beep\n", side.c_str());
    return false;
  }
  std::vector<double> abs_off;
  for (double o : offsets) abs_off.push_back(std::abs(o));
  char line[256];
  std::snprintf(line, sizeof line,
                "RESULT avsync side=%s pairs=%zu median_ms=%.1f p95_abs_ms=%.1f min_ms=%.1f "
                "max_ms=%.1f",
                side.c_str(), offsets.size(), bench::Median(offsets),
                bench::Percentile(abs_off, 95), *std::min_element(offsets.begin(), offsets.end()),
                *std::max_element(offsets.begin(), offsets.end()));
  *result_line = line;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 40;
  bool chromium = true;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--no-chromium") {
      chromium = false;
    } else {
      std::fprintf(stderr, "usage: av_sync_bench [--seconds N] [--no-chromium]\n");
      return 2;
    }
  }
  if (!bench::ViewerAvailable()) return 1;
  std::string why;
  // Chromium as the yardstick's sender gathers candidates only with a default route.
  bench::LoopbackNamespace ns("corvane-audio-avsync");
  if (!ns.Enter(&why)) {
    std::fprintf(stderr, "av_sync_bench: %s\n", why.c_str());
    return 1;
  }
  e2e::SoundServer sound;
  if (!sound.Start(&why)) {
    std::fprintf(stderr, "av_sync_bench: %s\n", why.c_str());
    return 1;
  }
  // Before any thread: the host's capture finds the sound server through it.
  setenv("PULSE_SERVER", sound.Address().c_str(), 1);
  gst_init(nullptr, nullptr);
  rtc::Prepare();
  bench::PrivateX x;
  if (!x.Start(kWidth, kHeight, &why)) {
    std::fprintf(stderr, "av_sync_bench: %s\n", why.c_str());
    return 1;
  }
  Beeper beeper;
  Flasher flasher;
  if (!beeper.Start(sound.Address()) || !flasher.Start(&beeper)) {
    std::fprintf(stderr, "av_sync_bench: the test signal could not start\n");
    return 1;
  }
  bench::Viewer viewer;
  if (!viewer.Start({{"BENCH_SESSION", kSession}, {"BENCH_PASSWORD", kPassword}}, ns.Prefix(),
                    "av_viewer.js") ||
      viewer.Next(60s).value("type", "") != "ready") {
    std::fprintf(stderr, "av_sync_bench: the viewer did not start\n");
    return 1;
  }
  std::printf(
      "av_sync_bench: a flash and a beep every %lld ms, %d s per run, the first %.0f s "
      "of each left out\n",
      (long long)kPeriod.count(), seconds, kWarmupMs / 1000);
  std::vector<std::string> results;
  std::string line;
  bool ok = Run(viewer, "host", 1, seconds, &line);
  if (ok) results.push_back(line);
  if (chromium && Run(viewer, "chromium", 2, seconds, &line)) results.push_back(line);
  flasher.Stop();
  for (auto& r : results) std::printf("%s\n", r.c_str());
  return ok ? 0 : 1;
}

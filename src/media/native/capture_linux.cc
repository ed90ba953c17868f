// The capture object behind the cr_ functions on Linux: an X11 grabber (or the synthetic
// test pattern) feeding libyuv and libx264 on one serial queue per object.
#include <time.h>

#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "base/strings.h"
#include "media/native/capture.h"
#include "media/native/encoder_x264.h"
#include "media/native/serial_queue.h"
#include "media/native/stream_encoder.h"
#include "media/native/x11_screen_linux.h"
#include "media/wayland/mutter_session.h"
#include "media/wayland/pipewire_grabber.h"

namespace media {
namespace {

constexpr int kDefaultFPS = 30;
constexpr int kDefaultBitrate = 6000000;

int64_t HostMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double Ms(int64_t fromUs, int64_t toUs) {
  return double(toUs - fromUs) / 1000.0;
}

char* CopyError(const std::string& text) {
  return strdup(base::ValidUTF8(text) ? text.c_str() : "unknown error");
}

// Copies at most max-1 bytes of s into dst without splitting a UTF-8 sequence.
void CopyName(char* dst, size_t max, const std::string& s) {
  size_t n = std::min(s.size(), max - 1);
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  std::memcpy(dst, s.data(), n);
  dst[n] = 0;
}

class Capture {
 public:
  Capture(uintptr_t handle, cr_config cfg) : handle_(handle), cfg_(Defaults(cfg)) {}

  std::string StartScreen() {
    std::string err;
    switch (DetectDesktop()) {
      case DesktopKind::kUnsupported:
        return kUnsupportedWaylandText;
      case DesktopKind::kGnomeWayland:
        grabber_ = PipeWireGrabber::Open(cfg_.display, cfg_.max_width, cfg_.fps, &err);
        break;
      case DesktopKind::kX11:
        grabber_ = X11Grabber::Open(cfg_.display, cfg_.max_width, &err);
        break;
    }
    if (!grabber_) return err;
    SetNames(grabber_->Method().c_str());
    queue_.StartTicker(Interval(), [this] { ScreenTick(); });
    return "";
  }

  std::string StartPattern() {
    int w = (cfg_.max_width >= 1 && cfg_.max_width <= 639) ? (cfg_.max_width & ~1) : 640;
    int h = (w * 9 / 16) & ~1;
    if (w < 2 || h < 2) return "could not create pixel buffer pool";
    patW_ = w;
    patH_ = h;
    pattern_.resize(size_t(w) * h * 4);
    SetNames("test pattern");
    queue_.StartTicker(Interval(), [this] { PatternTick(); });
    return "";
  }

  void Stop() {
    stopped_ = true;
    queue_.StopTicker();
    queue_.Sync([this] { DestroyEncoder(); });
    queue_.Shutdown();
    grabber_.reset();
  }

  void RequestKeyframe() {
    queue_.Post([this] {
      if (stopped_) return;
      stream_.RequestKeyframe();
      if (haveLast_) Encode();
    });
  }

  void SetBitrate(int32_t bps) {
    queue_.Post([this, bps] {
      if (stopped_ || bps <= 0) return;
      stream_.SetBitrate(bps);
    });
  }

  void Perf(cr_perf_report* out) {
    std::lock_guard<std::mutex> lk(perfMu_);
    std::memset(out, 0, sizeof(*out));
    CopyName(out->capture, sizeof(out->capture), captureName_);
    CopyName(out->note, sizeof(out->note), note_);
    CopyName(out->encoder, sizeof(out->encoder), H264Encoder::Name());
    out->capture_ms = captureMs_;
    out->convert_ms = convertMs_;
    out->encode_ms = encodeMs_;
  }

 private:
  static cr_config Defaults(cr_config c) {
    if (c.fps <= 0) c.fps = kDefaultFPS;
    if (c.bitrate <= 0) c.bitrate = kDefaultBitrate;
    return c;
  }

  // Whether this tick's frame is skipped, capture included (see StreamEncoder::Skip).
  bool Skip() { return stream_.Skip(HostMicros()); }

  std::chrono::nanoseconds Interval() const {
    return std::chrono::nanoseconds(cfg_.fps > 1000000000 ? 0 : 1000000000 / cfg_.fps);
  }

  void SetNames(const char* capture) {
    std::lock_guard<std::mutex> lk(perfMu_);
    captureName_ = capture;
  }

  void ScreenTick() {
    if (stopped_ || Skip()) return;
    bool gone = false;
    bool changed = grabber_->Poll(&gone);
    if (gone) {
      // The monitor was detached: like a capture the system ended, the service side closes.
      queue_.StopTicker();
      crOnError(handle_, "the captured display was disconnected");
      return;
    }
    if (!changed) return;
    int w = grabber_->OutWidth(), h = grabber_->OutHeight();
    if (w < 2 || h < 2) return;
    int64_t t0 = HostMicros();
    if (!grabber_->Grab()) return;
    int64_t t1 = HostMicros();
    int sw = grabber_->Width() & ~1, sh = grabber_->Height() & ~1;
    last_.Resize(w, h);
    if (sw == w && sh == h) {
      libyuv::ARGBToI420(grabber_->Pixels(), grabber_->Stride(), last_.Y(), last_.StrideY(),
                         last_.U(), last_.StrideUV(), last_.V(), last_.StrideUV(), w, h);
    } else {
      full_.Resize(sw, sh);
      libyuv::ARGBToI420(grabber_->Pixels(), grabber_->Stride(), full_.Y(), full_.StrideY(),
                         full_.U(), full_.StrideUV(), full_.V(), full_.StrideUV(), sw, sh);
      libyuv::I420Scale(full_.Y(), full_.StrideY(), full_.U(), full_.StrideUV(), full_.V(),
                        full_.StrideUV(), sw, sh, last_.Y(), last_.StrideY(), last_.U(),
                        last_.StrideUV(), last_.V(), last_.StrideUV(), w, h,
                        libyuv::kFilterBilinear);
    }
    haveLast_ = true;
    int64_t t2 = HostMicros();
    Encode();
    int64_t t3 = HostMicros();
    Measure(Ms(t0, t1), Ms(t1, t2), Ms(t2, t3), w, h);
  }

  void PatternTick() {
    if (stopped_ || Skip()) return;
    int64_t t0 = HostMicros();
    const int w = patW_, h = patH_;
    const int offset = int((tick_ * 8) % uint64_t(w));
    const uint8_t red = uint8_t(tick_ * 3);
    for (int y = 0; y < h; y++) {
      uint8_t* row = pattern_.data() + size_t(y) * w * 4;
      const uint8_t green = uint8_t(y * 255 / h);
      for (int x = 0; x < w; x++) {
        uint8_t* px = row + size_t(x) * 4;
        if (x >= offset && x < offset + 40) {
          px[0] = px[1] = px[2] = 255;
        } else {
          px[0] = uint8_t(x * 255 / w);
          px[1] = green;
          px[2] = red;
        }
        px[3] = 255;
      }
    }
    tick_++;
    int64_t t1 = HostMicros();
    last_.Resize(w, h);
    libyuv::ARGBToI420(pattern_.data(), w * 4, last_.Y(), last_.StrideY(), last_.U(),
                       last_.StrideUV(), last_.V(), last_.StrideUV(), w, h);
    haveLast_ = true;
    int64_t t2 = HostMicros();
    Encode();
    int64_t t3 = HostMicros();
    Measure(Ms(t0, t1), Ms(t1, t2), Ms(t2, t3), w, h);
  }

  // Encodes last_ (always on the queue).
  void Encode() {
    if (stopped_) return;
    if (!stream_.Encode(last_, HostMicros(), Output())) {
      stopped_ = true;
      queue_.StopTicker();
      crOnError(handle_, "could not create H.264 encoder");
    }
  }

  H264Encoder::Output Output() {
    return [this](const uint8_t* d, size_t n, bool key, int64_t ts) {
      crOnFrame(handle_, d, int32_t(n), key ? 1 : 0, ts);
    };
  }

  void DestroyEncoder() { stream_.Close(Output()); }

  void Measure(double cap, double conv, double enc, int w, int h) {
    std::lock_guard<std::mutex> lk(perfMu_);
    // A short moving average: recent enough to follow load, smooth enough to read.
    const double a = samples_ == 0 ? 1.0 : 0.2;
    captureMs_ += a * (cap - captureMs_);
    convertMs_ += a * (conv - convertMs_);
    encodeMs_ += a * (enc - encodeMs_);
    samples_++;
    note_ = std::to_string(w) + "x" + std::to_string(h);
  }

  const uintptr_t handle_;
  cr_config cfg_;
  SerialQueue queue_{"corvane.capture"};
  std::atomic<bool> stopped_{false};

  // Queue-only state.
  std::unique_ptr<Grabber> grabber_;
  std::vector<uint8_t> pattern_;
  int patW_ = 0, patH_ = 0;
  uint64_t tick_ = 0;
  StreamEncoder stream_{cfg_.fps, cfg_.bitrate};
  I420 full_, last_;
  bool haveLast_ = false;

  std::mutex perfMu_;
  std::string captureName_, note_;
  double captureMs_ = 0, convertMs_ = 0, encodeMs_ = 0;
  uint64_t samples_ = 0;
};

}  // namespace
}  // namespace media

extern "C" {

void* cr_start(uintptr_t handle, char** err, cr_config cfg) {
  auto* c = new media::Capture(handle, cfg);
  std::string e = cfg.source == 1 ? c->StartPattern() : c->StartScreen();
  if (!e.empty()) {
    c->Stop();
    delete c;
    if (err) *err = media::CopyError(e);
    return nullptr;
  }
  return c;
}

void cr_stop(void* capture) {
  auto* c = static_cast<media::Capture*>(capture);
  if (!c) return;
  c->Stop();
  delete c;
}

void cr_request_keyframe(void* capture) {
  if (capture) static_cast<media::Capture*>(capture)->RequestKeyframe();
}

void cr_set_bitrate(void* capture, int32_t bps) {
  if (capture) static_cast<media::Capture*>(capture)->SetBitrate(bps);
}

int32_t cr_perf(void* capture, cr_perf_report* out) {
  if (!capture || !out) return 0;
  static_cast<media::Capture*>(capture)->Perf(out);
  return 1;
}

int32_t cr_screen_permission(int32_t /*request*/) {
  // GNOME lets the logged-in user's own processes cast the screen without a prompt; other
  // Wayland compositors offer this program nothing.
  switch (media::DetectDesktop()) {
    case media::DesktopKind::kGnomeWayland:
      return 1;
    case media::DesktopKind::kUnsupported:
      return 0;
    case media::DesktopKind::kX11:
      break;
  }
  // On X11 any client that can open the display may read it; there is nothing to ask for.
  void* d = media::OpenX11();
  if (!d) return 0;
  media::CloseX11(d);
  return 1;
}

int32_t cr_displays(cr_display* out, int32_t max) {
  if (!out || max <= 0) return 0;
  std::vector<media::X11Monitor> mons;
  switch (media::DetectDesktop()) {
    case media::DesktopKind::kUnsupported:
      return 0;
    case media::DesktopKind::kGnomeWayland:
      for (const auto& m : media::MutterMonitors())
        mons.push_back({m.id, m.name, m.x, m.y, m.w, m.h, m.primary});
      break;
    case media::DesktopKind::kX11: {
      void* d = media::OpenX11();
      if (!d) return 0;
      mons = media::ListMonitors(d);
      media::CloseX11(d);
      break;
    }
  }
  int32_t n = 0;
  for (const auto& m : mons) {
    if (n >= max) break;
    cr_display& r = out[n];
    std::memset(&r, 0, sizeof(r));
    r.id = m.id;
    r.x = m.x;
    r.y = m.y;
    r.w = m.w;
    r.h = m.h;
    r.primary = m.primary ? 1 : 0;
    std::string name = m.name;
    if (name.empty()) name = "Display " + std::to_string(n + 1);
    media::CopyName(r.name, sizeof(r.name), name);
    n++;
  }
  return n;
}

}  // extern "C"

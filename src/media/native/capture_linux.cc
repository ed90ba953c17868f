// The capture object behind the cr_ functions on Linux: an X11 or PipeWire grabber (or the
// synthetic test pattern) feeding libyuv on a capture thread, and libx264 on an encode queue
// of its own.
#include <pthread.h>
#include <time.h>

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "media/native/capture.h"
#include "media/native/encoder_x264.h"
#include "media/native/serial_queue.h"
#include "media/native/stream_encoder.h"
#include "media/native/x11_screen_linux.h"
#include "media/wayland/mutter_session.h"
#include "media/wayland/pipewire_grabber.h"
#include "media/wayland/portal_session.h"
#include "media/x11/connection_linux.h"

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

// Two stages on threads of their own: capture (grab and convert, on the capture thread or,
// for the test pattern, the capture queue's ticker) and encoding (the encode queue). Between
// them a slot of one picture: a picture that is still waiting when the next one is ready is
// replaced by it, so the encoder always takes the newest picture, and a slow encode costs a
// frame now and then instead of pushing every later frame back. While the encoder works on
// one picture the next is captured, so a frame's capture+convert+encode may take up to two
// frame intervals without lowering the frame rate.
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
      case DesktopKind::kPortal:
      case DesktopKind::kPortalViewOnly:
        grabber_ = PipeWireGrabber::OpenPortal(cfg_.display, cfg_.max_width, cfg_.fps, &err);
        break;
      case DesktopKind::kX11:
        grabber_ = X11Grabber::Open(cfg_.display, cfg_.max_width, &err);
        break;
    }
    if (!grabber_) return err;
    SetNames(grabber_->Method().c_str());
    loop_ = std::thread([this] { ScreenLoop(); });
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
    if (loop_.joinable()) loop_.join();
    queue_.Shutdown();
    // Nothing captures any more; the encoder drains what it holds.
    encoder_.Sync([this] { DestroyEncoder(); });
    encoder_.Shutdown();
    grabber_.reset();
  }

  void RequestKeyframe() {
    encoder_.Post([this] {
      if (stopped_) return;
      stream_.RequestKeyframe();
      skipUntil_ = 0;
      if (last_) Encode(last_->pic, HostMicros());
    });
  }

  // Pictures are taken in 4:4:4 from the next capture on, and the encoder may code them so.
  void SetFullColour(bool on) {
    full_colour_ = on;
    encoder_.Post([this, on] {
      if (stopped_) return;
      stream_.SetFullColour(on);
    });
  }

  void SetBitrate(int32_t bps) {
    encoder_.Post([this, bps] {
      if (stopped_ || bps <= 0) return;
      stream_.SetBitrate(bps);
      skipUntil_ = stream_.SkipUntil();
      refineDue_ = stream_.StillDueAt();
    });
  }

  void Perf(cr_perf_report* out) {
    std::lock_guard<std::mutex> lk(mu_);
    std::memset(out, 0, sizeof(*out));
    CopyName(out->capture, sizeof(out->capture), captureName_);
    CopyName(out->note, sizeof(out->note), note_);
    CopyName(out->encoder, sizeof(out->encoder), stream_.EncoderName());
    CopyName(out->chroma, sizeof(out->chroma), ChromaName(coding_));
    out->capture_ms = captureMs_;
    out->convert_ms = convertMs_;
    out->encode_ms = encodeMs_;
  }

 private:
  // A captured picture on its way to the encoder.
  struct Picture {
    I420 pic;
    int64_t us = 0;  // when it was grabbed
  };

  static cr_config Defaults(cr_config c) {
    if (c.fps <= 0) c.fps = kDefaultFPS;
    if (c.bitrate <= 0) c.bitrate = kDefaultBitrate;
    return c;
  }

  // Whether a frame due now is skipped, capture included: the encoder's recent output is
  // over its budget (see StreamEncoder::Skip; the encoder thread publishes when that ends).
  bool Skip(int64_t nowUs) const { return nowUs < skipUntil_.load(); }

  std::chrono::nanoseconds Interval() const {
    return std::chrono::nanoseconds(cfg_.fps > 1000000000 ? 0 : 1000000000 / cfg_.fps);
  }

  void SetNames(const char* capture) {
    std::lock_guard<std::mutex> lk(mu_);
    captureName_ = capture;
  }

  // The screen's capture thread. A change is captured as soon as the grabber hears of it,
  // not at the next tick of a clock of our own, with at least 0.9 frame intervals between
  // two captures (a little below the interval, so that a screen drawn at the same rate as
  // ours with some jitter still gets every frame). Grabbers that hear of nothing are polled
  // once per interval.
  void ScreenLoop() {
    pthread_setname_np(pthread_self(), "corvane.capture");
    const int64_t intervalUs = Interval().count() / 1000;
    const int64_t gapUs = intervalUs * 9 / 10;
    int64_t lastUs = -intervalUs;
    bool pending = false;
    while (!stopped_) {
      bool gone = false;
      pending = grabber_->Poll(&gone) || pending;
      if (gone) {
        // The monitor was detached: like a capture the system ended, the service side closes.
        crOnError(handle_, "the captured display was disconnected");
        return;
      }
      int64_t now = HostMicros();
      int64_t waitUs = intervalUs;
      // A still screen: the picture last encoded is refined while nothing changes (a change
      // always goes first; see StreamEncoder::RefineDueAt).
      const int64_t refineAt = refineDue_.load();
      if (!pending && refineAt >= 0) {
        if (now >= refineAt) {
          refineDue_ = -1;  // until the encoder says when the next step is due
          encoder_.Post([this] { RefineLast(); });
        } else {
          waitUs = std::min(waitUs, refineAt - now);
        }
      }
      if (pending) {
        if (now - lastUs < gapUs) {
          waitUs = lastUs + gapUs - now;
        } else if (Skip(now)) {
          waitUs = std::min(intervalUs, skipUntil_.load() - now);
        } else {
          lastUs = now;
          pending = false;
          CaptureScreen();
          continue;
        }
      }
      // While a change waits for its turn, only time matters; otherwise any news from the
      // grabber wakes us.
      int ms = int((std::max<int64_t>(waitUs, 0) + 999) / 1000);
      if (pending)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      else
        grabber_->WaitForChange(ms);
    }
  }

  void CaptureScreen() {
    int w = grabber_->OutWidth(), h = grabber_->OutHeight();
    if (w < 2 || h < 2) return;
    int64_t t0 = HostMicros();
    if (!grabber_->Grab()) return;
    int64_t t1 = HostMicros();
    int sw = grabber_->Width() & ~1, sh = grabber_->Height() & ~1;
    auto p = TakeBuffer();
    const Chroma c = full_colour_ ? Chroma::k444 : Chroma::k420;
    p->pic.Resize(w, h, c);
    p->us = t0;
    if (sw == w && sh == h) {
      Convert(grabber_->Pixels(), grabber_->Stride(), &p->pic);
    } else {
      full_.Resize(sw, sh, c);
      Convert(grabber_->Pixels(), grabber_->Stride(), &full_);
      auto scale = c == Chroma::k444 ? libyuv::I444Scale : libyuv::I420Scale;
      scale(full_.Y(), full_.StrideY(), full_.U(), full_.StrideUV(), full_.V(), full_.StrideUV(),
            sw, sh, p->pic.Y(), p->pic.StrideY(), p->pic.U(), p->pic.StrideUV(), p->pic.V(),
            p->pic.StrideUV(), w, h, libyuv::kFilterBilinear);
    }
    int64_t t2 = HostMicros();
    MeasureCapture(Ms(t0, t1), Ms(t1, t2), w, h);
    Hand(std::move(p));
  }

  void PatternTick() {
    if (stopped_ || Skip(HostMicros())) return;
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
    auto p = TakeBuffer();
    p->pic.Resize(w, h, full_colour_ ? Chroma::k444 : Chroma::k420);
    p->us = t0;
    Convert(pattern_.data(), w * 4, &p->pic);
    int64_t t2 = HostMicros();
    MeasureCapture(Ms(t0, t1), Ms(t1, t2), w, h);
    Hand(std::move(p));
  }

  // ARGB pixels of out's size into out, in out's sampling.
  static void Convert(const uint8_t* argb, int stride, YUV* out) {
    auto conv = out->chroma == Chroma::k444 ? libyuv::ARGBToI444 : libyuv::ARGBToI420;
    conv(argb, stride, out->Y(), out->StrideY(), out->U(), out->StrideUV(), out->V(),
         out->StrideUV(), out->width, out->height);
  }

  // A buffer to capture into: a spare one when there is one.
  std::unique_ptr<Picture> TakeBuffer() {
    std::lock_guard<std::mutex> lk(mu_);
    if (spare_.empty()) return std::make_unique<Picture>();
    auto p = std::move(spare_.back());
    spare_.pop_back();
    return p;
  }

  // Puts p in the slot (what waited there is dropped) and wakes the encoder if it is idle.
  void Hand(std::unique_ptr<Picture> p) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (ready_) spare_.push_back(std::move(ready_));
      ready_ = std::move(p);
      wake = !encodeQueued_;
      encodeQueued_ = true;
    }
    if (wake) encoder_.Post([this] { EncodeReady(); });
  }

  // On the encode queue: encodes the newest picture and keeps it for key-frame requests.
  void EncodeReady() {
    std::unique_ptr<Picture> p;
    {
      std::lock_guard<std::mutex> lk(mu_);
      p = std::move(ready_);
      encodeQueued_ = false;
    }
    if (!p || stopped_) return;
    int64_t t0 = HostMicros();
    Encode(p->pic, p->us);
    MeasureEncode(Ms(t0, HostMicros()));
    std::lock_guard<std::mutex> lk(mu_);
    if (last_) spare_.push_back(std::move(last_));
    last_ = std::move(p);
  }

  // On the encode queue: the next refinement step of the picture last encoded, unless a
  // newer picture is waiting (it goes first, and refinement starts over after it).
  void RefineLast() {
    if (stopped_ || !last_) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (ready_) return;
    }
    const int64_t now = HostMicros();
    if (!stream_.Refine(last_->pic, now, Output())) stream_.KeepAlive(last_->pic, now, Output());
    refineDue_ = stream_.StillDueAt();
    std::lock_guard<std::mutex> lk(mu_);
    coding_ = stream_.Coding();
  }

  // Encodes pic, grabbed at us (always on the encode queue).
  void Encode(const I420& pic, int64_t us) {
    if (stopped_) return;
    if (!stream_.Encode(pic, us, Output())) {
      stopped_ = true;
      queue_.StopTicker();
      crOnError(handle_, stream_.codec() == Codec::kVP8 ? "could not create VP8 encoder"
                                                        : "could not create H.264 encoder");
      return;
    }
    skipUntil_ = stream_.SkipUntil();
    refineDue_ = stream_.StillDueAt();
  }

  VideoEncoder::Output Output() {
    return [this](const uint8_t* d, size_t n, bool key, int64_t ts) {
      crOnFrame(handle_, d, int32_t(n), key ? 1 : 0, ts);
    };
  }

  void DestroyEncoder() { stream_.Close(Output()); }

  // A short moving average: recent enough to follow load, smooth enough to read.
  static void Average(double* avg, double v, uint64_t n) {
    *avg += (n == 0 ? 1.0 : 0.2) * (v - *avg);
  }

  void MeasureCapture(double cap, double conv, int w, int h) {
    std::lock_guard<std::mutex> lk(mu_);
    Average(&captureMs_, cap, captures_);
    Average(&convertMs_, conv, captures_);
    captures_++;
    note_ = std::to_string(w) + "x" + std::to_string(h);
  }

  void MeasureEncode(double enc) {
    std::lock_guard<std::mutex> lk(mu_);
    coding_ = stream_.Coding();
    Average(&encodeMs_, enc, encodes_);
    encodes_++;
  }

  const uintptr_t handle_;
  cr_config cfg_;
  std::atomic<bool> stopped_{false};
  // When the frame dropper lets frames through again (microseconds; set by the encoder).
  std::atomic<int64_t> skipUntil_{0};
  // When the picture last encoded is due to be encoded again, for its next refinement step
  // or to keep the stream alive (microseconds; -1: none wanted; set by the encoder).
  std::atomic<int64_t> refineDue_{-1};
  // Whether pictures are taken in 4:4:4 (the viewer decodes it).
  std::atomic<bool> full_colour_{false};

  // The test pattern's ticker.
  SerialQueue queue_{"corvane.capture"};
  // The screen's capture thread; it alone uses the grabber and full_ while it runs.
  std::thread loop_;
  std::unique_ptr<Grabber> grabber_;
  I420 full_;
  // Ticker-only state.
  std::vector<uint8_t> pattern_;
  int patW_ = 0, patH_ = 0;
  uint64_t tick_ = 0;

  // Encoder-only state.
  SerialQueue encoder_{"corvane.encode"};
  StreamEncoder stream_{cfg_.fps, cfg_.bitrate, 0, cfg_.codec == 1 ? Codec::kVP8 : Codec::kH264};
  std::unique_ptr<Picture> last_;

  std::mutex mu_;  // guards what follows
  std::unique_ptr<Picture> ready_;
  bool encodeQueued_ = false;
  std::vector<std::unique_ptr<Picture>> spare_;
  std::string captureName_, note_;
  double captureMs_ = 0, convertMs_ = 0, encodeMs_ = 0;
  Chroma coding_ = Chroma::k420;  // what the encoder coded last
  uint64_t captures_ = 0, encodes_ = 0;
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

void cr_set_full_colour(void* capture, int32_t on) {
  if (capture) static_cast<media::Capture*>(capture)->SetFullColour(on != 0);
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
    case media::DesktopKind::kPortal:
    case media::DesktopKind::kPortalViewOnly:
      // The portal decides when a session starts (asking its user where it must).
      return 1;
    case media::DesktopKind::kUnsupported:
      return 0;
    case media::DesktopKind::kX11:
      break;
  }
  // On X11 any client that can open the display may read it; there is nothing to ask for.
  return media::x11::Shared() ? 1 : 0;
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
    case media::DesktopKind::kPortal:
    case media::DesktopKind::kPortalViewOnly: {
      // The portal only tells which screens it shares once a session runs: the running one,
      // else one opened for the question.
      std::string err;
      auto p = media::PortalSession::Current();
      if (!p) p = media::PortalSession::Shared(&err);
      if (!p) return 0;
      for (const auto& st : p->Streams())
        mons.push_back({st.id, st.name, st.x, st.y, st.w, st.h, st.primary});
      break;
    }
    case media::DesktopKind::kX11: {
      ::Display* d = media::x11::Shared();
      if (!d) return 0;
      mons = media::ListMonitors(d);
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

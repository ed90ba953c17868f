#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "media/native/capture.h"
#include "media/source.h"
#include "media/source_internal.h"
#include "media/wayland/mutter_session.h"

namespace media {
namespace {

constexpr int kDefaultMaxWidth = 1920;
constexpr int kDefaultFPS = 30;
constexpr int kDefaultBitrate = 6000000;

class NativeSource;

// Process-wide map from the integer handle the native layer calls back with to its source.
// An entry lives from start until Close has stopped the native object, so a callback from a
// native thread always finds its source.
class Registry {
 public:
  static Registry& Get() {
    static Registry* r = new Registry();  // never destroyed: native threads may still look up
    return *r;
  }
  uintptr_t Add(std::shared_ptr<NativeSource> s) {
    std::lock_guard<std::mutex> lk(mu_);
    uintptr_t h = ++next_;
    map_[h] = std::move(s);
    return h;
  }
  void Remove(uintptr_t h) {
    std::shared_ptr<NativeSource> s;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = map_.find(h);
      if (it == map_.end()) return;
      s = std::move(it->second);
      map_.erase(it);
    }
    // s is released outside the lock.
  }
  std::shared_ptr<NativeSource> Find(uintptr_t h) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = map_.find(h);
    return it == map_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mu_;
  uintptr_t next_ = 0;
  std::unordered_map<uintptr_t, std::shared_ptr<NativeSource>> map_;
};

class NativeSource final : public Source,
                           public RateController,
                           public PerfReporter,
                           public std::enable_shared_from_this<NativeSource> {
 public:
  explicit NativeSource(const NativeOps& ops)
      : ops_(ops), frames_(std::make_shared<base::Queue<Frame>>(kFrameQueueSize)) {}

  void SetHandle(uintptr_t h) { handle_ = h; }
  uintptr_t handle() const { return handle_; }

  // Called once cr_start returned the native object. When the source was closed meanwhile
  // (an asynchronous error during start), the shut-down Close could not do is done now.
  void Started(void* native) {
    bool closed;
    {
      std::lock_guard<std::mutex> lk(mu_);
      native_ = native;
      started_ = true;
      closed = closed_;
    }
    if (closed) Finish(native);
  }

  base::Error Close() override {
    void* native;
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (closed_) return {};
      closed_ = true;
      if (!started_) return {};  // Started() finishes the shut-down
      // A key-frame request already handed to the native layer must be done before the
      // object goes away.
      idle_.wait(lk, [this] { return inflight_ == 0; });
      native = native_;
    }
    Finish(native);
    return {};
  }

  base::Error Err() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
  }

  std::shared_ptr<base::Queue<Frame>> Frames() override { return frames_; }

  void RequestKeyframe() override {
    void* native;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || !started_) return;
      auto now = std::chrono::steady_clock::now();
      if (lastKeyRq_ && now - *lastKeyRq_ < kKeyframeRequestGap) return;
      lastKeyRq_ = now;
      native = native_;
      inflight_++;
    }
    ops_.request_keyframe(native);  // only queues work on the capture queue
    {
      std::lock_guard<std::mutex> lk(mu_);
      inflight_--;
    }
    idle_.notify_all();
  }

  void SetBitrate(int bps) override {
    std::lock_guard<std::mutex> lk(mu_);
    // Safe under the lock: the native call only queues work.
    if (closed_ || !started_) return;
    ops_.set_bitrate(native_, int32_t(bps));
  }

  ::media::Perf Perf() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!closed_ && started_ && ops_.perf) {
      cr_perf_report r;
      if (ops_.perf(native_, &r)) {
        perf_.Capture = r.capture;
        perf_.Note = r.note;
        perf_.Encoder = r.encoder;
        perf_.CaptureMs = r.capture_ms;
        perf_.ConvertMs = r.convert_ms;
        perf_.EncodeMs = r.encode_ms;
      }
    }
    return perf_;
  }

  // From the native layer's thread: queue the frame without waiting. Once a frame is lost,
  // only a key frame can follow, or the viewer's decoder would show garbage.
  void Deliver(Frame f) {
    bool askKey = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return;
      if (needKey_ && !f.Keyframe) return;
      if (frames_->TryPush(std::move(f))) {
        needKey_ = false;
      } else {
        needKey_ = true;
        askKey = true;
      }
    }
    if (askKey) {
      std::thread([self = shared_from_this()] { self->RequestKeyframe(); }).detach();
    }
  }

  // From the native layer's thread: keep the first error and close on another thread, since
  // stopping the native object waits for the queue this may be running on.
  void Fail(const std::string& msg) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!err_) err_ = base::Error::New("media: " + msg);
    }
    std::thread([self = shared_from_this()] { self->Close(); }).detach();
  }

 private:
  void Finish(void* native) {
    if (native) ops_.stop(native);  // flushed frames reach Deliver and are dropped
    Registry::Get().Remove(handle_);
    frames_->Close();
  }

  const NativeOps& ops_;
  const std::shared_ptr<base::Queue<Frame>> frames_;
  uintptr_t handle_ = 0;

  mutable std::mutex mu_;
  std::condition_variable idle_;
  void* native_ = nullptr;
  bool started_ = false;
  bool closed_ = false;
  base::Error err_;
  bool needKey_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastKeyRq_;
  int inflight_ = 0;
  ::media::Perf perf_;
};

}  // namespace

const NativeOps& RealNative() {
  static const NativeOps ops = {cr_start, cr_stop, cr_request_keyframe, cr_set_bitrate, cr_perf};
  return ops;
}

base::Result<SourcePtr> StartSource(const NativeOps& ops, int32_t kind, Options opts) {
  if (opts.MaxWidth == 0) opts.MaxWidth = kDefaultMaxWidth;
  if (opts.FPS == 0) opts.FPS = kDefaultFPS;
  if (opts.Bitrate == 0) opts.Bitrate = kDefaultBitrate;
  auto src = std::make_shared<NativeSource>(ops);
  uintptr_t h = Registry::Get().Add(src);
  src->SetHandle(h);
  cr_config cfg{};
  cfg.source = kind;
  cfg.display = opts.Display;
  cfg.max_width = opts.MaxWidth;
  cfg.fps = opts.FPS;
  cfg.bitrate = opts.Bitrate;
  cfg.codec = opts.Codec == Codec::kVP8 ? 1 : 0;
  char* err = nullptr;
  void* native = ops.start(h, &err, cfg);
  if (!native) {
    Registry::Get().Remove(h);
    std::string text = err ? err : "unknown error";
    std::free(err);
    return base::Error::New("media: " + text);
  }
  src->Started(native);
  return SourcePtr(src);
}

base::Result<SourcePtr> OpenScreen(Options opts) {
  return StartSource(RealNative(), 0, opts);
}

base::Result<SourcePtr> OpenTestPattern(Options opts) {
  return StartSource(RealNative(), 1, opts);
}

void SortDisplays(std::vector<Display>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Display& a, const Display& b) {
    if (a.Primary != b.Primary) return a.Primary;
    return a.X < b.X;
  });
}

base::Result<std::vector<Display>> Displays() {
  cr_display raw[16];
  int32_t n = cr_displays(raw, 16);
  if (n <= 0) return base::Error::New("media: no displays");
  std::vector<Display> list;
  list.reserve(size_t(n));
  for (int32_t i = 0; i < n && i < 16; i++) {
    Display d;
    d.ID = raw[i].id;
    raw[i].name[sizeof(raw[i].name) - 1] = 0;
    d.Name = raw[i].name;
    d.X = raw[i].x;
    d.Y = raw[i].y;
    d.W = raw[i].w;
    d.H = raw[i].h;
    d.Primary = raw[i].primary != 0;
    list.push_back(std::move(d));
  }
  SortDisplays(list);
  return list;
}

std::optional<Display> FindDisplay(const std::vector<Display>& list, uint32_t id) {
  if (list.empty()) return std::nullopt;
  if (id != 0) {
    for (const auto& d : list) {
      if (d.ID == id) return d;
    }
  }
  for (const auto& d : list) {
    if (d.Primary) return d;
  }
  return list.front();
}

DesktopBackend CurrentDesktop() {
  static std::mutex mu;
  static std::optional<DesktopBackend> known;
  static std::chrono::steady_clock::time_point asked;
  constexpr auto kAskAgain = std::chrono::seconds(5);
  std::lock_guard<std::mutex> lk(mu);
  const auto now = std::chrono::steady_clock::now();
  if (known && (!known->Backend.empty() || now - asked < kAskAgain)) return *known;
  asked = now;
  switch (DetectDesktop()) {
    case DesktopKind::kX11:
      known = DesktopBackend{"X11", ""};
      break;
    case DesktopKind::kGnomeWayland:
      known = DesktopBackend{"GNOME Wayland (PipeWire)", ""};
      break;
    case DesktopKind::kUnsupported:
      known = DesktopBackend{"", kUnsupportedWaylandText};
      break;
  }
  return *known;
}

bool ScreenPermission(bool prompt) {
  // The status asks on every tick: on Wayland the answer follows from the desktop, which is
  // known without asking the session bus again.
  const DesktopBackend d = CurrentDesktop();
  if (!d.Problem.empty()) return false;
  if (d.Backend != "X11") return true;
  return cr_screen_permission(prompt ? 1 : 0) == 1;
}

}  // namespace media

// Callbacks of the native layer. They may arrive on any thread.
extern "C" void crOnFrame(uintptr_t handle, const void* data, int32_t length, int32_t keyframe,
                          int64_t timestamp) {
  auto src = media::Registry::Get().Find(handle);
  if (!src || !data || length < 0) return;
  media::Frame f;
  auto* p = static_cast<const uint8_t*>(data);
  f.Data.assign(p, p + length);
  f.Keyframe = keyframe != 0;
  f.Timestamp = std::chrono::nanoseconds(timestamp * 1000);
  src->Deliver(std::move(f));
}

extern "C" void crOnError(uintptr_t handle, const char* message) {
  auto src = media::Registry::Get().Find(handle);
  if (!src) return;
  src->Fail(message ? message : "unknown error");
}

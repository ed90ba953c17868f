#include "host/stream.h"

namespace host {

namespace {
constexpr std::chrono::seconds kStatsWindow{30};
}  // namespace

VideoStream::VideoStream(std::shared_ptr<rtc::VideoTrack> track, Hooks h)
    : track_(std::move(track)), h_(std::move(h)), log_(base::OrDefault(h_.log)) {}

VideoStream::~VideoStream() {
  StopFollower();
}

media::SourcePtr VideoStream::Source() const {
  std::lock_guard lk(mu_);
  return src_;
}

uint32_t VideoStream::Display() const {
  std::lock_guard lk(mu_);
  return display_;
}

int64_t VideoStream::Target() const {
  std::lock_guard lk(mu_);
  return target_;
}

void VideoStream::SwitchTo(uint32_t display) {
  switchTo_.TryPop();
  switchTo_.TryPush(display);
}

void VideoStream::RequestKeyframe() {
  if (auto src = Source()) src->RequestKeyframe();
}

Quality VideoStream::PictureQuality() const {
  Quality q = h_.quality();
  // Only while the rate follows the network: a viewer who turned that off pinned the
  // quality's rate and gets exactly it.
  if (q.adaptive) q.cap = CapForPicture(q.cap, pixels_.load());
  return q;
}

int64_t VideoStream::StartRate() const {
  return BitrateFollower::Want(PictureQuality(),
                               h_.estimate ? h_.estimate() : rtc::kInitialBitrate);
}

void VideoStream::StartFollower(const base::Context& ctx, const media::SourcePtr& src,
                                int64_t applied) {
  {
    std::lock_guard lk(mu_);
    target_ = applied;
  }
  auto rc = std::dynamic_pointer_cast<media::RateController>(src);
  if (!rc || !h_.estimate) return;
  auto stop = std::make_shared<base::Event>();
  stopFollower_ = stop;
  follower_ = std::thread([this, ctx, rc, stop, applied] {
    FollowHooks f;
    f.applied = applied;
    f.quality = [this] { return PictureQuality(); };
    f.estimate = h_.estimate;
    f.demand = h_.demand;
    f.setBitrate = [rc](int r) { rc->SetBitrate(r); };
    f.storeTarget = [this](int64_t t) {
      std::lock_guard lk(mu_);
      target_ = t;
    };
    f.log = log_;
    FollowBitrate(ctx, *stop, f);
  });
}

void VideoStream::StopFollower() {
  if (stopFollower_) stopFollower_->Set();
  if (follower_.joinable()) follower_.join();
  stopFollower_.reset();
}

base::Error VideoStream::Run(const base::Context& ctx, uint32_t display) {
  // The source encodes at the follower's rate from its first frame, and that first frame is
  // a key frame: nothing needs reconfiguring or asking for at the start.
  int64_t rate = StartRate();
  auto opened = h_.open(display, int(rate));
  if (!opened.ok()) return opened.error();
  media::SourcePtr src = *opened;
  {
    std::lock_guard lk(mu_);
    src_ = src;
    display_ = display;
  }
  StartFollower(ctx, src, rate);
  const bool sound = h_.sound && h_.sound();
  Framer framer(track_->PlayoutDelayID(), sound ? kLipSyncDelay : std::chrono::milliseconds{});
  const media::Codec codec =
      track_->Codec() == rtc::VideoCodec::kVP8 ? media::Codec::kVP8 : media::Codec::kH264;
  framer.SetCodec(codec);
  auto frames = src->Frames();
  auto windowStart = base::Clock::now();
  int64_t count = 0, bytes = 0, writeErrors = 0;
  base::Error err;

  for (;;) {
    base::WaitAny({&ctx.Done(), &switchTo_, frames.get()});
    if (ctx.Cancelled()) break;
    // A waiting switch goes first, so a busy frame queue cannot hold it back.
    if (auto d = switchTo_.TryPop()) {
      rate = StartRate();
      auto next = h_.open(*d, int(rate));
      if (!next.ok()) {
        log_->Warn("monitor switch failed", {{"display", *d}, {"err", next.error()}});
        if (h_.switched) h_.switched(*d, next.error());
        continue;
      }
      StopFollower();
      pixels_ = 0;  // until the new source's first key frame says
      auto old = src;
      src = *next;
      frames = src->Frames();
      {
        std::lock_guard lk(mu_);
        src_ = src;
        display_ = *d;
      }
      old->Close();
      // Like the first source, the new one starts with a key frame at the right rate.
      StartFollower(ctx, src, rate);
      framer.Rebase();
      if (h_.switched) h_.switched(*d, {});
      log_->Info("viewer switched monitor", {{"display", *d}});
      continue;
    }
    auto f = frames->TryPop();
    if (!f) {
      if (!frames->Closed()) continue;
      err = src->Err();
      // A monitor the viewer picked went away (unplugged, turned off): the session goes on
      // with the main display rather than ending. When the main display's own capture ends,
      // or it cannot be opened, the session ends with the capture's reason.
      uint32_t gone = Display();
      if (!err || gone == 0 || ctx.Cancelled()) break;
      rate = StartRate();
      auto main = h_.open(0, int(rate));
      if (!main.ok()) {
        log_->Warn("main display after a lost monitor", {{"err", main.error()}});
        break;
      }
      log_->Info("watched monitor lost; showing the main display",
                 {{"display", gone}, {"err", err}});
      err = {};
      StopFollower();
      pixels_ = 0;
      src->Close();
      src = *main;
      frames = src->Frames();
      {
        std::lock_guard lk(mu_);
        src_ = src;
        display_ = 0;
      }
      StartFollower(ctx, src, rate);
      framer.Rebase();
      if (h_.switched) h_.switched(0, {});
      continue;
    }
    ++count;
    bytes += int64_t(f->Data.size());
    if (f->Keyframe) {
      // The picture's size caps the rate (the follower reads it on its next round).
      if (auto sz = KeyframePictureSize(codec, f->Data)) pixels_ = int64_t(sz->width) * sz->height;
    }
    auto now = base::Clock::now();
    if (now - windowStart >= kStatsWindow) {
      double secs = std::chrono::duration<double>(now - windowStart).count();
      log_->Info("video sent",
                 {{"fps", double(count) / secs},
                  {"kbps", double(bytes) * 8 / secs / 1000},
                  {"target_kbps", (long long)(h_.estimate ? h_.estimate() / 1000 : 0)},
                  {"write_errors", (long long)writeErrors}});
      windowStart = now;
      count = bytes = 0;
    }
    bool done = false;
    for (auto& pkt : framer.Packets(f->Data, f->Timestamp)) {
      auto werr = track_->WriteRTP(pkt);
      if (!werr) continue;
      if (ctx.Cancelled() || base::Is(werr, rtc::ErrClosedPipe())) {
        done = true;
        break;
      }
      ++writeErrors;
      if (writeErrors == 1 || writeErrors % 500 == 0)
        log_->Warn("video write failed", {{"err", werr}, {"count", (long long)writeErrors}});
    }
    if (done) break;
  }
  StopFollower();
  src->Close();
  return err;
}

}  // namespace host

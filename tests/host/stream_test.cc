// The video stream of a peer against stub sources and a recording track: the rate a source
// is opened at, that nothing asks for a second key frame at the start or after a display
// switch, the follower taking over from the opening rate, and how a stream ends.
#include "host/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_track.h"

namespace host {
namespace {

using namespace std::chrono_literals;

// Waits up to 10 s for pred.
template <class P>
bool Eventually(P pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

struct StubSource : media::Source, media::RateController {
  base::Error Close() override {
    closed = true;
    frames->Close();
    return {};
  }
  base::Error Err() const override { return err; }
  std::shared_ptr<base::Queue<media::Frame>> Frames() override { return frames; }
  void RequestKeyframe() override { ++keyRequests; }
  void SetBitrate(int b) override {
    std::lock_guard lk(mu);
    bitrates.push_back(b);
  }
  std::vector<int> Bitrates() {
    std::lock_guard lk(mu);
    return bitrates;
  }
  // One access unit with a single small NAL unit; `sps` goes before a key frame's slice.
  void Push(bool key, std::vector<uint8_t> sps = {}) {
    media::Frame f;
    if (!sps.empty()) {
      f.Data = {0, 0, 0, 1};
      f.Data.insert(f.Data.end(), sps.begin(), sps.end());
    }
    for (uint8_t b : {0, 0, 0, 1, int(key ? 0x65 : 0x41), 0x88}) f.Data.push_back(b);
    f.Keyframe = key;
    f.Timestamp = std::chrono::nanoseconds(++n * 33333333);
    frames->TryPush(std::move(f));
  }

  std::shared_ptr<base::Queue<media::Frame>> frames =
      std::make_shared<base::Queue<media::Frame>>(8);
  std::atomic<bool> closed{false};
  std::atomic<int> keyRequests{0};
  base::Error err;
  std::mutex mu;
  std::vector<int> bitrates;
  int64_t n = 0;
};

using RecordingTrack = testing::FakeTrack;

// A stream whose sources and estimate the test controls.
struct Rig {
  struct Opened {
    uint32_t display;
    int bitrate;
    std::shared_ptr<StubSource> src;
  };

  explicit Rig(Quality q = kDefaultQuality, bool withEstimator = true) : quality(q) {
    VideoStream::Hooks h;
    h.open = [this](uint32_t display, int bitrate) -> base::Result<media::SourcePtr> {
      std::lock_guard lk(mu);
      if (failOpen) return base::Error::New("media: no such display");
      auto src = std::make_shared<StubSource>();
      opened.push_back({display, bitrate, src});
      return media::SourcePtr(src);
    };
    h.quality = [this] { return quality; };
    if (withEstimator) {
      h.estimate = [this] {
        ++estimates;
        return estimate.load();
      };
    }
    h.switched = [this](uint32_t display, const base::Error& err) {
      std::lock_guard lk(mu);
      switched.push_back({display, err ? err.Message() : ""});
    };
    stream = std::make_unique<VideoStream>(track, std::move(h));
  }
  ~Rig() { Stop(); }

  void Start(uint32_t display = 0) {
    th = std::thread([this, display, ctx = ctx] { result = stream->Run(ctx, display); });
  }
  void Stop() {
    cancel();
    if (th.joinable()) th.join();
  }
  size_t Opens() {
    std::lock_guard lk(mu);
    return opened.size();
  }
  Opened At(size_t i) {
    std::lock_guard lk(mu);
    return opened.at(i);
  }
  std::vector<std::pair<uint32_t, std::string>> Switched() {
    std::lock_guard lk(mu);
    return switched;
  }

  Quality quality;
  std::atomic<int64_t> estimate{rtc::kInitialBitrate};
  std::atomic<int> estimates{0};
  std::shared_ptr<RecordingTrack> track = std::make_shared<RecordingTrack>();
  std::unique_ptr<VideoStream> stream;
  std::pair<base::Context, base::CancelFunc> life = base::WithCancel(base::Context::Background());
  base::Context& ctx = life.first;
  base::CancelFunc& cancel = life.second;
  std::thread th;
  base::Error result;

  std::mutex mu;
  bool failOpen = false;
  std::vector<Opened> opened;
  std::vector<std::pair<uint32_t, std::string>> switched;
};

// The source is opened at what the follower would set (90 % of the estimate, within the
// quality's cap and the bounds), its own first frame is the only key frame asked for, and
// the follower leaves that rate alone while the estimate stays put.
TEST(VideoStream, OpensAtTheFollowersRateAndAsksForNothingMore) {
  struct Case {
    const char* name;
    Quality quality;
    bool estimator;
    int64_t estimate;
    int want;
  } cases[] = {
      {"default quality at the estimator's start", kDefaultQuality, true, rtc::kInitialBitrate,
       2100000},
      {"no estimator: as if at its start", kDefaultQuality, false, 0, 2100000},
      {"a lower estimate", kDefaultQuality, true, 1000000, 840000},
      {"a fixed preset ignores the estimate", {kQualitySpeed, false}, true, 1000000, 2500000},
      {"the balanced cap", kDefaultQuality, true, 8000000, 5000000},
      {"the floor", kDefaultQuality, true, 100000, 250000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.quality, c.estimator);
    rig.estimate = c.estimate;
    rig.Start();
    ASSERT_TRUE(Eventually([&] { return rig.Opens() == 1; }));
    auto first = rig.At(0);
    EXPECT_EQ(first.display, 0u);
    EXPECT_EQ(first.bitrate, c.want);
    first.src->Push(true);
    first.src->Push(false);
    ASSERT_TRUE(Eventually([&] { return rig.track->packets.load() == 2; }));
    if (c.estimator) {
      // One look at the estimate to open the source, then two rounds of the follower.
      ASSERT_TRUE(Eventually([&] { return rig.estimates.load() >= 3; }));
    }
    EXPECT_EQ(rig.stream->Target(), c.want);
    EXPECT_EQ(rig.stream->Source(), first.src);
    rig.Stop();
    EXPECT_TRUE(first.src->Bitrates().empty());
    EXPECT_EQ(first.src->keyRequests.load(), 0);
    EXPECT_TRUE(first.src->closed);
    EXPECT_FALSE(rig.result);
  }
}

TEST(VideoStream, FollowsTheEstimateFromTheOpeningRate) {
  Rig rig;
  rig.Start();
  ASSERT_TRUE(Eventually([&] { return rig.Opens() == 1; }));
  auto src = rig.At(0).src;
  rig.estimate = 5000000;
  ASSERT_TRUE(Eventually([&] { return !src->Bitrates().empty(); }));
  EXPECT_EQ(src->Bitrates(), std::vector<int>{4200000});
  EXPECT_TRUE(Eventually([&] { return rig.stream->Target() == 4200000; }));
}

// A key frame announcing a 1280 x 720 picture caps a following stream at two thirds of the
// preset; a viewer who pinned the quality (not following the estimate) keeps its full rate.
TEST(VideoStream, APicturesSizeCapsOnlyAFollowingStream) {
  const std::vector<uint8_t> sps720 = {0x67, 0x42, 0xc0, 0x1f, 0xd9, 0x00, 0x50, 0x05, 0xbb,
                                       0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00,
                                       0x03, 0x03, 0xc0, 0xf1, 0x83, 0x24, 0x80};
  struct Case {
    Quality q;
    int want;
  } cases[] = {{kDefaultQuality, 3333333}, {{kQualityBalanced, false}, 5000000}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    Rig rig(c.q);
    rig.estimate = 20000000;
    rig.Start();
    ASSERT_TRUE(Eventually([&] { return rig.Opens() == 1; }));
    auto src = rig.At(0).src;
    src->Push(true, sps720);
    EXPECT_TRUE(Eventually([&] { return rig.stream->Target() == c.want; }));
  }
}

// A switch opens the new display at the current rate and closes the old source; the new
// source's first frame is its key frame, so no source is asked for one. A display that
// cannot be opened leaves the stream on the one it has. Key-frame requests from the viewer
// reach whichever source is current.
TEST(VideoStream, SwitchesDisplaysWithoutAskingForKeyFrames) {
  Rig rig;
  rig.Start(1);
  ASSERT_TRUE(Eventually([&] { return rig.Opens() == 1; }));
  auto first = rig.At(0);
  EXPECT_EQ(first.display, 1u);
  EXPECT_EQ(rig.stream->Display(), 1u);
  first.src->Push(true);
  ASSERT_TRUE(Eventually([&] { return rig.track->packets.load() == 1; }));

  rig.estimate = 2000000;
  rig.stream->SwitchTo(2);
  ASSERT_TRUE(Eventually([&] { return rig.Switched().size() == 1; }));
  auto second = rig.At(1);
  EXPECT_EQ(second.display, 2u);
  EXPECT_EQ(second.bitrate, 1680000);
  EXPECT_TRUE(first.src->closed);
  EXPECT_EQ(rig.stream->Display(), 2u);
  EXPECT_EQ(rig.stream->Source(), second.src);
  second.src->Push(true);
  ASSERT_TRUE(Eventually([&] { return rig.track->packets.load() == 2; }));

  {
    std::lock_guard lk(rig.mu);
    rig.failOpen = true;
  }
  rig.stream->SwitchTo(3);
  ASSERT_TRUE(Eventually([&] { return rig.Switched().size() == 2; }));
  EXPECT_EQ(rig.Switched(), (std::vector<std::pair<uint32_t, std::string>>{
                                {2, ""}, {3, "media: no such display"}}));
  EXPECT_EQ(rig.stream->Display(), 2u);
  second.src->Push(false);
  ASSERT_TRUE(Eventually([&] { return rig.track->packets.load() == 3; }));

  rig.stream->RequestKeyframe();
  EXPECT_EQ(second.src->keyRequests.load(), 1);
  rig.Stop();
  EXPECT_EQ(first.src->keyRequests.load(), 0);
  EXPECT_TRUE(second.src->closed);
  EXPECT_TRUE(first.src->Bitrates().empty());
}

// A monitor the viewer picked that goes away leaves the stream on the main display (told as a
// switch to it), not ended; if the main display cannot be opened either, the stream ends
// with the lost monitor's reason.
TEST(VideoStream, ALostMonitorFallsBackToTheMainDisplay) {
  Rig rig;
  rig.Start(2);
  ASSERT_TRUE(Eventually([&] { return rig.Opens() == 1; }));
  auto watched = rig.At(0).src;
  watched->Push(true);
  ASSERT_TRUE(Eventually([&] { return rig.track->packets.load() == 1; }));
  watched->err = base::Error::New("media: the captured display was disconnected");
  watched->frames->Close();
  ASSERT_TRUE(Eventually([&] { return rig.Opens() == 2; }));
  EXPECT_EQ(rig.At(1).display, 0u);
  ASSERT_TRUE(Eventually([&] { return rig.Switched().size() == 1; }));
  EXPECT_EQ(rig.Switched()[0], (std::pair<uint32_t, std::string>{0, ""}));
  EXPECT_EQ(rig.stream->Display(), 0u);
  rig.At(1).src->Push(true);
  ASSERT_TRUE(Eventually([&] { return rig.track->packets.load() == 2; }));

  // Now on the main display: a second monitor picked and lost while the main one cannot be
  // opened any more (the X server went away) ends the stream.
  rig.stream->SwitchTo(3);
  ASSERT_TRUE(Eventually([&] { return rig.Opens() == 3; }));
  ASSERT_TRUE(Eventually([&] { return rig.stream->Display() == 3u; }));
  {
    std::lock_guard lk(rig.mu);
    rig.failOpen = true;
  }
  auto third = rig.At(2).src;
  third->err = base::Error::New("media: the X server went away");
  third->frames->Close();
  rig.th.join();
  EXPECT_EQ(rig.result.Message(), "media: the X server went away");
}

TEST(VideoStream, EndsWithTheSourceOrItsOpeningError) {
  {
    Rig rig;
    rig.Start();
    ASSERT_TRUE(Eventually([&] { return rig.Opens() == 1; }));
    auto src = rig.At(0).src;
    src->err = base::Error::New("media: the captured display was disconnected");
    src->frames->Close();
    rig.th.join();
    EXPECT_EQ(rig.result.Message(), "media: the captured display was disconnected");
    EXPECT_TRUE(src->closed);
  }
  {
    Rig rig;
    rig.failOpen = true;
    rig.Start();
    rig.th.join();
    EXPECT_EQ(rig.result.Message(), "media: no such display");
  }
}

}  // namespace
}  // namespace host

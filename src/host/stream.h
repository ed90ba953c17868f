// The video of one peer connection: the screen source opened at the rate the bitrate
// follower would give it, its access units packetized onto the track, the follower keeping
// the encoder on the estimate, and display switches within one RTP stream. Internal to the
// host module.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/sync.h"
#include "host/video.h"
#include "media/source.h"
#include "rtc/rtc.h"

namespace host {

class VideoStream {
 public:
  struct Hooks {
    // Opens the source of a display, encoding at `bitrate` from its first frame on.
    std::function<base::Result<media::SourcePtr>(uint32_t display, int bitrate)> open;
    // The viewer's quality (the default applied).
    std::function<Quality()> quality;
    // The estimator's target in bit/s. Empty: there is no estimator; the encoder starts at
    // what rtc::kInitialBitrate would give and is not adjusted.
    std::function<int64_t()> estimate;
    // Tells the estimator the most the encoder can use now (bit/s of estimate).
    std::function<void(int64_t)> demand;
    // After a switch to `display`; err set when it could not be opened (the stream goes on
    // with the display it had).
    std::function<void(uint32_t display, const base::Error& err)> switched;
    // Whether the host's sound goes out with the picture (asked when the stream starts).
    std::function<bool()> sound;
    base::LoggerPtr log;
  };

  // While the sound goes out, the viewer may hold a frame back this long to play it with its
  // sound: the sound arrives later than the picture (its capture, 20 ms Opus frames and the
  // viewer's audio buffers), and a picture shown at once ran about 100 ms ahead of it.
  // Without sound the picture is shown as soon as it is decoded.
  static constexpr std::chrono::milliseconds kLipSyncDelay{60};

  VideoStream(std::shared_ptr<rtc::VideoTrack> track, Hooks h);
  ~VideoStream();
  VideoStream(const VideoStream&) = delete;
  VideoStream& operator=(const VideoStream&) = delete;

  // Streams `display` until ctx ends, the track is closed or the source ends. Returns the
  // error the source (or opening it) ended with, else none. Once per stream.
  base::Error Run(const base::Context& ctx, uint32_t display);
  // Switches to another display soon; the latest request wins. Thread-safe.
  void SwitchTo(uint32_t display);
  // Asks the current source for a key frame (it limits the rate). Thread-safe.
  void RequestKeyframe();

  // The current source (null before Run opened one), its display and the bitrate the
  // encoder was last given. Thread-safe.
  media::SourcePtr Source() const;
  uint32_t Display() const;
  int64_t Target() const;

 private:
  // The viewer's quality, its cap for the current picture's size while it follows the estimate.
  Quality PictureQuality() const;
  // Lets src code 4:4:4 pictures when the viewer's answered profile decodes them.
  void FullColour(const media::SourcePtr& src) const;
  // What the encoder should run at now.
  int64_t StartRate() const;
  void StartFollower(const base::Context& ctx, const media::SourcePtr& src, int64_t applied);
  void StopFollower();

  const std::shared_ptr<rtc::VideoTrack> track_;
  const Hooks h_;
  const base::LoggerPtr log_;
  base::Queue<uint32_t> switchTo_{1};
  // Pixels of the current source's picture, from its last key frame (0 = not known yet).
  std::atomic<int64_t> pixels_{0};

  // The follower of the current source; only Run's thread touches these.
  std::thread follower_;
  std::shared_ptr<base::Event> stopFollower_;

  mutable std::mutex mu_;
  media::SourcePtr src_;
  uint32_t display_ = 0;
  int64_t target_ = 0;
};

}  // namespace host

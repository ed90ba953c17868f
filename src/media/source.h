// The video source the host session reads: encoded H.264 access units (or VP8 frames) from the
// screen (or a synthetic test pattern), with key-frame requests, bitrate control and a performance
// report, plus the display list and the screen-capture permission.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/result.h"
#include "media/codec.h"
#include "media/display.h"

namespace media {

// One encoded H.264 access unit or VP8 frame.
struct Frame {
  // H.264: Annex-B, start-code framed NAL units, SPS/PPS before key frames. VP8: one frame.
  std::vector<uint8_t> Data;
  bool Keyframe = false;  // an IDR picture, a VP8 key frame
  // Capture time on the host's monotonic clock; increasing within one source. Only
  // differences are meaningful.
  std::chrono::nanoseconds Timestamp{0};
};

// What captures and encodes, and how long each step of a changed frame takes on average.
struct Perf {
  std::string Capture;
  std::string Note;
  std::string Encoder;
  double CaptureMs = 0;
  double ConvertMs = 0;
  double EncodeMs = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // Stops the source and closes the frame queue. Idempotent; never fails.
  virtual base::Error Close() = 0;
  // The error that ended the source, or none.
  virtual base::Error Err() const = 0;
  // The frame queue. It is closed when the source ends; frames still queued can be drained.
  virtual std::shared_ptr<base::Queue<Frame>> Frames() = 0;
  // Asks for a key frame soon (rate limited).
  virtual void RequestKeyframe() = 0;
};

// Optional: a source whose encoder bitrate can be changed while it runs.
class RateController {
 public:
  virtual ~RateController() = default;
  virtual void SetBitrate(int bitsPerSecond) = 0;
};

// Optional: a source that reports what it uses and how long its steps take.
class PerfReporter {
 public:
  virtual ~PerfReporter() = default;
  virtual ::media::Perf Perf() = 0;
};

// What a screen source is opened with; zero values take the defaults.
struct Options {
  uint32_t Display = 0;  // display ID; 0 = the main display
  int MaxWidth = 0;      // default 1920
  int FPS = 0;           // default 30
  int Bitrate = 0;       // bits per second; default 6000000
  ::media::Codec Codec = ::media::Codec::kH264;
};

using SourcePtr = std::shared_ptr<Source>;

// Opens the screen source for opts.Display. Errors read "media: " plus the cause.
base::Result<SourcePtr> OpenScreen(Options opts = {});
// Opens the synthetic test pattern (640 x 360 unless MaxWidth is below 640); it needs no
// display.
base::Result<SourcePtr> OpenTestPattern(Options opts = {});

// The attached displays: the main display first, then by ascending X. At most 16.
// "media: no displays" when none can be listed.
base::Result<std::vector<Display>> Displays();
// The display with that ID (when id is not 0 and it exists), else the first primary one, else
// the first. Nothing only for an empty list.
std::optional<Display> FindDisplay(const std::vector<Display>& list, uint32_t id);

// The screen backend that serves this desktop, for people to read ("X11", "GNOME Wayland
// (PipeWire)"), or, when none can, an empty Backend and the reason in Problem. Learnt once
// per process; a desktop found unsupported is asked again after a few seconds (a compositor
// still starting has not yet registered its interfaces).
struct DesktopBackend {
  std::string Backend;
  std::string Problem;
};
DesktopBackend CurrentDesktop();

// Whether the screen may be captured. prompt asks the system to ask the user where there is
// such a thing (not on X11, where opening the display is the permission).
bool ScreenPermission(bool prompt);

}  // namespace media

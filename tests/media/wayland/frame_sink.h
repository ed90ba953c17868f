// The capture layer's callbacks for the Wayland test binaries: every access unit and error
// the capture objects of the process report is kept here, and a test decodes them as they
// come. Defines crOnFrame and crOnError, so a binary that links this has no others.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "h264_check.h"

namespace wayland_test {

// Forgets the frames and errors received so far.
void ClearFrames();
size_t FrameCount();
// The size of frame i (0 when there is none).
size_t FrameBytes(size_t i);
std::vector<std::string> CaptureErrors();
// Decodes the frames from index `next` on as they come until `done` accepts a picture; false
// at the deadline. `last` (when given) gets every picture decoded.
bool DecodeUntil(media_test::Decoder& dec, size_t& next,
                 const std::function<bool(const media_test::Picture&)>& done,
                 std::chrono::milliseconds limit, media_test::Picture* last = nullptr);

}  // namespace wayland_test

// Internals of the video source shared with its tests: the native entry points a source
// drives (replaceable to exercise the queue and key-frame logic on its own) and the display
// ordering.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "media/display.h"
#include "media/native/capture.h"
#include "media/source.h"

namespace media {

struct NativeOps {
  void* (*start)(uintptr_t handle, char** err, cr_config cfg);
  void (*stop)(void* capture);
  void (*request_keyframe)(void* capture);
  void (*set_bitrate)(void* capture, int32_t bps);
  int32_t (*perf)(void* capture, cr_perf_report* out);  // may be null
  void (*set_full_colour)(void* capture, int32_t on) = nullptr;  // may be null
};

// The cr_ functions of the native layer.
const NativeOps& RealNative();

// Starts a source of native kind `kind` (0 screen, 1 test pattern) through `ops` after
// applying the option defaults. `ops` must outlive the source.
base::Result<SourcePtr> StartSource(const NativeOps& ops, int32_t kind, Options opts);

// Primary displays first, then by ascending X; stable otherwise.
void SortDisplays(std::vector<Display>& list);

// Capacity of a source's frame queue and the shortest gap between key-frame requests passed
// to the native layer.
inline constexpr size_t kFrameQueueSize = 8;
inline constexpr auto kKeyframeRequestGap = std::chrono::milliseconds(300);

}  // namespace media

#include "base/memory.h"

#include <malloc.h>

#include <mutex>

namespace base {
namespace {

// Each thread that allocates gets an arena of its own, up to 8 per core, and what a session's
// threads free stays in their arenas. Four are plenty: a session has a handful of busy
// threads, and each thread's own cache takes most small allocations without an arena lock.
constexpr int kArenaMax = 4;

// glibc's default mmap threshold (128 KiB), but fixed. By default glibc raises the threshold
// to the size of every mapped block that is freed (a frame, an encoder's picture buffers:
// megabytes), and the trim threshold with it; from then on such blocks come from the arenas,
// whose tops are only given back above the raised trim threshold, and malloc_trim does not
// shrink a thread arena's top at all. Every session then left a few megabytes behind in the
// arenas its threads happened to use, for as long as the process lived. Fixed thresholds keep
// large blocks mapped on their own (unmapped when freed) and the arenas trimmed.
constexpr int kMmapThreshold = 128 * 1024;
constexpr int kTrimThreshold = 128 * 1024;

}  // namespace

void TuneAllocatorForLongRun() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_ARENA_MAX, kArenaMax);
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  });
}

void ReleaseFreeMemory() {
  malloc_trim(0);
}

}  // namespace base

#include "base/memory.h"

#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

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

void UseMallocForGLibSlices(char** argv) {
  if (!argv || !argv[0] || getenv("G_SLICE")) return;
  // GLib's version variables, looked up instead of linked: a program without GLib has no
  // slices to configure, and base stays free of a GLib dependency.
  auto* major = static_cast<const unsigned*>(dlsym(RTLD_DEFAULT, "glib_major_version"));
  auto* minor = static_cast<const unsigned*>(dlsym(RTLD_DEFAULT, "glib_minor_version"));
  if (!major || !minor || *major != 2 || *minor >= 76) return;
  if (setenv("G_SLICE", "always-malloc", 1) != 0) return;
  execv("/proc/self/exe", argv);
  // exec failed: run on with GLib's own slices; the variable set above would only mislead
  // the programs started from here.
  unsetenv("G_SLICE");
}

}  // namespace base

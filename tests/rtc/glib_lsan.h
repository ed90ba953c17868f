// For a test binary that loads GStreamer: include in exactly one of its files.
//
// GLib allocates a block in its library constructor and drops it once the process has made
// 2048 quarks (loading the RTP elements does); that is not ours to fix, and it is the only
// report LeakSanitizer makes for such a test. GLib is built without frame pointers, so only
// the slow unwinder sees where an allocation came from.
#pragma once

extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n";
}
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

// Prints how GLib allocates its slices in this process once the program has set itself up,
// with its first argument: "G_SLICE=<value or -> malloc=<0|1> arg=<argv[1]>".
#include <glib.h>

#include <cstdio>
#include <cstdlib>

#include "base/memory.h"

namespace {

// GLib's own allocator hands out slices packed next to each other in a slab (32-byte slices
// exactly 32 bytes apart); malloc puts its header between blocks. GLib's configuration query
// reports the compiled-in default rather than what G_SLICE chose, so the addresses tell.
bool SlicesComeFromMalloc() {
  char* p[4];
  for (auto& x : p) x = static_cast<char*>(g_slice_alloc(32));
  bool packed = true;
  for (int i = 1; i < 4; i++) packed = packed && p[i] - p[i - 1] == 32;
  for (auto* x : p) g_slice_free1(32, x);
  return !packed;
}

}  // namespace

int main(int argc, char** argv) {
  base::UseMallocForGLibSlices(argv);
  const char* v = std::getenv("G_SLICE");
  std::printf("G_SLICE=%s malloc=%d arg=%s\n", v ? v : "-", SlicesComeFromMalloc() ? 1 : 0,
              argc > 1 ? argv[1] : "-");
  return 0;
}

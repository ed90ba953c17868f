#include "app/app.h"

#include <cstring>

#include "base/memory.h"

int main(int argc, char** argv) {
  // Answers without a window or a running copy: for scripts and package checks.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) return app::PrintVersion();
  // The host runs for months with sessions coming and going: GLib's own small-block cache
  // would keep what their threads freed.
  base::UseMallocForGLibSlices(argv);
  return app::Main();
}

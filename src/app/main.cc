#include "app/app.h"

#include "base/memory.h"

#include <cstdlib>

int main(int argc, char** argv) {
  if (std::getenv(app::kMediaCheckEnv)) app::PrintMissingMedia();
  // Options are answered without a window and without asking a running copy anything.
  if (int status = app::CommandLine(argc, argv); status >= 0) return status;
  // The host runs for months with sessions coming and going: GLib's own small-block cache
  // would keep what their threads freed.
  base::UseMallocForGLibSlices(argv);
  return app::Main();
}

#include "app/app.h"

#include <cstring>

int main(int argc, char** argv) {
  // Answers without a window or a running copy: for scripts and package checks.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) return app::PrintVersion();
  return app::Main();
}

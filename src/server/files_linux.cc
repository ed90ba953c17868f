// The process's limit on open files, which bounds the connections it can take.
#include <sys/resource.h>

#include <algorithm>

#include "server/server.h"

namespace server {

namespace {

size_t SoftLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<size_t>(rl.rlim_cur);
}

}  // namespace

size_t RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  return SoftLimit();
}

size_t DefaultMaxConns() {
  const size_t files = SoftLimit();
  // The rest of the process: listeners, the event loops' descriptors, Redis, the registry,
  // the metrics address's connections, update packages being read.
  const size_t rest = std::max<size_t>(128, files / 8);
  return files > rest + 64 ? files - rest : 64;
}

}  // namespace server

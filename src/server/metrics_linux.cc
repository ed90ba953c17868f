// The process figures on the metrics page, from /proc.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>

#include "server/metrics.h"

namespace server {

double ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return -1;
  unsigned long size = 0, resident = 0;
  int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (n != 2) return -1;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double OpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  double n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

}  // namespace server

// An update package's bytes (tar, optionally gzip or xz compressed, or zip) unpacked into a
// fresh staging folder, as the installer does after verification. Whatever the archive
// says, nothing may appear outside the staging folder, no special file or set-id bit inside,
// and no link left by a successful unpack may lead out.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/install.h"
#include "sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  fuzz::Sandbox box;
  std::string package = box.root() + "/package";
  std::string staging = box.root() + "/staging";
  fs::create_directory(staging);
  std::ofstream(package, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  bool ok = !app::Unpack(package, staging);

  // The sandbox holds only what it held before, plus what landed in the staging folder.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(box.root(), ec)) {
    auto name = e.path().filename();
    if (name != "package" && name != "staging" && name != "Downloads") std::abort();
  }
  for (auto it = fs::recursive_directory_iterator(staging, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) ||
        S_ISSOCK(st.st_mode) ||
        (!S_ISLNK(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID | S_IWOTH))))
      std::abort();
    // A failed unpack may leave links behind; a finished one keeps only links that stay inside.
    if (ok && S_ISLNK(st.st_mode)) {
      auto target = fs::weakly_canonical(it->path(), ec);
      auto rel = target.lexically_relative(fs::canonical(staging));
      if (!ec && (rel.empty() || *rel.begin() == "..")) std::abort();
    }
  }
  return 0;
}

// The host end of the "files" channel, as a viewer drives it: each record is one text
// message, or one binary data frame when it starts with "B". Paths the viewer names are
// taken inside a fresh folder (the channel may reach the whole computer, the fuzzer must
// not), which holds a file and a folder to browse and download.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "files/common.h"
#include "files/host.h"
#include "quiet.h"
#include "sandbox.h"
#include "split.h"

namespace {

// Roots absolute paths inside the sandbox. CleanPath removes every ".." that would climb
// above "/", so the result stays inside lexically, and the sandbox holds no links.
std::string Confine(const std::string& root, const std::string& p) {
  if (p.empty() || p[0] != '/') return p;
  return root + files::CleanPath(p);
}

std::string Rewrite(const std::string& root, std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j.ok() || !j->is_object()) return std::string(text);
  for (const char* key : {"path", "dir"}) {
    if (auto s = base::GetString(*j, key)) (*j)[key] = Confine(root, *s);
  }
  if (auto paths = j->find("paths"); paths != j->end() && paths->is_array()) {
    for (auto& p : *paths)
      if (p.is_string()) p = Confine(root, p.get<std::string>());
  }
  return base::DumpJson(*j);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Sandbox box;
  std::filesystem::create_directories(box.root() + "/dir/sub");
  std::ofstream(box.root() + "/dir/file.txt") << std::string(70000, 'x');

  files::User user = box.User();
  files::Sender sender{[](std::string_view) { return base::Error(); },
                       [](std::string_view) { return base::Error(); }};
  auto host = files::NewHost([user] { return base::Result<files::User>(user); }, sender,
                             fuzz::QuietLogger());
  host->SetOnClipboardFiles([](const std::vector<std::string>&) { return base::Error(); });
  for (auto r : fuzz::Split(data, size)) {
    if (!r.empty() && r[0] == 'B')
      host->Message(r.substr(1), true);
    else
      host->Message(Rewrite(box.root(), r), false);
  }
  host->Close();
  return 0;
}

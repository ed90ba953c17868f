// Clipboard messages from the other side of a session, as a conversation: parts of texts and
// images in any order, repeated, interleaved and forgotten, written into an in-memory
// clipboard.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "clipboard/sync.h"
#include "quiet.h"
#include "split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto records = fuzz::Split(data, size);
  uint64_t seq = 0;
  std::string text;
  clipboard::Pasteboard pb{
      [&] { return seq; },
      [&]() -> base::Result<std::string> { return text; },
      [&](const std::string& t) -> base::Error {
        // Whatever arrives, the clipboard never takes more than the text limit, nor more
        // than the messages could carry in parts of at most kPartSize bytes.
        if (t.size() > clipboard::kMaxText || t.size() > clipboard::kPartSize * records.size())
          std::abort();
        text = t;
        ++seq;
        return {};
      },
      [&]() -> base::Result<std::vector<std::string>> { return std::vector<std::string>{}; },
      [&](const std::vector<std::string>&) -> base::Error { return {}; },
      [&]() -> base::Result<clipboard::Image> { return clipboard::Image{}; },
      [&](const clipboard::Image& img) -> base::Error {
        // An image is never larger than the limit or than its Base64 parts could carry, and
        // always of a type we carry.
        if (img.data.empty() || img.data.size() > clipboard::kMaxImage ||
            img.data.size() > clipboard::kPartSize * records.size() / 4 * 3 + 3 ||
            !clipboard::ImageType(img.type)) {
          std::abort();
        }
        ++seq;
        return {};
      }};
  clipboard::Sync sync([](std::string_view) { return base::Error(); }, pb, fuzz::QuietLogger());
  for (auto r : records) sync.Handle(r);
  return 0;
}

// The JSON conventions every wire record goes through: parsing (depth limit, any bytes),
// typed field access, both writers, and RFC 3339 times and Base64 as records carry them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto j = base::ParseJson(text);
  if (j.ok()) {
    // What was accepted must write out and read back as the same value.
    std::string compact = base::DumpJson(*j);
    auto again = base::ParseJson(compact);
    if (!again.ok() || *again != *j) std::abort();
    (void)base::DumpJsonIndented(*j);
    if (j->is_object()) {
      // Lookups are linear in ordered objects; a few keys show the accessors' handling.
      int n = 0;
      for (auto& [key, value] : j->items()) {
        if (++n > 16) break;
        (void)value;
        (void)base::GetString(*j, key);
        (void)base::GetBool(*j, key);
        (void)base::GetInt(*j, key);
        (void)base::GetNumber(*j, key);
        if (auto s = base::GetString(*j, key)) {
          (void)base::ParseRFC3339(*s);
          (void)base::Base64Decode(*s);
        }
      }
      (void)base::GetField(*j, "t");
    }
  }

  // The raw text as a time and as Base64, as the record fields arrive.
  if (auto t = base::ParseRFC3339(text)) (void)base::FormatRFC3339UTC(*t);
  if (auto b = base::Base64Decode(text)) {
    if (base::Base64Decode(base::Base64Encode(*b)) != *b) std::abort();
  }
  (void)base::ValidUTF8(text);
  (void)base::Quote(text);
  return 0;
}

// Inputs that stand for a conversation rather than one message: the records are separated by
// kSeparator, so a seed is readable and the fuzzer can splice messages between seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fuzz {

inline constexpr std::string_view kSeparator = "\n--\n";
// Long enough for any conversation a target wants; the rest of an input is ignored.
inline constexpr size_t kMaxRecords = 64;

inline std::vector<std::string_view> Split(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> out;
  while (out.size() < kMaxRecords) {
    size_t at = rest.find(kSeparator);
    out.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kSeparator.size());
  }
  return out;
}

}  // namespace fuzz

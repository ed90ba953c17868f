// JSON conventions. Include only from .cc files: nlohmann-json is a heavy header.
//  - objects keep their keys in insertion order (ordered_json), so records are written in
//    the order their formats give;
//  - files are indented with two spaces;
//  - optional keys are left out when empty (SetIf*);
//  - binary values travel as standard Base64 with padding;
//  - times are RFC 3339 text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base {

using Json = nlohmann::ordered_json;

// Parses text; the error text is the parser's message. Values nested deeper than
// kMaxJsonDepth are refused: the library's writer and comparisons recurse per level, so
// hostile input could otherwise exhaust a thread's stack.
inline constexpr int kMaxJsonDepth = 1000;
Result<Json> ParseJson(std::string_view text);
// Compact form (one line), as sent on the wire.
std::string DumpJson(const Json& j);
// Two-space indented form, as written to files.
std::string DumpJsonIndented(const Json& j);

// Typed field access that never throws: nullopt when the key is missing or the type differs.
std::optional<std::string> GetString(const Json& obj, std::string_view key);
std::optional<bool> GetBool(const Json& obj, std::string_view key);
std::optional<int64_t> GetInt(const Json& obj, std::string_view key);
std::optional<double> GetNumber(const Json& obj, std::string_view key);
const Json* GetField(const Json& obj, std::string_view key);

// Omit-empty setters.
inline void SetIfNotEmpty(Json& obj, const char* key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}
inline void SetIfTrue(Json& obj, const char* key, bool v) {
  if (v) obj[key] = true;
}
template <class N>
inline void SetIfNonZero(Json& obj, const char* key, N v) {
  if (v != 0) obj[key] = v;
}

using SysTime = std::chrono::system_clock::time_point;
// RFC 3339 with up to nine fractional digits (trailing zeros dropped), in the local zone
// ("Z" when the local zone is UTC), e.g. "2026-12-14T06:18:14.5+01:00".
std::string FormatRFC3339(SysTime t);
// The same in UTC.
std::string FormatRFC3339UTC(SysTime t);
std::optional<SysTime> ParseRFC3339(std::string_view s);

}  // namespace base

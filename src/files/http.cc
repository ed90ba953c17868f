/*
 * Implements the lookups, body reading and error reply that handlers share. Query passes keys and
 * values through UrlDecode, while header values are returned as received. Nothing is cached: each
 * lookup scans the request again, and ReadBody uses up the body stream.
 */
#include "files/http.h"

#include <strings.h>

#include <algorithm>

namespace files {

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The lengths are compared first, since strncasecmp alone would accept a longer name that
    // starts with k.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  }
  return false;
}

std::string HttpRequest::Query(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Only the first "=" splits, so "k=a=b" gives "a=b". Splitting comes before decoding, so an
    // escaped "&" or "=" stays part of its value.
    auto eq = pair.find('=');
    std::string k = UrlDecode(pair.substr(0, eq), true);
    if (k != key) continue;
    return eq == std::string_view::npos ? std::string() : UrlDecode(pair.substr(eq + 1), true);
  }
  return {};
}

base::Result<std::string> HttpRequest::ReadBody(size_t limit) const {
  std::string out;
  if (!body) return out;
  char buf[8192];
  while (out.size() < limit) {
    // With a limit of 10000, a full first read of 8192 leaves 1808 to ask for. A result of exactly
    // limit bytes doesn't show whether more followed.
    size_t want = std::min(sizeof buf, limit - out.size());
    auto n = body(std::span<char>(buf, want));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

void HttpError(HttpResponse& w, std::string_view text, int status) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

std::string UrlDecode(std::string_view s, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must be present: "%41" gives "A" (4 * 16 + 1 = 65), while "%4" at the end stays
    // as it is. Decoded text isn't scanned again, so "%2541" gives "%41".
    if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace files

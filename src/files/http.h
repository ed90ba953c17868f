// A small HTTP request/response abstraction for handlers that an HTTP server adapts (the
// control API's server routes the save service through it). Kept free of any server library.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace files {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // decoded path without the query, e.g. "/begin"
  std::string query;   // raw query text after "?", still URL-encoded
  std::vector<std::pair<std::string, std::string>> headers;
  // Reads the next body bytes into buf; 0 at the end of the body. May be empty (no body).
  std::function<base::Result<size_t>(std::span<char> buf)> body;

  // The first value of a header (names compare case-insensitively); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first decoded value of a query key; empty when absent.
  std::string Query(std::string_view key) const;
  // Reads at most limit bytes of the body.
  base::Result<std::string> ReadBody(size_t limit) const;
};

// Where a handler writes its reply. The status line and headers go out with the first
// Write or WriteHeader; a Write without WriteHeader means 200.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual base::Error WriteHeader(int status) = 0;
  virtual base::Error Write(std::string_view data) = 0;
};

// A plain-text error reply: the text followed by a line feed.
void HttpError(HttpResponse& w, std::string_view text, int status);

// Decodes "%XX" escapes and, for query values, "+" as space. nullopt-free: bad escapes stay.
std::string UrlDecode(std::string_view s, bool plus_is_space);

}  // namespace files

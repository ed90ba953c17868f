// What the server's two HTTP paths (the devices' address and the metrics address) share.
// Beast's HTTP headers come with it: include it only from their .cc files.
#pragma once

#include <boost/beast/http.hpp>

#include "server/net.h"

namespace server::net {

// The response to send for a reply (a body in memory); for a HEAD request without the body
// but with its length. The connection closes after it.
inline boost::beast::http::response<boost::beast::http::string_body> ToResponse(HttpReply r,
                                                                                bool head) {
  namespace http = boost::beast::http;
  http::response<http::string_body> res(static_cast<http::status>(r.status), 11);
  res.set(http::field::content_type, r.contentType);
  for (auto& [k, v] : r.headers) res.set(k, v);
  res.keep_alive(false);
  size_t len = r.body.size();
  if (!head) res.body() = std::move(r.body);
  res.prepare_payload();
  if (head) res.content_length(len);
  return res;
}

}  // namespace server::net

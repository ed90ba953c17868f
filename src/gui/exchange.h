// The request/connection pair handed to a viewer session (heavy: includes Beast).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "gui/server.h"

namespace gui {

struct Exchange {
  boost::beast::http::request<boost::beast::http::string_body>& Req;
  boost::asio::ip::tcp::socket& Socket;
  // Headers the guard adds to every reply; the handler may replace them.
  std::vector<std::pair<std::string, std::string>> Headers;
  // Set by the handler: whether the connection may carry another request.
  bool KeepAlive = false;
  // Reads the next bytes of the request body into buf; 0 at its end. Uploads below a
  // session's "save/" path are not read ahead, so their bodies stream through this; for every
  // other request it hands out Req's body.
  std::function<base::Result<size_t>(std::span<char> buf)> Body;
  // Shuts the connection down unless the returned guard is released within d: the handler's
  // own write timeout for the replies it writes on Socket.
  std::function<std::shared_ptr<void>(base::Clock::duration d)> Deadline;
};

}  // namespace gui

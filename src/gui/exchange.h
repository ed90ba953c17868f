// The request/connection pair handed to a viewer session (heavy: includes Beast).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "gui/server.h"

namespace gui {

struct Exchange {
  boost::beast::http::request<boost::beast::http::string_body>& Req;
  boost::asio::ip::tcp::socket& Socket;
  // Headers the guard adds to every reply; the handler may replace them.
  std::vector<std::pair<std::string, std::string>> Headers;
  // Set by the handler: whether the connection may carry another request.
  bool KeepAlive = false;
};

}  // namespace gui

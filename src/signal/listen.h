// Listening sockets for the servers built on Boost.Asio (the LAN listener's HttpServer and
// corvane-signal's listener), so both read listen addresses, open their acceptors and load
// their certificates the same way. Includes Boost.Asio: for files that use it already.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "base/result.h"

namespace sig {

// The address as text; an IPv4-mapped IPv6 address as the IPv4 address it carries.
std::string AddrText(const boost::asio::ip::address& a);

// The TLS server context for a PEM certificate chain and key; nullptr when either is empty.
base::Result<std::shared_ptr<boost::asio::ssl::context>> ServerTLS(const std::string& certPEM,
                                                                   const std::string& keyPEM);

struct ListenAddr {
  std::string addr;  // host:port as listened on, the port filled in ("" host: every address)
  int port = 0;
};

// Opens `acceptor` listening on `addr` ("host:port", port 0 for any). An empty host listens
// on every address, IPv6 and IPv4 alike where the system allows, else on IPv4.
base::Result<ListenAddr> OpenListener(boost::asio::ip::tcp::acceptor& acceptor,
                                      const std::string& addr);

}  // namespace sig

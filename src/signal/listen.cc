/*
 * Turns textual settings into what an Asio server needs to listen: a TLS context from PEM text and
 * an open acceptor from a "host:port" string. The port is checked first, then the host is read as
 * an address or resolved, and the socket is created, bound and set listening. The address handed
 * back is read from the bound socket, so it shows the port really in use.
 */
#include <utility>  // before asio: its coroutine header needs std::exchange

#include "signal/listen.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cctype>

#include <sys/socket.h>
#include <unistd.h>

#include "signal/ws.h"

namespace sig {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string AddrText(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

base::Result<std::shared_ptr<net::ssl::context>> ServerTLS(const std::string& certPEM,
                                                           const std::string& keyPEM) {
  // A null context is a successful result and means that no TLS is configured.
  if (certPEM.empty() || keyPEM.empty()) return std::shared_ptr<net::ssl::context>();
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->use_certificate_chain(net::buffer(certPEM), ec);
  if (!ec) ctx->use_private_key(net::buffer(keyPEM), net::ssl::context::pem, ec);
  if (ec) return base::Error::New("tls: " + ec.message());
  return ctx;
}

base::Result<ListenAddr> OpenListener(tcp::acceptor& acceptor, const std::string& addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port))
    return base::Error::New("listen " + addr + ": invalid address");
  if (port.empty()) return base::Error::New("listen " + addr + ": missing port");
  int p = 0;
  // At most five digits reach stoi, so it cannot overflow: "99999" parses and is then refused as
  // above 65535.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
      (p = std::stoi(port)) > 65535)
    return base::Error::New("listen " + addr + ": invalid port");
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
  } else {
    auto a = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver r(acceptor.get_executor());
      auto res = r.resolve(host, port, ec);
      if (ec || res.empty())
        return base::Error::New("listen " + addr + ": " + (ec ? ec.message() : "no address"));
      // Of several resolved addresses the first is used.
      a = res.begin()->endpoint().address();
    }
    ep = tcp::endpoint(a, static_cast<unsigned short>(p));
  }
  auto open = [&](const tcp::endpoint& e) {
    boost::system::error_code err;
    // The second attempt may find the first one's socket still open, and assign needs a closed
    // acceptor.
    if (acceptor.is_open()) acceptor.close(err);
    // Made close-on-exec from the start: a program this process starts (a dialog, a file
    // manager, the new copy after an update) must not inherit the listening socket, or it
    // holds the port after we are gone and our next start cannot listen on it.
    int fd = ::socket(e.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return boost::system::error_code(errno, boost::system::system_category());
    // From here the acceptor owns the descriptor; if it refuses it, the descriptor is closed by
    // hand.
    acceptor.assign(e.protocol(), fd, err);
    if (err) {
      ::close(fd);
      return err;
    }
    // Lets one IPv6 socket take IPv4 connections too. It has to be set before bind.
    if (e.protocol() == tcp::v6() && host.empty())
      acceptor.set_option(net::ip::v6_only(false), err);
    acceptor.set_option(net::socket_base::reuse_address(true), err);
    acceptor.bind(e, err);
    if (err) return err;
    acceptor.listen(net::socket_base::max_listen_connections, err);
    return err;
  };
  ec = open(ep);
  if (ec && host.empty()) ec = open(tcp::endpoint(tcp::v4(), ep.port()));  // no IPv6 here
  if (ec) return base::Error::New("listen tcp " + addr + ": " + ec.message());
  auto local = acceptor.local_endpoint(ec);
  ListenAddr out;
  out.port = local.port();
  // An empty host stays empty, so the text reads ":8080" and not the wildcard address.
  out.addr = JoinHostPort(host.empty() ? "" : AddrText(local.address()), std::to_string(out.port));
  return out;
}

}  // namespace sig

// Addresses, URLs, proxies and the client dialer.
#include "signal/ws_impl.h"

namespace sig {

// ---------------------------------------------------------------------------------------
// Addresses, URLs and proxies

bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // Both outputs are cleared first, so an early return leaves no stale value. On failure host may
  // still be filled: "[h]x" returns false with host "h".
  host.clear();
  port.clear();
  if (!addr.empty() && addr.front() == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return false;
    host.assign(addr.substr(1, end - 1));
    auto rest = addr.substr(end + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port.assign(rest.substr(1));
    return true;
  }
  // The last colon is the separator only if it is also the first. With two or more colons and no
  // brackets the whole text becomes the host and port stays empty.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    host.assign(addr);
    return true;
  }
  if (addr.find(':') != colon) {  // a bare IPv6 address
    host.assign(addr);
    return true;
  }
  host.assign(addr.substr(0, colon));
  port.assign(addr.substr(colon + 1));
  return true;
}

// The colon is appended even when port is empty, so "h" with no port gives "h:".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out.assign(host);
  }
  out += ":";
  out += port;
  return out;
}

std::string URL::HostPort() const {
  return JoinHostPort(host, port);
}

// The scheme sets a default port, which an explicit port later replaces. "h:" with nothing after
// the colon keeps the default.
base::Result<URL> ParseURL(std::string_view text) {
  URL u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return base::Error::New("missing scheme in URL");
  u.scheme = Lower(text.substr(0, sep));
  if (u.scheme == "ws" || u.scheme == "http") {
    u.port = "80";
  } else if (u.scheme == "wss" || u.scheme == "https") {
    u.port = "443";
    u.secure = true;
  } else {
    return base::Error::New("unsupported URL scheme " + base::Quote(u.scheme));
  }
  auto rest = text.substr(sep + 3);
  // The authority ends at the first of these three characters, so a query or fragment may follow
  // the host without a slash.
  auto slash = rest.find_first_of("/?#");
  auto authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  if (u.target.empty() || u.target.front() == '?') u.target.insert(0, "/");
  // Searching from the right keeps an '@' inside the password in userinfo. The text is stored as
  // written, without percent-decoding.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo.assign(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string host, port;
  if (!SplitHostPort(authority, host, port) || host.empty())
    return base::Error::New("invalid host in URL " + base::Quote(text));
  if (!port.empty()) {
    // The length and digit checks must come before std::stoi, which throws on non-numbers and on
    // values too large for int. "70000" passes both and is rejected by the range test.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
        std::stoi(port) > 65535)
      return base::Error::New("invalid port " + base::Quote(port));
    u.port = port;
  }
  u.host = host;
  return u;
}

namespace {

// Tests host and port against each comma-separated entry; the first match wins and an entry that
// cannot be parsed is skipped. Host names are not resolved here, so address blocks apply only when
// the host is itself an IP address.
bool NoProxyMatch(std::string_view list, std::string_view host, std::string_view port) {
  std::string h = Lower(host);
  boost::system::error_code aec;
  auto hostIP = net::ip::make_address(h, aec);
  bool hostIsIP = !aec;
  size_t pos = 0;
  while (pos <= list.size()) {
    auto comma = list.find(',', pos);
    auto raw = base::TrimSpace(
        list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // After the last entry pos moves one past the size, which ends the loop. For "a,b" (size 3)
    // the entries start at 0 and 2, then pos becomes 4.
    pos = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    std::string e = Lower(raw);
    if (e.empty()) continue;
    if (e == "*") return true;
    // CIDR block
    if (auto slash = e.find('/'); slash != std::string::npos) {
      if (!hostIsIP) continue;
      boost::system::error_code ec;
      auto block = net::ip::make_address(e.substr(0, slash), ec);
      if (ec) continue;
      int bits = std::atoi(e.c_str() + slash + 1);
      auto a = hostIP;
      // An IPv4 address mapped into IPv6 is unwrapped so that it can match an IPv4 block; the
      // family check below would otherwise skip it.
      if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
      if (a.is_v4() != block.is_v4()) continue;
      auto bytes = [](const net::ip::address& x) {
        std::vector<unsigned char> out;
        if (x.is_v4()) {
          auto b = x.to_v4().to_bytes();
          out.assign(b.begin(), b.end());
        } else {
          auto b = x.to_v6().to_bytes();
          out.assign(b.begin(), b.end());
        }
        return out;
      };
      auto ab = bytes(a), nb = bytes(block);
      // The prefix must fit the address, 0 to 32 bits for IPv4 and 0 to 128 for IPv6. This also
      // keeps the byte index below in bounds.
      bool match = bits >= 0 && bits <= static_cast<int>(ab.size() * 8);
      for (int i = 0; match && i < bits; ++i) {
        // Bits are compared from the most significant down. With a prefix of 12, i = 11 gives byte
        // 1 and bit 4, so byte 0 and the top four bits of byte 1 must agree.
        int byte = i / 8, bit = 7 - i % 8;
        if (((ab[byte] >> bit) & 1) != ((nb[byte] >> bit) & 1)) match = false;
      }
      if (match) return true;
      continue;
    }
    std::string eh, ep;
    if (!SplitHostPort(e, eh, ep)) continue;
    // An entry with a port applies to that port alone: "h:8080" does not exempt a connection to h
    // on 443.
    if (!ep.empty() && ep != port) continue;
    if (eh.rfind("*.", 0) == 0) eh.erase(0, 1);
    if (eh == h) return true;
    if (hostIsIP) continue;
    // The leading dot makes the match stop at a label boundary: entry "b.c" covers "a.b.c" but not
    // "ab.c".
    std::string suffix = eh.front() == '.' ? eh : "." + eh;
    if (h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
    // The suffix test needs a longer host, so ".b.c" and "*.b.c" reach the bare name "b.c" only
    // through this line.
    if (eh.front() == '.' && h == eh.substr(1)) return true;
  }
  return false;
}

}  // namespace

// Picks the variable for the scheme, falls back to all_proxy, and consults no_proxy only once a
// proxy has been found.
std::string ProxyFor(std::string_view scheme, std::string_view host, std::string_view port,
                     const std::function<const char*(const char*)>& getenv) {
  auto env = [&](const char* lower, const char* upper) -> std::string {
    const char* v = getenv(lower);
    // A lower-case variable that is set but empty counts as unset, so the upper-case one is tried.
    if (!v || !*v) v = getenv(upper);
    return v ? std::string(v) : std::string();
  };
  bool secure = scheme == "wss" || scheme == "https";
  std::string proxy = secure ? env("https_proxy", "HTTPS_PROXY") : env("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) proxy = env("all_proxy", "ALL_PROXY");
  if (proxy.empty()) return {};
  if (NoProxyMatch(env("no_proxy", "NO_PROXY"), host, port)) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// ---------------------------------------------------------------------------------------
// Dialing

namespace {

// Asks the proxy for a tunnel over the plain TCP stream, before any TLS or WebSocket bytes. The
// result is an error text, empty on success, as Run expects.
template <class Stream>
net::awaitable<std::string> ProxyConnect(Stream& s, const URL& target, const URL& proxy) {
  beast::error_code ec;
  http::request<http::empty_body> req{http::verb::connect, target.HostPort(), 11};
  req.set(http::field::host, target.HostPort());
  if (!proxy.userinfo.empty()) {
    req.set(http::field::proxy_authorization, "Basic " + base::Base64Encode(proxy.userinfo));
  }
  co_await http::async_write(s, req, use_ec(ec));
  if (ec) co_return "proxy: " + ec.message();
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  // A successful CONNECT reply is followed by the tunnel and not by a body, so the parser must
  // treat the message as complete after its headers.
  parser.skip(true);
  co_await http::async_read_header(s, buf, parser, use_ec(ec));
  if (ec) co_return "proxy: " + ec.message();
  if (parser.get().result_int() != 200) {
    co_return "proxy: " + std::to_string(parser.get().result_int()) + " " +
        std::string(parser.get().reason());
  }
  // buf is local, so bytes read past the reply headers would be lost to the TLS or WebSocket layer
  // that reads next. The dial fails instead.
  if (buf.size() != 0) co_return std::string("proxy: unexpected data after CONNECT reply");
  co_return std::string();
}

// Resolves, connects, tunnels if needed, then does the TLS and WebSocket handshakes in that order.
// u and proxy are taken by value because the coroutine suspends and needs its own copies.
net::awaitable<std::string> DialCo(WsConn::Impl* im, URL u, std::optional<URL> proxy) {
  beast::error_code ec;
  tcp::resolver resolver(im->ioc);
  // Publishing the local resolver lets CloseSocket cancel a slow lookup. It is cleared straight
  // after the await, before the object can go out of scope.
  im->resolver = &resolver;
  // With a proxy only the proxy's name is looked up here; the target's name travels in the CONNECT
  // request.
  const URL& hop = proxy ? *proxy : u;
  auto results = co_await resolver.async_resolve(hop.host, hop.port, use_ec(ec));
  im->resolver = nullptr;
  if (ec) co_return "resolve " + hop.host + ": " + ec.message();
  // The connection may have been closed during the lookup. Connecting now would open a new socket
  // after CloseSocket had already run.
  if (im->closed) co_return std::string(kClosedText);
  beast::tcp_stream* lowest = im->Lowest();
  co_await lowest->async_connect(results, use_ec(ec));
  if (ec) co_return "connect " + hop.HostPort() + ": " + ec.message();
  if (proxy) {
    std::string err = co_await ProxyConnect(*lowest, u, *proxy);
    if (!err.empty()) co_return err;
  }
  // The default port is left out of the Host header: a wss URL on 443 sends "h", one on 8443 sends
  // "h:8443".
  std::string hostHeader =
      (u.port == (u.secure ? "443" : "80"))
          ? (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host)
          : u.HostPort();
  // Beast adds a User-Agent to the opening request by default. The decorator has to be set before
  // async_handshake to remove it.
  auto strip = [](websocket::request_type& req) { req.erase(http::field::user_agent); };
  if (auto* p = std::get_if<std::unique_ptr<TlsWs>>(&im->ws)) {
    TlsWs& w = **p;
    if (!SSL_set_tlsext_host_name(w.next_layer().native_handle(), u.host.c_str()))
      co_return std::string("tls: cannot set server name");
    // The certificate is checked against the target host, also when the TCP connection goes to a
    // proxy.
    w.next_layer().set_verify_callback(ssl::host_name_verification(u.host));
    co_await w.next_layer().async_handshake(ssl::stream_base::client, use_ec(ec));
    if (ec) co_return "tls: " + ec.message();
    w.set_option(websocket::stream_base::decorator(strip));
    co_await w.async_handshake(hostHeader, u.target, use_ec(ec));
  } else {
    PlainWs& w = *std::get<std::unique_ptr<PlainWs>>(im->ws);
    w.set_option(websocket::stream_base::decorator(strip));
    co_await w.async_handshake(hostHeader, u.target, use_ec(ec));
  }
  if (ec) co_return "websocket: " + ec.message();
  co_return std::string();
}

}  // namespace

base::Result<WsConnPtr> DialWebSocket(const base::Context& ctx, const std::string& url,
                                      const DialOptions& opt) {
  auto pu = ParseURL(url);
  if (!pu) return pu.error();
  URL u = *pu;
  if (u.scheme == "http") u.scheme = "ws";
  if (u.scheme == "https") u.scheme = "wss";
  std::optional<URL> proxy;
  if (opt.useProxy) {
    std::string p =
        ProxyFor(u.scheme, u.host, u.port, [](const char* n) { return std::getenv(n); });
    if (!p.empty()) {
      auto pp = ParseURL(p);
      if (!pp) return base::Error::Wrap("proxy: " + pp.error().Message(), pp.error());
      // ProxyConnect speaks plain HTTP to the proxy, so any other proxy scheme is refused before a
      // connection is made.
      if (pp->scheme != "http")
        return base::Error::New("proxy: unsupported scheme " + base::Quote(pp->scheme));
      proxy = *pp;
    }
  }
  auto im = std::make_shared<WsConn::Impl>();
  if (u.secure) {
    im->sslctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    im->sslctx->set_default_verify_paths(ec);
    if (!opt.rootCAs.empty()) {
      im->sslctx->add_certificate_authority(net::buffer(opt.rootCAs), ec);
      if (ec) return base::Error::New("tls: root certificates: " + ec.message());
    }
    im->sslctx->set_verify_mode(ssl::verify_peer);
    im->ws = std::make_unique<TlsWs>(im->ioc, *im->sslctx);
  } else {
    im->ws = std::make_unique<PlainWs>(im->ioc);
  }
  base::Deadline deadline = base::Clock::now() + opt.handshakeTimeout;
  // The earlier limit wins: with 10 s for the handshake and 3 s left in ctx, the dial gets 3 s.
  if (auto cd = ctx.GetDeadline(); cd && *cd < *deadline) deadline = cd;
  WsConn::Impl* raw = im.get();
  // The raw pointer is enough because im stays on this stack and Run does not return before the
  // coroutine has completed.
  auto err = im->Run([raw, u, proxy] { return DialCo(raw, u, proxy); }, deadline, &ctx);
  if (err) return err;
  {
    std::promise<void> p;
    auto f = p.get_future();
    // The socket belongs to the I/O thread, so the last setup runs there. Waiting keeps p valid
    // and makes remoteIP visible before the WsConn is handed out. Through a proxy this is the
    // proxy's address.
    net::post(im->ioc, [raw, &p] {
      beast::error_code ec;
      auto ep = raw->Lowest()->socket().remote_endpoint(ec);
      if (!ec) raw->remoteIP = AddrText(ep.address());
      raw->InstallControl();
      p.set_value();
    });
    f.wait();
  }
  return std::make_shared<WsConn>(std::move(im));
}
}  // namespace sig

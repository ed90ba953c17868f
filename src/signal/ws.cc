// Boost.Beast behind the blocking, deadline-based interface of ws.h. Every connection runs
// its socket on an io_context with one thread of its own; the public calls post work to that
// thread and wait for the completion. Deadlines are timers on the I/O thread that close the
// socket, which fails whatever is pending (the connection is unusable afterwards, as with a
// timed-out socket anywhere else).
#include <utility>  // before asio: its coroutine header needs std::exchange

#include "signal/ws.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "base/crypto.h"
#include "base/strings.h"

namespace sig {

namespace {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using ReqParser = http::request_parser<http::empty_body>;
// Makes co_await store a failure in ec and not throw, so the coroutines below can turn it into
// text.
inline auto use_ec(beast::error_code& ec) {
  return net::redirect_error(net::use_awaitable, ec);
}

// A socket that serves both families reports IPv4 peers in mapped form; unwrapping it gives a peer
// the same text on either kind of socket.
std::string AddrText(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string Lower(std::string_view s) {
  return base::ToLower(s);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Connection core

struct WsConn::Impl {
  net::io_context ioc;
  // Keeps ioc.run() from returning while nothing is pending, as between two calls.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::shared_ptr<ssl::context> sslctx;  // outlives the stream
  // Empty until the dialer or the server puts a stream in, and emptied again by the destructor.
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  std::string remoteIP;
  // Also set by Close() on the caller's thread, ahead of the socket itself, so that new writes
  // fail at once.
  std::atomic<bool> closed{false};

  // I/O thread only.
  beast::flat_buffer rbuf;
  net::steady_timer readTimer{ioc}, writeTimer{ioc}, pingTimer{ioc};
  // Count the armings of each timer. Cancelling cannot recall a handler that is already queued, so
  // the handler compares its number with the current one.
  uint64_t readGen = 0, writeGen = 0, pingGen = 0;
  // Tells an expired deadline from an ordinary close, since CloseSocket sets closed in both cases.
  bool timedOut = false;
  // In bytes per message; 0 means no limit.
  size_t readLimit = 0;
  std::function<void(Control)> onControl;
  // Points at DialCo's local resolver during the lookup, when there is no open socket whose
  // closing would stop the dial.
  tcp::resolver* resolver = nullptr;  // while dialing

  // Started in the body, when the members are built, because the thread may use them right away.
  Impl() {
    thread = std::thread([this] { ioc.run(); });
  }
  // Must not run on this connection's own I/O thread: it waits for a handler there and then joins
  // the thread.
  ~Impl() {
    if (thread.joinable()) {
      std::promise<void> p;
      auto f = p.get_future();
      net::post(ioc, [this, &p] {
        CloseSocket();
        p.set_value();
      });
      // The handler refers to the promise on this stack, so leaving earlier would pull it away.
      f.wait();
      work.reset();
      ioc.stop();
      thread.join();
    }
    // Pending handlers are destroyed with the io_context, after the streams they use are
    // gone only if declared later; reset the streams explicitly while ioc still exists.
    ws = std::monostate{};
  }

  // Calls f with the stream of whichever type is in place, and does nothing while there is none.
  template <class F>
  void WithWs(F&& f) {
    std::visit(
        [&](auto& p) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) f(*p);
        },
        ws);
  }

  // The TCP stream beneath the WebSocket and TLS layers, or null before a stream exists.
  beast::tcp_stream* Lowest() {
    beast::tcp_stream* s = nullptr;
    WithWs([&](auto& w) { s = &beast::get_lowest_layer(w); });
    return s;
  }

  // I/O thread.
  void CloseSocket() {
    // Drops the connection without a WebSocket closing handshake. Running twice does no harm, as
    // errors from an already closed socket are discarded.
    closed = true;
    beast::error_code ec;
    if (resolver) resolver->cancel();
    if (auto* s = Lowest()) {
      s->socket().shutdown(tcp::socket::shutdown_both, ec);
      s->socket().close(ec);
    }
    // Makes timer handlers that are already queued return without effect.
    ++readGen, ++writeGen, ++pingGen;
    readTimer.cancel();
    writeTimer.cancel();
    pingTimer.cancel();
  }

  // I/O thread: the socket closes at d unless the timer is re-armed first.
  void Arm(net::steady_timer& t, uint64_t& gen, base::Deadline d) {
    // An empty deadline stops here with the old timer disarmed and nothing new armed.
    ++gen;
    t.cancel();
    if (!d) return;
    uint64_t g = gen;
    t.expires_at(*d);
    // Say the timer is armed as number 4, expires, and is re-armed as 5 before the handler runs:
    // the handler holds 4, sees 5 and leaves the socket alone.
    t.async_wait([this, &gen, g](beast::error_code ec) {
      if (ec || gen != g) return;
      timedOut = true;
      CloseSocket();
    });
  }

  // I/O thread: the error for a failed operation.
  base::Error Err(const beast::error_code& ec) {
    // The order matters: after a timeout or a local close the operation itself reports some
    // cancellation error, which would hide the real reason.
    if (timedOut) return base::Error::New(std::string(kTimeoutText));
    if (closed) return base::Error::New(std::string(kClosedText));
    if (ec == websocket::error::closed) return base::Error::New("websocket: closed by peer");
    if (ec == websocket::error::message_too_big)
      return base::Error::New("websocket: read limit exceeded");
    if (ec == net::error::eof || ec == net::ssl::error::stream_truncated)
      return base::Error::New("unexpected EOF");
    return base::Error::New(ec.message());
  }

  void InstallControl() {
    WithWs([this](auto& w) {
      // Turns off Beast's own handshake and idle timeouts and its keep-alive pings, leaving the
      // deadlines to Arm.
      w.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
      // Beast calls this while a read is in progress, so pings are noticed just as long as someone
      // keeps reading.
      w.control_callback([this](websocket::frame_type k, beast::string_view) {
        // A close frame is not passed on, because the pending read fails with it anyway.
        if (k == websocket::frame_type::close || !onControl) return;
        onControl(k == websocket::frame_type::ping ? Control::kPing : Control::kPong);
      });
    });
  }

  // Runs a coroutine (returning an error text, empty on success) on the I/O thread and waits
  // for it; when the deadline passes first the socket is closed and "i/o timeout" returned.
  template <class MakeCo>
  base::Error Run(MakeCo make, base::Deadline deadline, const base::Context* ctx = nullptr) {
    struct Done {
      base::Event ev;
      std::string err;
    };
    auto done = std::make_shared<Done>();
    // The maker stays alive until the coroutine completes: it owns what the coroutine uses.
    auto maker = std::make_shared<MakeCo>(std::move(make));
    net::post(ioc, [this, maker, done] {
      net::co_spawn(ioc, (*maker)(), [done, maker](std::exception_ptr e, std::string err) {
        // An exception escaping the coroutine is reported as a plain failure, so the waiting
        // thread is still woken.
        done->err = e ? std::string("internal failure") : std::move(err);
        done->ev.Set();
      });
    });
    const base::Waitable* ctxw = ctx ? &ctx->Done() : nullptr;
    // The result is the position in the list: 0 for completion, 1 for the context. Anything else
    // is taken as the deadline.
    int r = base::WaitAny({&done->ev, ctxw}, deadline);
    if (r != 0) {
      net::post(ioc, [this] {
        timedOut = true;
        CloseSocket();
      });
      // Closing the socket makes the coroutine fail soon, and it must have finished before Run
      // returns: it uses raw pointers to objects the caller may free next.
      done->ev.Wait();
      if (r == 1) return ctx->Err();
      return base::Error::New(std::string(kTimeoutText));
    }
    if (done->err.empty()) return {};
    return base::Error::New(done->err);
  }
};

WsConn::WsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConn::~WsConn() = default;

// Blocks the caller while the I/O thread gathers one message in rbuf. That buffer belongs to the
// read in progress, so there must be one Read at a time.
base::Result<std::string> WsConn::Read() {
  struct Out {
    base::Event ev;
    base::Error err;
    std::string msg;
  };
  auto out = std::make_shared<Out>();
  Impl* im = impl_.get();
  // Reads frame by frame so that an oversized message fails at once, without waiting for a
  // closing handshake the peer may never answer.
  auto step = std::make_shared<std::function<void()>>();
  // Empties the buffer after a failure too, so the next message starts clean. The event is set
  // last, because the waiting thread takes the result as soon as it is.
  auto finish = [im, out, step](base::Error err) {
    if (err) {
      out->err = std::move(err);
    } else {
      out->msg = beast::buffers_to_string(im->rbuf.data());
    }
    im->rbuf.consume(im->rbuf.size());
    *step = nullptr;  // drops the self-reference
    out->ev.Set();
  };
  *step = [im, step, finish] {
    bool started = false;
    im->WithWs([&](auto& w) {
      started = true;
      // The size is checked after each piece of at most 16384 bytes. With a limit of 65536 the
      // buffer can therefore reach 81920 bytes before the message is refused.
      w.async_read_some(im->rbuf, 16384, [im, step, finish, &w](beast::error_code ec, size_t) {
        if (ec) return finish(im->Err(ec));
        if (im->readLimit && im->rbuf.size() > im->readLimit) {
          // The rest of the message stays unread, so the stream cannot be used further. The error
          // is spelled out here because Err would now report a plain close.
          im->CloseSocket();
          return finish(base::Error::New("websocket: read limit exceeded"));
        }
        if (w.is_message_done()) return finish({});
        (*step)();
      });
    });
    if (!started) finish(base::Error::New(std::string(kClosedText)));
  };
  // Started on the I/O thread, since the stream and the buffer are used there and nowhere else.
  net::post(im->ioc, [step] { (*step)(); });
  // Waits without a limit of its own; a silent peer is ended by the read timer that
  // SetReadDeadline arms, or by Close.
  out->ev.Wait();
  if (out->err) return out->err;
  return std::move(out->msg);
}

// Returns when the whole message has been handed to the socket. Beast allows one write at a time,
// so callers must take turns, as ClientCore does with writeMu.
base::Error WsConn::Write(std::string_view text, base::Deadline deadline) {
  if (impl_->closed) return base::Error::New(std::string(kClosedText));
  struct Out {
    base::Event ev;
    base::Error err;
    std::string data;
  };
  auto out = std::make_shared<Out>();
  out->data.assign(text);
  Impl* im = impl_.get();
  net::post(im->ioc, [im, out, deadline] {
    // An expired write deadline closes the socket, and with it fails a Read pending on another
    // thread.
    im->Arm(im->writeTimer, im->writeGen, deadline);
    im->WithWs([&](auto& w) {
      w.text(true);
      w.async_write(net::buffer(out->data), [im, out](beast::error_code ec, size_t) {
        // Disarms the timer. After a close there is nothing to disarm, as CloseSocket has
        // cancelled it.
        if (!im->closed) im->Arm(im->writeTimer, im->writeGen, std::nullopt);
        if (ec) out->err = im->Err(ec);
        out->ev.Set();
      });
    });
  });
  out->ev.Wait();
  return out->err;
}

base::Error WsConn::Ping(std::string_view payload, base::Deadline deadline) {
  if (impl_->closed) return base::Error::New(std::string(kClosedText));
  struct Out {
    base::Event ev;
    base::Error err;
  };
  auto out = std::make_shared<Out>();
  Impl* im = impl_.get();
  websocket::ping_data pd;
  // A control frame carries at most 125 bytes, so a longer payload is cut.
  pd.assign(payload.data(), std::min<size_t>(payload.size(), pd.max_size()));
  net::post(im->ioc, [im, out, pd, deadline] {
    // Pings have a timer of their own, so one sent during a long write does not replace that
    // write's deadline.
    im->Arm(im->pingTimer, im->pingGen, deadline);
    im->WithWs([&](auto& w) {
      w.async_ping(pd, [im, out](beast::error_code ec) {
        if (!im->closed) im->Arm(im->pingTimer, im->pingGen, std::nullopt);
        if (ec) out->err = im->Err(ec);
        out->ev.Set();
      });
    });
  });
  out->ev.Wait();
  return out->err;
}

// The deadline is a fixed point in time that affects a Read already waiting and stays in force
// over later ones until replaced. An empty value removes it.
void WsConn::SetReadDeadline(base::Deadline d) {
  Impl* im = impl_.get();
  net::post(im->ioc, [im, d] {
    if (!im->closed) im->Arm(im->readTimer, im->readGen, d);
  });
}

void WsConn::SetReadLimit(size_t bytes) {
  Impl* im = impl_.get();
  net::post(im->ioc, [im, bytes] { im->readLimit = bytes; });
}

// The callback runs on the I/O thread, so it must not call Read, Write or Ping, which wait for
// that same thread. SetReadDeadline merely posts and can be used from it.
void WsConn::OnControl(std::function<void(Control)> fn) {
  Impl* im = impl_.get();
  net::post(im->ioc, [im, fn = std::move(fn)]() mutable { im->onControl = std::move(fn); });
}

void WsConn::Close() {
  Impl* im = impl_.get();
  // The first caller posts the work, and Close returns without waiting for it. Reads and writes in
  // progress then fail with the closed text.
  if (im->closed.exchange(true)) return;
  net::post(im->ioc, [im] { im->CloseSocket(); });
}

std::string WsConn::RemoteIP() const {
  return impl_->remoteIP;
}

// ---------------------------------------------------------------------------------------
// Addresses, URLs and proxies

bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // Fails just for a bracket left open or followed by something other than a port. "[a:b]:80"
  // gives host "a:b" and port "80"; "h" gives an empty port, which callers treat as missing or as
  // the default.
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
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    host.assign(addr);
    return true;
  }
  // The first and last colon differ, so there are several: without brackets no part can be told to
  // be a port, and the whole text is the host.
  if (addr.find(':') != colon) {  // a bare IPv6 address
    host.assign(addr);
    return true;
  }
  host.assign(addr.substr(0, colon));
  port.assign(addr.substr(colon + 1));
  return true;
}

// Brackets a host that contains a colon, so that SplitHostPort can take the text apart again:
// "a:b" and "80" become "[a:b]:80".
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

// Fills in the scheme's default port and a target fit for a request line. After the scheme,
// "h:81?x#y" gives host "h", port "81" and target "/?x".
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
  auto slash = rest.find_first_of("/?#");
  auto authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // A fragment is meant for the client and is not sent in a request.
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  // Covers a URL that goes from the host straight to a query or a fragment, since the request
  // target has to begin with a slash.
  if (u.target.empty() || u.target.front() == '?') u.target.insert(0, "/");
  // Splits at the last "@", so a password containing that sign stays whole. The text is kept as
  // written, without percent-decoding.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo.assign(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string host, port;
  if (!SplitHostPort(authority, host, port) || host.empty())
    return base::Error::New("invalid host in URL " + base::Quote(text));
  if (!port.empty()) {
    // The length is checked before stoi, which then sees 99999 at most. An empty port, as in "h:",
    // keeps the default.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
        std::stoi(port) > 65535)
      return base::Error::New("invalid port " + base::Quote(port));
    u.port = port;
  }
  u.host = host;
  return u;
}

namespace {

// Decides whether a comma-separated exception list covers the host. An entry is "*", an address
// block, or a name or address with an optional port; blank entries are skipped.
bool NoProxyMatch(std::string_view list, std::string_view host, std::string_view port) {
  std::string h = Lower(host);
  boost::system::error_code aec;
  auto hostIP = net::ip::make_address(h, aec);
  // Separates the two kinds of matching: blocks apply to literal addresses, domain suffixes to
  // names. Names are not resolved for this.
  bool hostIsIP = !aec;
  size_t pos = 0;
  while (pos <= list.size()) {
    auto comma = list.find(',', pos);
    auto raw = base::TrimSpace(
        list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // Moving past the end stops the loop after the last entry. For "a,b", of size 3, pos goes 0,
    // 2, 4.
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
      // Unwraps a mapped address so that an IPv4 block applies to it as well.
      if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
      // The families must agree, because the byte arrays compared below are 4 and 16 bytes long.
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
      // Keeps the loop inside the arrays: up to 32 bits for IPv4 and 128 for IPv6. A length of 0
      // matches the whole family.
      bool match = bits >= 0 && bits <= static_cast<int>(ab.size() * 8);
      for (int i = 0; match && i < bits; ++i) {
        // Bits count from the most significant end: i = 10 is byte 1, bit 5.
        int byte = i / 8, bit = 7 - i % 8;
        if (((ab[byte] >> bit) & 1) != ((nb[byte] >> bit) & 1)) match = false;
      }
      if (match) return true;
      continue;
    }
    std::string eh, ep;
    if (!SplitHostPort(e, eh, ep)) continue;
    // An entry that names a port covers that port alone; one without covers them all.
    if (!ep.empty() && ep != port) continue;
    // "*.a.b" becomes ".a.b" and is then handled like an entry written with a leading dot.
    if (eh.rfind("*.", 0) == 0) eh.erase(0, 1);
    if (eh == h) return true;
    if (hostIsIP) continue;
    std::string suffix = eh.front() == '.' ? eh : "." + eh;
    // The suffix includes the dot, so "a.b" covers "x.a.b" but not "xa.b". The host has to be
    // longer than the suffix, which leaves something before the dot.
    if (h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
    // With a leading dot the bare domain matches too: ".a.b" covers "a.b".
    if (eh.front() == '.' && h == eh.substr(1)) return true;
  }
  return false;
}

}  // namespace

// Returns the proxy URL to use, or an empty string for a direct connection. The variable for the
// scheme comes before the general one, and the exception list overrides both.
std::string ProxyFor(std::string_view scheme, std::string_view host, std::string_view port,
                     const std::function<const char*(const char*)>& getenv) {
  auto env = [&](const char* lower, const char* upper) -> std::string {
    const char* v = getenv(lower);
    // An empty lower-case variable counts as unset, so the upper-case one still applies.
    if (!v || !*v) v = getenv(upper);
    return v ? std::string(v) : std::string();
  };
  bool secure = scheme == "wss" || scheme == "https";
  std::string proxy = secure ? env("https_proxy", "HTTPS_PROXY") : env("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) proxy = env("all_proxy", "ALL_PROXY");
  if (proxy.empty()) return {};
  if (NoProxyMatch(env("no_proxy", "NO_PROXY"), host, port)) return {};
  // A bare "host:port" is common in these variables, and ParseURL refuses text without a scheme.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// ---------------------------------------------------------------------------------------
// Dialing

namespace {

// Asks the proxy for a tunnel to the target. On success it returns an empty text, and the same
// stream then carries the TLS or WebSocket bytes directly.
template <class Stream>
net::awaitable<std::string> ProxyConnect(Stream& s, const URL& target, const URL& proxy) {
  beast::error_code ec;
  http::request<http::empty_body> req{http::verb::connect, target.HostPort(), 11};
  req.set(http::field::host, target.HostPort());
  if (!proxy.userinfo.empty()) {
    // Basic credentials are the Base64 of "user:password", which is the form userinfo already has.
    req.set(http::field::proxy_authorization, "Basic " + base::Base64Encode(proxy.userinfo));
  }
  co_await http::async_write(s, req, use_ec(ec));
  if (ec) co_return "proxy: " + ec.message();
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  // A successful CONNECT reply has no body whatever its headers say, so the parser is told not to
  // expect one.
  parser.skip(true);
  co_await http::async_read_header(s, buf, parser, use_ec(ec));
  if (ec) co_return "proxy: " + ec.message();
  if (parser.get().result_int() != 200) {
    co_return "proxy: " + std::to_string(parser.get().result_int()) + " " +
        std::string(parser.get().reason());
  }
  // Such bytes would belong to the tunnelled connection and be lost with this local buffer. None
  // are expected, as the client speaks first in both TLS and WebSocket.
  if (buf.size() != 0) co_return std::string("proxy: unexpected data after CONNECT reply");
  co_return std::string();
}

// Resolves, connects, tunnels if needed, then shakes hands for TLS and WebSocket. The URLs are
// taken by value because the coroutine runs on after the call that created it has returned.
net::awaitable<std::string> DialCo(WsConn::Impl* im, URL u, std::optional<URL> proxy) {
  beast::error_code ec;
  tcp::resolver resolver(im->ioc);
  im->resolver = &resolver;
  // With a proxy, its name is resolved and connected here, while the target's name is passed on
  // inside CONNECT.
  const URL& hop = proxy ? *proxy : u;
  auto results = co_await resolver.async_resolve(hop.host, hop.port, use_ec(ec));
  // Cleared before the local resolver can go out of scope, so CloseSocket does not follow a stale
  // pointer.
  im->resolver = nullptr;
  if (ec) co_return "resolve " + hop.host + ": " + ec.message();
  // A close during the lookup found no open socket, and connecting now would open a new one after
  // it.
  if (im->closed) co_return std::string(kClosedText);
  beast::tcp_stream* lowest = im->Lowest();
  co_await lowest->async_connect(results, use_ec(ec));
  if (ec) co_return "connect " + hop.HostPort() + ": " + ec.message();
  if (proxy) {
    std::string err = co_await ProxyConnect(*lowest, u, *proxy);
    if (!err.empty()) co_return err;
  }
  // The default port is left out of the header: "h" with 443 on a secure URL gives "h", with 8443
  // "h:8443". An IPv6 host keeps its brackets in both cases.
  std::string hostHeader =
      (u.port == (u.secure ? "443" : "80"))
          ? (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host)
          : u.HostPort();
  auto strip = [](websocket::request_type& req) { req.erase(http::field::user_agent); };
  if (auto* p = std::get_if<std::unique_ptr<TlsWs>>(&im->ws)) {
    TlsWs& w = **p;
    // Sent in the TLS greeting, so that a server with several names can choose the right
    // certificate. It must precede the handshake.
    if (!SSL_set_tlsext_host_name(w.next_layer().native_handle(), u.host.c_str()))
      co_return std::string("tls: cannot set server name");
    // Checks the certificate against the target's host, also through a proxy, which merely
    // forwards the encrypted bytes.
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
      // CONNECT is written to the bare TCP stream, so a proxy that expects TLS or SOCKS cannot be
      // used.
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
      // Added to the system's roots, which stay in force.
      im->sslctx->add_certificate_authority(net::buffer(opt.rootCAs), ec);
      if (ec) return base::Error::New("tls: root certificates: " + ec.message());
    }
    im->sslctx->set_verify_mode(ssl::verify_peer);
    im->ws = std::make_unique<TlsWs>(im->ioc, *im->sslctx);
  } else {
    im->ws = std::make_unique<PlainWs>(im->ioc);
  }
  base::Deadline deadline = base::Clock::now() + opt.handshakeTimeout;
  // The earlier of the two limits applies to the whole dial, from the lookup to the WebSocket
  // answer.
  if (auto cd = ctx.GetDeadline(); cd && *cd < *deadline) deadline = cd;
  WsConn::Impl* raw = im.get();
  // The raw pointer suffices because Run returns after the coroutine has ended. On an error im is
  // released, which closes the socket and stops its thread.
  auto err = im->Run([raw, u, proxy] { return DialCo(raw, u, proxy); }, deadline, &ctx);
  if (err) return err;
  {
    std::promise<void> p;
    auto f = p.get_future();
    net::post(im->ioc, [raw, &p] {
      beast::error_code ec;
      auto ep = raw->Lowest()->socket().remote_endpoint(ec);
      // This is the other end of the TCP connection, so with a proxy it is the proxy's address.
      if (!ec) raw->remoteIP = AddrText(ep.address());
      // Installed before the caller gets the connection, so the first Read already reports pings.
      raw->InstallControl();
      p.set_value();
    });
    f.wait();
  }
  return std::make_shared<WsConn>(std::move(im));
}

// ---------------------------------------------------------------------------------------
// Server

std::string HttpRequest::Header(std::string_view name) const {
  // Header names are compared without regard to case, and the first of several equal ones wins. An
  // absent header and an empty one look alike here; HasHeader tells them apart.
  for (auto& [k, v] : headers)
    if (Lower(k) == Lower(name)) return v;
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (Lower(k) == Lower(name)) return true;
  return false;
}

// Shared by the handler's thread and HttpServer::Close. The mutex guards conn, the one field that
// both touch.
struct HttpExchange::Impl {
  std::mutex mu;
  std::shared_ptr<WsConn::Impl> conn;  // until upgraded or finished
  HttpRequest req;
  std::unique_ptr<ReqParser> parser;
  // Set before the answer is written, so an attempt that fails uses up the exchange as well.
  bool answered = false;

  // Closes a connection whose handler still owns it.
  void Abort() {
    std::lock_guard<std::mutex> lk(mu);
    // The exchange on closed lets one caller post the close. The handler's pending operation then
    // fails and its thread can finish.
    if (conn && !conn->closed.exchange(true)) {
      auto c = conn;
      net::post(c->ioc, [c] { c->CloseSocket(); });
    }
  }
  // Returns a counted copy, so the connection stays alive during a response without mu being held.
  std::shared_ptr<WsConn::Impl> Conn() {
    std::lock_guard<std::mutex> lk(mu);
    return conn;
  }
};

HttpExchange::HttpExchange(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpExchange::~HttpExchange() = default;

const HttpRequest& HttpExchange::Request() const {
  return impl_->req;
}

namespace {

constexpr auto kResponseTimeout = std::chrono::seconds(10);
// Covers the whole transfer, which may take long for a large file on a slow link.
constexpr auto kFileTimeout = std::chrono::minutes(10);

// Takes the message by reference. Callers capture its shared pointer in the lambda that Run keeps
// until the coroutine ends.
template <class Next, class Msg>
net::awaitable<std::string> WriteMsg(Next& next, Msg& msg) {
  beast::error_code ec;
  co_await http::async_write(next, msg, use_ec(ec));
  if (ec) co_return ec.message();
  co_return std::string();
}

}  // namespace

base::Error HttpExchange::Respond(int status, std::string_view body, std::string_view contentType,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
  auto c = impl_->Conn();
  if (!c || impl_->answered) return base::Error::New("http: response already sent");
  impl_->answered = true;
  auto res =
      std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  res->set(http::field::content_type, std::string(contentType));
  for (auto& [k, v] : headers) res->set(k, v);
  // A connection serves one request; Serve drops it after the handler returns.
  res->keep_alive(false);
  if (impl_->req.method != "HEAD") res->body().assign(body);
  res->prepare_payload();
  // A HEAD reply states the length the body would have had but carries none. It is set after
  // prepare_payload, which has just written the length of the empty body.
  if (impl_->req.method == "HEAD") res->content_length(body.size());
  WsConn::Impl* raw = c.get();
  // HTTP goes through the layer below the WebSocket stream, which is the TLS stream or the plain
  // TCP one.
  return c->Run(
      [raw, res]() -> net::awaitable<std::string> {
        if (auto* p = std::get_if<std::unique_ptr<TlsWs>>(&raw->ws))
          return WriteMsg((*p)->next_layer(), *res);
        return WriteMsg(std::get<std::unique_ptr<PlainWs>>(raw->ws)->next_layer(), *res);
      },
      base::Clock::now() + kResponseTimeout);
}

base::Error HttpExchange::RespondFile(const std::string& path, std::string_view contentType) {
  http::file_body::value_type file;
  beast::error_code ec;
  file.open(path.c_str(), beast::file_mode::scan, ec);
  // The file is opened before the exchange is marked as answered, so Respond can still send the
  // 404.
  if (ec) return Respond(404, "404 page not found\n");
  auto c = impl_->Conn();
  if (!c || impl_->answered) return base::Error::New("http: response already sent");
  impl_->answered = true;
  WsConn::Impl* raw = c.get();
  if (impl_->req.method == "HEAD") {
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
    res->set(http::field::content_type, std::string(contentType));
    res->keep_alive(false);
    // The size comes from the opened file; its content is not read for HEAD.
    res->content_length(file.size());
    return c->Run(
        [raw, res]() -> net::awaitable<std::string> {
          if (auto* p = std::get_if<std::unique_ptr<TlsWs>>(&raw->ws))
            return WriteMsg((*p)->next_layer(), *res);
          return WriteMsg(std::get<std::unique_ptr<PlainWs>>(raw->ws)->next_layer(), *res);
        },
        base::Clock::now() + kResponseTimeout);
  }
  auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, 11);
  res->set(http::field::content_type, std::string(contentType));
  res->keep_alive(false);
  // Beast reads the file piece by piece while sending, so its size does not show up in memory.
  res->body() = std::move(file);
  res->prepare_payload();
  return c->Run(
      [raw, res]() -> net::awaitable<std::string> {
        if (auto* p = std::get_if<std::unique_ptr<TlsWs>>(&raw->ws))
          return WriteMsg((*p)->next_layer(), *res);
        return WriteMsg(std::get<std::unique_ptr<PlainWs>>(raw->ws)->next_layer(), *res);
      },
      base::Clock::now() + kFileTimeout);
}

namespace {
// Reads the request's header and no body. The TLS handshake runs first under the same deadline, so
// a peer that stalls in either is cut off.
net::awaitable<std::string> ReadRequestCo(WsConn::Impl* raw, ReqParser* parser) {
  beast::error_code ec;
  if (auto* p = std::get_if<std::unique_ptr<TlsWs>>(&raw->ws)) {
    co_await (*p)->next_layer().async_handshake(ssl::stream_base::server, use_ec(ec));
    if (ec) co_return "tls: " + ec.message();
    co_await http::async_read_header((*p)->next_layer(), raw->rbuf, *parser, use_ec(ec));
  } else {
    auto& next = std::get<std::unique_ptr<PlainWs>>(raw->ws)->next_layer();
    co_await http::async_read_header(next, raw->rbuf, *parser, use_ec(ec));
  }
  if (ec) co_return ec.message();
  co_return std::string();
}

template <class W>
net::awaitable<std::string> AcceptCo(W& w, ReqParser& parser) {
  beast::error_code ec;
  // The request has been read already, so Beast takes it from the parser and just writes the
  // handshake's answer.
  co_await w.async_accept(parser.get(), use_ec(ec));
  if (ec) co_return "websocket: " + ec.message();
  co_return std::string();
}
}  // namespace

base::Result<WsConnPtr> HttpExchange::Upgrade(base::Deadline deadline) {
  auto c = impl_->Conn();
  if (!c || impl_->answered) return base::Error::New("http: response already sent");
  // Checked before answered is set, because Respond refuses to send once it is.
  if (!impl_->req.websocket) {
    Respond(400, "Bad Request\n");
    return base::Error::New("websocket: not a websocket handshake");
  }
  impl_->answered = true;
  WsConn::Impl* raw = c.get();
  ReqParser* parser = impl_->parser.get();
  auto err = c->Run(
      [raw, parser]() -> net::awaitable<std::string> {
        if (auto* p = std::get_if<std::unique_ptr<TlsWs>>(&raw->ws)) return AcceptCo(**p, *parser);
        return AcceptCo(*std::get<std::unique_ptr<PlainWs>>(raw->ws), *parser);
      },
      deadline);
  // After a failure the connection remains with the exchange, and Serve closes it when the handler
  // returns.
  if (err) return err;
  {
    std::promise<void> p;
    auto f = p.get_future();
    net::post(c->ioc, [raw, &p] {
      raw->InstallControl();
      p.set_value();
    });
    f.wait();
  }
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Hands the connection to the returned WsConn: from now on neither Abort nor the end of Serve
  // reaches it.
  impl_->conn.reset();
  return std::make_shared<WsConn>(std::move(c));
}

// Accepts on one thread and runs a further thread for each admitted connection. The mutex guards
// entries and closing, which the accept loop and Close share.
struct HttpServer::Impl {
  HttpServerOptions opt;
  Handler handler;
  std::shared_ptr<ssl::context> sslctx;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::string addr;
  int port = 0;
  base::Once closeOnce;

  struct Entry {
    std::thread th;
    std::shared_ptr<HttpExchange::Impl> ex;
    // Set as the thread's last step, so joining a thread marked done takes next to no time.
    std::shared_ptr<std::atomic<bool>> done;
    std::string ip;
  };
  std::mutex mu;
  std::list<Entry> entries;
  bool closing = false;

  // Joins finished handler threads; returns live ones per IP and in total. Under mu.
  void Reap() {
    for (auto it = entries.begin(); it != entries.end();) {
      // Threads still busy are passed over, so a slow handler does not hold up accepting.
      if (it->done->load()) {
        it->th.join();
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }

  net::awaitable<void> AcceptLoop() {
    for (;;) {
      auto c = std::make_shared<WsConn::Impl>();
      beast::error_code ec;
      // The socket is accepted straight onto the connection's own io_context, so its later
      // operations run on that thread and not on this one.
      tcp::socket sock = co_await acceptor.async_accept(c->ioc, use_ec(ec));
      if (ec) {
        // Closing the acceptor ends the loop here, which lets ioc.run() return and Close join the
        // thread. Other errors concern a single attempt and are passed over.
        if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      beast::error_code rec;
      auto ep = sock.remote_endpoint(rec);
      if (rec) continue;
      c->remoteIP = AddrText(ep.address());
      if (sslctx) {
        c->ws = std::make_unique<TlsWs>(std::move(sock), *sslctx);
        c->sslctx = sslctx;
      } else {
        c->ws = std::make_unique<PlainWs>(std::move(sock));
      }
      auto ex = std::make_shared<HttpExchange::Impl>();
      ex->conn = c;
      ex->req.remoteIP = c->remoteIP;
      // Held to the end of this pass and released before the next co_await, so the lock is not
      // kept while waiting for a peer.
      std::lock_guard<std::mutex> lk(mu);
      if (closing) co_return;
      Reap();
      // Finished threads have just been reaped, so the limit counts handlers still running,
      // including those busy with an upgraded connection.
      if (entries.size() >= opt.maxConns) {
        base::OrDefault(opt.logger)->Warn("too many connections", {{"from", c->remoteIP}});
        continue;  // c goes out of scope: closed
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      Entry& e = entries.emplace_back();
      e.ex = ex;
      e.done = done;
      e.ip = c->remoteIP;
      Handler h = handler;
      auto timeout = opt.headerTimeout;
      // Captures copies and no pointer to the server, so the handler's thread does not depend on
      // the server's state.
      e.th = std::thread([h, ex, done, timeout] {
        Serve(h, ex, timeout);
        done->store(true);
      });
    }
  }

  static void Serve(const Handler& h, const std::shared_ptr<HttpExchange::Impl>& ex,
                    base::Clock::duration timeout) {
    auto c = ex->Conn();
    if (!c) return;
    WsConn::Impl* raw = c.get();
    base::Deadline deadline = base::Clock::now() + timeout;
    ex->parser = std::make_unique<ReqParser>();
    // A header above 16 KiB fails the read, and the handler is not called.
    ex->parser->header_limit(16 * 1024);
    ReqParser* parser = ex->parser.get();
    auto err = c->Run([raw, parser] { return ReadRequestCo(raw, parser); }, deadline);
    // Without this, a WsConn taken by Upgrade would share the connection with Serve, and letting
    // go of it inside the handler would not close it.
    c.reset();
    // When the header could not be read, no answer is sent; the connection is just dropped below.
    if (!err) {
      auto& r = parser->get();
      ex->req.method = std::string(r.method_string());
      ex->req.target = std::string(r.target());
      // "/a?b=1" gives "/a". Without a question mark find returns npos and the whole target is the
      // path.
      ex->req.path = ex->req.target.substr(0, ex->req.target.find('?'));
      for (auto& f : r)
        ex->req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      ex->req.websocket = websocket::is_upgrade(r);
      HttpExchange x(ex);
      h(x);
    }
    std::shared_ptr<WsConn::Impl> drop;
    {
      std::lock_guard<std::mutex> lk(ex->mu);
      // Taken out under the lock but released after it, because destroying the connection joins
      // its thread. It is null after an upgrade.
      drop = std::move(ex->conn);
    }
    drop.reset();  // closes a connection that was not upgraded
  }
};

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() {
  Close();
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& addr, Handler h,
                                                             HttpServerOptions opt) {
  auto im = std::make_shared<Impl>();
  im->opt = std::move(opt);
  im->handler = std::move(h);
  // With the certificate or the key missing the server speaks plain HTTP.
  if (!im->opt.certPEM.empty() && !im->opt.keyPEM.empty()) {
    im->sslctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    beast::error_code ec;
    im->sslctx->use_certificate_chain(net::buffer(im->opt.certPEM), ec);
    if (!ec) im->sslctx->use_private_key(net::buffer(im->opt.keyPEM), ssl::context::pem, ec);
    if (ec) return base::Error::New("tls: " + ec.message());
  }
  std::string host, port;
  if (!SplitHostPort(addr, host, port))
    return base::Error::New("listen " + addr + ": invalid address");
  if (port.empty()) return base::Error::New("listen " + addr + ": missing port");
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    // The port stays 0 until it has been checked below.
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    auto a = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver r(im->ioc);
      auto res = r.resolve(host, port, ec);
      if (ec || res.empty())
        return base::Error::New("listen " + addr + ": " + (ec ? ec.message() : "no address"));
      a = res.begin()->endpoint().address();
    }
    ep = tcp::endpoint(a, 0);
  }
  int p = 0;
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
      (p = std::stoi(port)) > 65535)
    return base::Error::New("listen " + addr + ": invalid port");
  // Port 0 is allowed and leaves the choice to the system; the real one is read back after
  // listening.
  ep.port(static_cast<unsigned short>(p));
  auto open = [&](const tcp::endpoint& e) -> beast::error_code {
    beast::error_code err;
    if (im->acceptor.is_open()) im->acceptor.close(err);
    im->acceptor.open(e.protocol(), err);
    if (err) return err;
    // Must come before bind, and lets the one IPv6 socket take IPv4 connections as well.
    if (e.protocol() == tcp::v6() && host.empty())
      im->acceptor.set_option(net::ip::v6_only(false), err);
    im->acceptor.set_option(net::socket_base::reuse_address(true), err);
    im->acceptor.bind(e, err);
    if (err) return err;
    im->acceptor.listen(net::socket_base::max_listen_connections, err);
    return err;
  };
  ec = open(ep);
  // Tried for an empty host alone; a host given by the caller is not replaced by another address.
  if (ec && host.empty()) ec = open(tcp::endpoint(tcp::v4(), ep.port()));  // no IPv6 here
  if (ec) return base::Error::New("listen tcp " + addr + ": " + ec.message());
  auto local = im->acceptor.local_endpoint(ec);
  im->port = local.port();
  im->addr = JoinHostPort(host.empty() ? "" : AddrText(local.address()), std::to_string(im->port));
  Impl* raw = im.get();
  // Spawned before the thread starts, because run() returns at once when it has no work.
  net::co_spawn(im->ioc, raw->AcceptLoop(), net::detached);
  im->thread = std::thread([raw] { raw->ioc.run(); });
  return std::make_unique<HttpServer>(std::move(im));
}

std::string HttpServer::Addr() const {
  return impl_->addr;
}
int HttpServer::Port() const {
  return impl_->port;
}

// Must not be called from a handler, whose own thread it would join. A handler busy with an
// upgraded connection has to return by itself, as Abort no longer reaches that connection.
base::Error HttpServer::Close() {
  Impl* im = impl_.get();
  base::Error result;
  im->closeOnce.Do([&] {
    {
      std::lock_guard<std::mutex> lk(im->mu);
      im->closing = true;
    }
    net::post(im->ioc, [im] {
      beast::error_code ec;
      im->acceptor.close(ec);
    });
    // Once the accept thread has ended, no new entries can appear, and the list taken below is
    // complete.
    im->thread.join();
    std::list<Impl::Entry> entries;
    {
      std::lock_guard<std::mutex> lk(im->mu);
      entries.swap(im->entries);
    }
    // The connections are all aborted before the first join, so the handlers wind down side by
    // side and not one after another.
    for (auto& e : entries) e.ex->Abort();
    for (auto& e : entries) e.th.join();
  });
  return result;
}

}  // namespace sig

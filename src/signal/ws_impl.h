// Internals shared by the WebSocket sources: Boost.Beast behind the blocking,
// deadline-based interface of ws.h. Every connection runs its socket on an io_context with
// one thread of its own; the public calls post work to that thread and wait for the
// completion. Deadlines are timers on the I/O thread that close the socket, which fails
// whatever is pending (the connection is unusable afterwards, as with a timed-out socket
// anywhere else). Only the ws_*.cc files include this header.
#pragma once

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
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "base/crypto.h"
#include "base/strings.h"
#include "signal/listen.h"

namespace sig {

namespace detail {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using ReqParser = http::request_parser<http::empty_body>;
inline auto use_ec(beast::error_code& ec) {
  return net::redirect_error(net::use_awaitable, ec);
}

inline std::string Lower(std::string_view s) {
  return base::ToLower(s);
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------------------
// Connection core

struct WsConn::Impl {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::shared_ptr<ssl::context> sslctx;  // outlives the stream
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  std::string remoteIP;
  std::atomic<bool> closed{false};

  // I/O thread only.
  beast::flat_buffer rbuf;
  net::steady_timer readTimer{ioc}, writeTimer{ioc}, pingTimer{ioc};
  uint64_t readGen = 0, writeGen = 0, pingGen = 0;
  bool timedOut = false;
  size_t readLimit = 0;
  std::function<void(Control)> onControl;
  tcp::resolver* resolver = nullptr;  // while dialing

  Impl() {
    thread = std::thread([this] { ioc.run(); });
  }
  ~Impl() {
    if (thread.joinable()) {
      std::promise<void> p;
      auto f = p.get_future();
      net::post(ioc, [this, &p] {
        CloseSocket();
        p.set_value();
      });
      f.wait();
      work.reset();
      ioc.stop();
      thread.join();
    }
    // Pending handlers are destroyed with the io_context, after the streams they use are
    // gone only if declared later; reset the streams explicitly while ioc still exists.
    ws = std::monostate{};
  }

  template <class F>
  void WithWs(F&& f) {
    std::visit(
        [&](auto& p) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) f(*p);
        },
        ws);
  }

  beast::tcp_stream* Lowest() {
    beast::tcp_stream* s = nullptr;
    WithWs([&](auto& w) { s = &beast::get_lowest_layer(w); });
    return s;
  }

  // I/O thread.
  void CloseSocket() {
    closed = true;
    beast::error_code ec;
    if (resolver) resolver->cancel();
    if (auto* s = Lowest()) {
      s->socket().shutdown(tcp::socket::shutdown_both, ec);
      s->socket().close(ec);
    }
    ++readGen, ++writeGen, ++pingGen;
    readTimer.cancel();
    writeTimer.cancel();
    pingTimer.cancel();
  }

  // I/O thread: the socket closes at d unless the timer is re-armed first.
  void Arm(net::steady_timer& t, uint64_t& gen, base::Deadline d) {
    ++gen;
    t.cancel();
    if (!d) return;
    uint64_t g = gen;
    t.expires_at(*d);
    t.async_wait([this, &gen, g](beast::error_code ec) {
      if (ec || gen != g) return;
      timedOut = true;
      CloseSocket();
    });
  }

  // I/O thread: the error for a failed operation.
  base::Error Err(const beast::error_code& ec) {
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
      w.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
      w.control_callback([this](websocket::frame_type k, beast::string_view) {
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
        done->err = e ? std::string("internal failure") : std::move(err);
        done->ev.Set();
      });
    });
    const base::Waitable* ctxw = ctx ? &ctx->Done() : nullptr;
    int r = base::WaitAny({&done->ev, ctxw}, deadline);
    if (r != 0) {
      net::post(ioc, [this] {
        timedOut = true;
        CloseSocket();
      });
      done->ev.Wait();
      if (r == 1 && ctx) return ctx->Err();  // 1 is only ever ctx's own waitable
      return base::Error::New(std::string(kTimeoutText));
    }
    if (done->err.empty()) return {};
    return base::Error::New(done->err);
  }
};

}  // namespace sig

/*
 * Serves an operator's HTTP requests on one io_context run by one thread. Open binds the listener,
 * Start spawns the accept loop and the thread, and each accepted socket gets a coroutine that
 * reads one request header, asks the handler and writes one reply. The connection count and the
 * list of open streams need no lock because they are touched on that thread alone, which is why
 * Close posts its work to the loop and then joins.
 */
#include <utility>  // before asio: its coroutine header needs std::exchange

#include "server/admin.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>
#include <vector>

#include "server/http_internal.h"
#include "signal/listen.h"

namespace server::net {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Makes an awaited operation store its error in ec instead of throwing, so the caller tests ec
// after the await.
inline auto use_ec(beast::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

void Ignore(std::exception_ptr) {}
}  // namespace

struct AdminServer::Impl {
  Handler handler;
  size_t maxConns = 8;
  std::chrono::milliseconds headerTimeout{5000};
  std::string addr;
  int port = 0;

  // What follows is the thread's only, once it runs. The loop goes last.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  size_t conns = 0;
  std::vector<beast::tcp_stream*> open;  // so that Close can end them

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Serve(tcp::socket sock);
};

asio::awaitable<void> AdminServer::Impl::AcceptLoop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock(ioc);
    co_await acceptor.async_accept(sock, use_ec(ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    // A bound, not a queue: a scraper that opens more at once than it should gets closed.
    if (conns >= maxConns) continue;
    // Counted before the coroutine is spawned, so the bound also covers a connection whose Serve
    // has not begun; Done takes it back.
    ++conns;
    asio::co_spawn(ioc, Serve(std::move(sock)), Ignore);
  }
}

asio::awaitable<void> AdminServer::Impl::Serve(tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  // Undoes the count and the list entry on every way out of Serve. Declared after stream, it is
  // destroyed first, so the list holds no pointer to a dead stream.
  struct Done {
    Impl* im;
    beast::tcp_stream* s;
    ~Done() {
      std::erase(im->open, s);
      --im->conns;
    }
  } done{this, &stream};
  open.push_back(&stream);
  beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8 * 1024);
  stream.expires_after(headerTimeout);
  beast::error_code ec;
  co_await http::async_read_header(stream, buf, parser, use_ec(ec));
  if (ec) co_return;
  auto req = parser.release();
  const bool head = req.method() == http::verb::head;
  HttpReply r;
  if (req.method() != http::verb::get && !head) {
    r.status = 405;
    r.body = "method not allowed\n";
  } else {
    std::string target(req.target());
    // A target of /metrics?x=1 reaches the handler as /metrics; without a question mark find gives
    // npos and the whole target stays.
    r = handler(std::string(req.method_string()), target.substr(0, target.find('?')));
  }
  auto res = ToResponse(std::move(r), head);
  stream.expires_after(std::chrono::seconds(10));
  co_await http::async_write(stream, res, use_ec(ec));
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

base::Result<std::unique_ptr<AdminServer>> AdminServer::Open(
    const std::string& addr, Handler handler, size_t maxConns,
    std::chrono::milliseconds headerTimeout) {
  auto im = std::make_unique<Impl>();
  im->handler = handler ? std::move(handler)
                        : [](const std::string&, const std::string&) { return HttpReply{}; };
  im->maxConns = maxConns;
  im->headerTimeout = headerTimeout;
  auto bound = sig::OpenListener(im->acceptor, addr);
  if (!bound.ok()) return bound.error();
  im->addr = bound->addr;
  im->port = bound->port;
  return std::make_unique<AdminServer>(std::move(im));
}

AdminServer::AdminServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AdminServer::~AdminServer() {
  Close();
}

void AdminServer::Start() {
  Impl* im = impl_.get();
  if (im->thread.joinable()) return;
  // Spawned before the thread starts, because run() returns at once when the loop has no work.
  asio::co_spawn(im->ioc, im->AcceptLoop(), Ignore);
  im->thread = std::thread([im] { im->ioc.run(); });
}

// The thread ends with its last piece of work: the connections end as their sockets close.
void AdminServer::Close() {
  Impl* im = impl_.get();
  // Closing the sockets makes the pending awaits fail, so the coroutines return and run() ends. A
  // thread cannot join itself, so the handler must not call Close.
  asio::post(im->ioc, [im] {
    beast::error_code ec;
    im->acceptor.close(ec);
    for (auto* s : im->open) s->socket().close(ec);
  });
  if (im->thread.joinable()) im->thread.join();
}

std::string AdminServer::Addr() const {
  return impl_->addr;
}
int AdminServer::Port() const {
  return impl_->port;
}

}  // namespace server::net

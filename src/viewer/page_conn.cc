#include "viewer/page_conn.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <future>
#include <thread>

#include "gui/exchange.h"

namespace viewer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// A page that stops answering pings for this long is gone.
constexpr auto kIdleTimeout = std::chrono::seconds(30);

}  // namespace

struct PageConn::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer rbuf;  // I/O thread, or the handshake before any async operation
  std::atomic<bool> closed{false};
  std::thread thread;

  // I/O thread.
  void CloseSocket() {
    beast::error_code ec;
    auto& s = ws.next_layer();
    if (!s.is_open()) return;
    // Shutting down also ends the control server's side of the same connection.
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }
};

PageConn::PageConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageConn::~PageConn() {
  Close();
  // Nobody waits on an operation any more (they hold this object); timers the protocol
  // left behind need not run out.
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->thread.join();
}

base::Result<std::shared_ptr<PageConn>> PageConn::Accept(gui::Exchange& ex, size_t readLimit) {
  int fd = ::fcntl(ex.Socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0)
    return base::Error::New("viewer: duplicate connection: " + std::string(strerror(errno)));
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  impl->ws.next_layer().assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::Error::New("viewer: " + ec.message());
  }
  impl->ws.read_message_max(readLimit);
  {
    // The handshake runs on this thread before the I/O thread exists.
    auto guard = ex.Deadline ? ex.Deadline(kHandshakeTimeout) : nullptr;
    impl->ws.accept(ex.Req, ec);
  }
  if (ec) return base::Error::New("viewer: websocket handshake: " + ec.message());
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = kHandshakeTimeout;
  opt.idle_timeout = kIdleTimeout;
  opt.keep_alive_pings = true;
  impl->ws.set_option(opt);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::make_shared<PageConn>(std::move(impl));
}

base::Result<std::string> PageConn::Read() {
  Impl* im = impl_.get();
  if (im->closed) return base::Error::New("viewer: page connection closed");
  std::promise<base::Result<std::string>> done;
  auto f = done.get_future();
  asio::post(im->ioc, [im, &done] {
    im->ws.async_read(im->rbuf, [im, &done](beast::error_code ec, size_t) {
      if (ec) {
        done.set_value(base::Error::New("viewer: page read: " + ec.message()));
        return;
      }
      done.set_value(beast::buffers_to_string(im->rbuf.data()));
      im->rbuf.consume(im->rbuf.size());
    });
  });
  return f.get();
}

base::Error PageConn::Write(std::string_view text, base::Clock::duration timeout) {
  Impl* im = impl_.get();
  if (im->closed) return base::Error::New("viewer: page connection closed");
  struct Op {
    std::string data;
    std::promise<beast::error_code> done;
  };
  auto op = std::make_shared<Op>();
  op->data.assign(text);
  auto f = op->done.get_future();
  asio::post(im->ioc, [im, op] {
    im->ws.text(true);
    im->ws.async_write(asio::buffer(op->data),
                       [op](beast::error_code ec, size_t) { op->done.set_value(ec); });
  });
  if (f.wait_for(timeout) != std::future_status::ready) {
    Close();
    f.wait();
    return base::Error::New("viewer: page write: i/o timeout");
  }
  beast::error_code ec = f.get();
  if (ec) return base::Error::New("viewer: page write: " + ec.message());
  return {};
}

void PageConn::Close() {
  Impl* im = impl_.get();
  if (im->closed.exchange(true)) return;
  std::promise<void> done;
  auto f = done.get_future();
  asio::post(im->ioc, [im, &done] {
    im->CloseSocket();
    done.set_value();
  });
  f.wait();
}

}  // namespace viewer

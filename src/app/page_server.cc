#include "app/page_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>

#include "app/app.h"
#include "base/sync.h"

namespace app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kIOTimeout = std::chrono::seconds(15);

std::string PageHTML() {
  return std::string(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Corvane</title>
<style>
  html, body { height: 100%; margin: 0; }
  body { display: flex; align-items: center; justify-content: center;
         font: 15px system-ui, sans-serif; background: #f4f5f7; color: #1d2330; }
  main { text-align: center; }
  h1 { font-size: 28px; font-weight: 600; margin: 0 0 8px; }
  p { margin: 4px 0; color: #5b6372; }
</style>
</head>
<body>
<main>
<h1>Corvane</h1>
<p>The control panel will appear here.</p>
<p>)") + VersionText() +
         R"(</p>
</main>
</body>
</html>
)";
}

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(tcp::socket s) : stream_(std::move(s)) {}

  void Start() {
    stream_.expires_after(kIOTimeout);
    http::async_read(
        stream_, buf_, req_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

 private:
  void OnRead(beast::error_code ec) {
    if (ec) return;
    res_.version(req_.version());
    res_.keep_alive(false);
    res_.set(http::field::cache_control, "no-store");
    if (req_.method() == http::verb::get && req_.target() == "/") {
      res_.result(http::status::ok);
      res_.set(http::field::content_type, "text/html; charset=utf-8");
      res_.body() = PageHTML();
    } else {
      res_.result(http::status::not_found);
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
      res_.body() = "404 page not found\n";
    }
    res_.prepare_payload();
    stream_.expires_after(kIOTimeout);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

}  // namespace

struct PageServer::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  base::Once closeOnce;
  base::LoggerPtr log;

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) {
        if (ec != asio::error::operation_aborted)
          log->Warn("page server: accept", {{"err", ec.message()}});
        if (!acceptor.is_open()) return;
      } else {
        std::make_shared<Conn>(std::move(s))->Start();
      }
      Accept();
    });
  }
};

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageServer::~PageServer() {
  Close();
}

base::Result<std::shared_ptr<PageServer>> PageServer::Start(base::LoggerPtr log) {
  auto impl = std::make_unique<Impl>();
  impl->log = base::OrDefault(std::move(log));
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error::New("listen tcp 127.0.0.1:0: " + ec.message());
  impl->Accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::shared_ptr<PageServer>(new PageServer(std::move(impl)));
}

std::string PageServer::URL() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return "http://127.0.0.1:" + std::to_string(ep.port()) + "/";
}

void PageServer::Close() {
  impl_->closeOnce.Do([this] {
    asio::post(impl_->ioc, [this] {
      beast::error_code ignored;
      impl_->acceptor.close(ignored);
    });
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
  });
}

}  // namespace app

/*
 * Runs a handler behind an HTTP/1.1 listener on loopback and supplies the blocking client that
 * calls it. The constructor starts an accept thread, which gives each connection a thread of its
 * own; that thread reads one request, turns it into a files::HttpRequest, runs the handler and
 * sends the buffered reply. All socket calls are synchronous, so no io_context is ever run. The
 * destructor stops the accept thread first, then waits for the connection threads.
 */
#include "http_server.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace testhttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Collects the handler's reply; sent once the handler returns.
class BufferedResponse : public files::HttpResponse {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    res.set(beast::string_view(name.data(), name.size()),
            beast::string_view(value.data(), value.size()));
  }
  // The first status wins; later calls change nothing. Write relies on this: its implied 200
  // cannot replace a 404 set before the body.
  base::Error WriteHeader(int status) override {
    if (!wrote_) {
      res.result(static_cast<unsigned>(status));
      wrote_ = true;
    }
    return {};
  }
  base::Error Write(std::string_view data) override {
    WriteHeader(200);
    res.body().append(data);
    return {};
  }
  http::response<http::string_body> res{http::status::ok, 11};

 private:
  bool wrote_ = false;
};

}  // namespace

struct Server::Impl {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::mutex mu;
  std::list<std::thread> conns;
  std::atomic<bool> stop{false};

  void Serve(tcp::socket sock) {
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(sock, buf, parser, ec);
    if (ec) return;
    auto& req = parser.get();
    files::HttpRequest r;
    r.method = std::string(req.method_string());
    std::string target(req.target());
    auto q = target.find('?');
    // Without a '?' q is npos and substr takes the whole target. "/a?b=c" gives the path "/a" and
    // the query "b=c", which stays undecoded.
    r.path = files::UrlDecode(target.substr(0, q), false);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    for (auto& f : req)
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    auto body = std::make_shared<std::string>(std::move(req.body()));
    auto pos = std::make_shared<size_t>(0);
    // Copies of this lambda share the body and the position. A 10-byte body read through a 4-byte
    // buffer yields 4, 4, 2 and then 0, the end mark.
    r.body = [body, pos](std::span<char> out) -> base::Result<size_t> {
      size_t n = std::min(out.size(), body->size() - *pos);
      std::copy_n(body->data() + *pos, n, out.data());
      *pos += n;
      return n;
    };
    BufferedResponse w;
    handler(w, r);
    w.res.keep_alive(false);
    // Sets Content-Length from the body, so it has to follow the handler.
    w.res.prepare_payload();
    http::write(sock, w.res, ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
};

Server::Server(Handler h) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(h);
  // Port 0 lets the system pick a free port; Host() reads the chosen one back.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([this] {
    for (;;) {
      beast::error_code ec;
      tcp::socket s(impl_->io);
      impl_->acceptor.accept(s, ec);
      if (ec || impl_->stop) return;
      std::lock_guard<std::mutex> lk(impl_->mu);
      impl_->conns.emplace_back([this, s = std::move(s)]() mutable { impl_->Serve(std::move(s)); });
    }
  });
}

Server::~Server() {
  // Must precede the wake-up connection, or the accept loop would serve that connection and block
  // again.
  impl_->stop = true;
  beast::error_code ec;
  // Wake the blocking accept with a connection of our own, then close.
  {
    tcp::socket s(impl_->io);
    s.connect(impl_->acceptor.local_endpoint(), ec);
  }
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  // Waits for handlers still running, so whatever the handler captures must outlive the Server.
  for (auto& t : impl_->conns) t.join();
}

std::string Server::Host() const {
  auto ep = impl_->acceptor.local_endpoint();
  return "127.0.0.1:" + std::to_string(ep.port());
}

Reply Do(const std::string& host, const std::string& method, const std::string& target,
         const std::map<std::string, std::string>& headers, const std::string& body) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  auto colon = host.rfind(':');
  tcp::endpoint ep(asio::ip::make_address(host.substr(0, colon)),
                   static_cast<unsigned short>(std::stoi(host.substr(colon + 1))));
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(ep);
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, host);
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  http::read(stream, buf, parser);
  Reply out;
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  // Repeated fields collapse to the last value, and lookups in the map are case-sensitive.
  for (auto& f : res) out.headers[std::string(f.name_string())] = std::string(f.value());
  out.body = res.body();
  return out;
}

}  // namespace testhttp

// The HTTP server that answers plain requests or upgrades them to WebSockets.
#include <unistd.h>

#include "signal/ws_impl.h"

namespace sig {

// Accepts connections, reads one request from each and hands it to a handler that answers it or
// turns it into a WebSocket. The accept loop runs on the server's own I/O thread and applies the
// caps; each accepted socket moves to a new connection core and gets a handler thread that runs
// Serve. An exchange owns its connection until Upgrade passes it on or Serve drops it, which
// closes it. Close stops the accept loop first, then aborts and joins the handlers that are left.
std::string AddressKey(std::string_view ip) {
  beast::error_code ec;
  auto a = net::ip::make_address(std::string(ip), ec);
  // Text that is not an IP address becomes its own key.
  if (ec) return std::string(ip);
  if (a.is_v4()) return a.to_string();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Bytes 0 to 7 hold the 64-bit prefix and are kept; bytes 8 to 15 are zeroed, so every address
  // in the same /64 yields the same key.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return net::ip::address_v6(bytes).to_string() + "/64";
}

// ---------------------------------------------------------------------------------------
// Server

std::string HttpRequest::Header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (Lower(k) == Lower(name)) return v;
  // A missing header and one with an empty value both give an empty string; HasHeader tells them
  // apart.
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (Lower(k) == Lower(name)) return true;
  return false;
}

// Shared by the handler thread and HttpServer::Close. mu guards conn, which both may use; the
// other fields belong to the handler thread.
struct HttpExchange::Impl {
  std::mutex mu;
  std::shared_ptr<WsConn::Impl> conn;  // until upgraded or finished
  HttpRequest req;
  std::unique_ptr<ReqParser> parser;
  // Set before sending, so a failed send also uses up the one answer.
  bool answered = false;

  // Closes a connection whose handler still owns it.
  void Abort() {
    std::lock_guard<std::mutex> lk(mu);
    // After an upgrade conn is null, so Abort leaves the caller's WebSocket alone. The exchange
    // makes sure that an already closed connection gets no second post.
    if (conn && !conn->closed.exchange(true)) {
      auto c = conn;
      net::post(c->ioc, [c] { c->CloseSocket(); });
    }
  }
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
// Run applies one deadline to the whole transfer, so this must be long enough for a large file to
// a slow client.
constexpr auto kFileTimeout = std::chrono::minutes(10);

// Writes to the layer below the WebSocket stream, so the bytes go out as plain HTTP. next and msg
// are references and must live until the coroutine completes; the callers capture the message in
// the maker that Run keeps.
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
  // Announces the close that follows, as the connection carries a single request.
  res->keep_alive(false);
  if (impl_->req.method != "HEAD") res->body().assign(body);
  res->prepare_payload();
  // For HEAD the body stays empty and prepare_payload would announce 0. The length is overwritten
  // with what GET would send, for example 19 for "404 page not found\n".
  if (impl_->req.method == "HEAD") res->content_length(body.size());
  WsConn::Impl* raw = c.get();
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
  // Any failure to open the file is answered with 404, and the caller gets the result of sending
  // that answer.
  if (ec) return Respond(404, "404 page not found\n");
  auto c = impl_->Conn();
  if (!c || impl_->answered) return base::Error::New("http: response already sent");
  impl_->answered = true;
  WsConn::Impl* raw = c.get();
  if (impl_->req.method == "HEAD") {
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
    res->set(http::field::content_type, std::string(contentType));
    res->keep_alive(false);
    // Only the size of the opened file is used here; its content is not sent.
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
  res->body() = std::move(file);
  // The length comes from the file now held in the body, so this must follow the move.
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
// On TLS connections the handshake comes first and shares the deadline with the headers.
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
  // Passing the parsed request makes Beast answer it directly instead of reading another one from
  // the socket.
  co_await w.async_accept(parser.get(), use_ec(ec));
  if (ec) co_return "websocket: " + ec.message();
  co_return std::string();
}
}  // namespace

base::Result<WsConnPtr> HttpExchange::Upgrade(base::Deadline deadline) {
  auto c = impl_->Conn();
  if (!c || impl_->answered) return base::Error::New("http: response already sent");
  if (!impl_->req.websocket) {
    // This must run before answered is set, or Respond would refuse to send the 400.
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
  // conn still belongs to the exchange here, so Serve closes it once the handler returns.
  if (err) return err;
  {
    std::promise<void> p;
    auto f = p.get_future();
    // Options and control callback are installed on the I/O thread, and the wait ensures they are
    // in place before the caller can start a Read.
    net::post(c->ioc, [raw, &p] {
      raw->InstallControl();
      p.set_value();
    });
    f.wait();
  }
  std::lock_guard<std::mutex> lk(impl_->mu);
  // From here on Serve and Abort find no connection, and c carries ownership into the WsConn.
  impl_->conn.reset();
  return std::make_shared<WsConn>(std::move(c));
}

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
    // Shared with the handler thread, which sets it as its last step.
    std::shared_ptr<std::atomic<bool>> done;
    std::string key;  // AddressKey of the peer
  };
  // Guards entries, perKey and closing, which the accept loop and Close both use.
  std::mutex mu;
  std::list<Entry> entries;
  std::map<std::string, size_t> perKey;  // live entries by address
  bool closing = false;

  // Joins finished handler threads; returns live ones per IP and in total. Under mu.
  void Reap() {
    for (auto it = entries.begin(); it != entries.end();) {
      // A set flag means the thread has left Serve, so the join returns almost at once and may be
      // done under mu. Serve itself never takes this mutex.
      if (it->done->load()) {
        it->th.join();
        // A count that reaches zero is erased so that the map does not keep a key for every past
        // peer.
        if (auto k = perKey.find(it->key); k != perKey.end() && --k->second == 0) perKey.erase(k);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Caps are checked on the listener's own thread as each socket is accepted: a refused
  // socket costs no thread and no read.
  net::awaitable<void> AcceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(use_ec(ec));
      if (ec) {
        // Close closes the acceptor, which ends the pending accept with this error. Leaving the
        // coroutine takes the last work from ioc, so run() returns and the thread can be joined.
        if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      beast::error_code rec;
      auto ep = sock.remote_endpoint(rec);
      if (rec) continue;
      std::string ip = AddrText(ep.address());
      std::string key = AddressKey(ip);
      // Held to the end of the iteration. No co_await may be added below, or the mutex would stay
      // locked while the coroutine is suspended.
      std::lock_guard<std::mutex> lk(mu);
      if (closing) co_return;
      // Finished handlers must go before the caps are checked, or they would count as live. On a
      // quiet server they stay listed until the next accept or Close.
      Reap();
      if (entries.size() >= opt.maxConns) {
        base::OrDefault(opt.logger)->Warn("too many connections", {{"from", ip}});
        continue;  // sock goes out of scope: closed
      }
      size_t& n = perKey[key];
      // With a limit of 2 the first two connections see n as 0 and 1 and pass; the third sees 2
      // and is dropped. n refers to the stored count, so the failure paths below have to take back
      // the increment.
      if (opt.maxConnsPerAddress && n >= opt.maxConnsPerAddress) continue;
      ++n;
      // The connection's own I/O thread takes the socket over.
      auto c = std::make_shared<WsConn::Impl>();
      auto proto = ep.protocol();
      // A socket is tied to its io_context, so the descriptor is detached here and attached to the
      // connection's own. In between no object owns it, which is why a failed assign closes it by
      // hand.
      int fd = sock.release(rec);
      if (rec) {
        --n;
        continue;
      }
      tcp::socket own(c->ioc);
      own.assign(proto, fd, rec);
      if (rec) {
        ::close(fd);
        --n;
        continue;
      }
      c->remoteIP = ip;
      if (sslctx) {
        c->ws = std::make_unique<TlsWs>(std::move(own), *sslctx);
        // An upgraded connection can outlive the server, so it shares ownership of the TLS context
        // its stream was made from.
        c->sslctx = sslctx;
      } else {
        c->ws = std::make_unique<PlainWs>(std::move(own));
      }
      auto ex = std::make_shared<HttpExchange::Impl>();
      ex->conn = c;
      ex->req.remoteIP = c->remoteIP;
      auto done = std::make_shared<std::atomic<bool>>(false);
      Entry& e = entries.emplace_back();
      e.ex = ex;
      e.done = done;
      e.key = std::move(key);
      Handler h = handler;
      auto timeout = opt.headerTimeout;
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
    // One deadline covers the TLS handshake and the request headers.
    base::Deadline deadline = base::Clock::now() + timeout;
    // Stored in the exchange because Upgrade needs the parsed request again later.
    ex->parser = std::make_unique<ReqParser>();
    // Headers above 16384 bytes make the read fail; the handler is then not called and the
    // connection closes without an answer.
    ex->parser->header_limit(16 * 1024);
    ReqParser* parser = ex->parser.get();
    auto err = c->Run([raw, parser] { return ReadRequestCo(raw, parser); }, deadline);
    // After an upgrade the WsConn must be the sole owner. A reference kept here would hold the
    // socket open until the handler returned, even if the WsConn was gone.
    c.reset();
    if (!err) {
      auto& r = parser->get();
      ex->req.method = std::string(r.method_string());
      ex->req.target = std::string(r.target());
      // "/a?x=1" gives "/a"; without a '?' the whole target is the path.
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
      // Only the move happens under the lock. Destroying the connection waits for its I/O thread,
      // so that is left until mu is free.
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
  // TLS material is loaded before the listener opens, so a bad certificate fails without taking
  // the port.
  auto tls = ServerTLS(im->opt.certPEM, im->opt.keyPEM);
  if (!tls.ok()) return tls.error();
  im->sslctx = *tls;
  auto bound = OpenListener(im->acceptor, addr);
  if (!bound.ok()) return bound.error();
  im->addr = bound->addr;
  im->port = bound->port;
  Impl* raw = im.get();
  // The loop is spawned before the thread starts, because run() returns at once when it has no
  // work. The raw pointer stays valid since the destructor calls Close, which joins the thread.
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

base::Error HttpServer::Close() {
  Impl* im = impl_.get();
  base::Error result;
  // The destructor calls Close again after an explicit one, and a thread can be joined only once.
  // A handler must not call Close, as its own thread is among those joined.
  im->closeOnce.Do([&] {
    {
      std::lock_guard<std::mutex> lk(im->mu);
      // Set before the acceptor closes, so a connection accepted in between is dropped by the
      // loop.
      im->closing = true;
    }
    net::post(im->ioc, [im] {
      beast::error_code ec;
      im->acceptor.close(ec);
    });
    // Once the accept thread has ended, nothing can add an entry, so the swap below catches all of
    // them.
    im->thread.join();
    std::list<Impl::Entry> entries;
    {
      std::lock_guard<std::mutex> lk(im->mu);
      entries.swap(im->entries);
    }
    // All connections are aborted before the first join, so the handlers wind down side by side.
    // Abort only fails work on the connection; a handler busy elsewhere delays Close until it
    // returns.
    for (auto& e : entries) e.ex->Abort();
    for (auto& e : entries) e.th.join();
  });
  return result;
}

}  // namespace sig

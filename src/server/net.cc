#include <utility>  // before asio: its coroutine header needs std::exchange

#include "server/net.h"

#include <sys/eventfd.h>
#include <unistd.h>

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
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/memory.h"
#include "server/admin.h"
#include "server/http_internal.h"
#include "server/loops.h"
#include "signal/listen.h"
#include "signal/ws.h"

namespace server::net {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

inline auto use_ec(beast::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

// Coroutines end by themselves; an exception (only allocation failure is possible) ends the
// one connection it came from.
void Ignore(std::exception_ptr) {}

}  // namespace

// A timer on its own strand of the event loop. Only while it is pending does it hold its
// generation of the loop: a stopped or expired timer that its owner keeps holds none.
class AsioTimer final : public Timer {
 public:
  AsioTimer(LoopPtr loop, std::chrono::milliseconds d, std::function<void()> fn) {
    auto s = std::make_shared<State>(std::move(loop));
    s->t.expires_after(d);
    s->t.async_wait([s, fn = std::move(fn)](beast::error_code ec) {
      if (!ec && !s->stopped) fn();
    });
    s_ = s;
  }

  void Stop() override {
    auto s = s_.lock();
    if (!s || s->stopped.exchange(true)) return;
    asio::post(s->t.get_executor(), [s] { s->t.cancel(); });
  }

 private:
  struct State {
    explicit State(LoopPtr l) : loop(std::move(l)), t(asio::make_strand(loop->ioc)) {}
    LoopPtr loop;  // first: goes after the timer
    asio::steady_timer t;
    std::atomic<bool> stopped{false};
  };
  std::weak_ptr<State> s_;
};

struct Listener::Impl : Timers {
  Options opt;
  Hooks hooks;
  base::LoggerPtr log;
  std::shared_ptr<ssl::context> sslctx;
  std::atomic<size_t> queued{0};     // bytes queued on all links
  std::atomic<uint64_t> dropped{0};  // links closed for passing the queue bounds

  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  size_t conns = 0;
  std::unordered_map<std::string, size_t> perKey;
  std::unordered_map<Link*, std::weak_ptr<Link>> live;
  bool closing = false;
  uint64_t accepted = 0, refusedFull = 0, refusedPerAddress = 0;

  // The event loop keeps each socket's reactor state (about 170 bytes) in a pool for the next
  // socket and never frees it, so the pool stays as large as the largest crowd. It allocates
  // a new one on the thread that opens a socket when the pool has none to spare. The
  // allocator gives each thread its own arena: allocated on the serving threads while a
  // crowd signs in, those records would sit between the connections' buffers and coroutine
  // frames and keep about a page each from going back to the system after the crowd has
  // gone (some 40 MB after 10 000 connections). So the pool is grown ahead of the crowd on
  // a thread of its own (see Reserve), where the records lie side by side and nothing else
  // lives; the serving threads then find one to spare (kReserveStep / 2 at least, unless a
  // wave outruns that thread). It is idle but for one short task per kReserveStep new
  // connections. The thread is the generations' keeper (loops.h); each generation has a
  // pool of its own (Loop::reserved, under mu).
  static constexpr size_t kReserveStep = 512;
  std::string addr;
  int port = 0;

  // Giving memory back (see Leave).
  size_t peak = 0;  // connections at most since the last trim
  bool trimArmed = false;
  static constexpr std::chrono::seconds kTrimAfter{1};

  // Declared after what their pending work touches, so that they go first. current (under
  // mu) takes the new connections and timers.
  std::unique_ptr<Loops> loops;
  LoopPtr current;
  std::unique_ptr<AdminServer> admin;  // Options::adminListen

  explicit Impl(int nthreads)
      : loops(std::make_unique<Loops>(nthreads, [this] { Retired(); })), current(loops->Start()) {}

  // Listener::Close has run, or Start failed: no connection is left; the generations end.
  ~Impl() {
    {
      std::lock_guard<std::mutex> lk(mu);
      closing = true;
    }
    admin.reset();
    loops->Close(std::chrono::milliseconds(0));
    current.reset();
  }

  LoopPtr Current() {
    std::lock_guard<std::mutex> lk(mu);
    return current;
  }

  TimerPtr After(std::chrono::milliseconds d, std::function<void()> fn) override {
    return std::make_shared<AsioTimer>(Current(), d, std::move(fn));
  }

  void Leave(Loop* loop, const std::string& key) {
    std::lock_guard<std::mutex> lk(mu);
    if (auto it = perKey.find(key); it != perKey.end() && --it->second == 0) perKey.erase(it);
    --conns;
    --loop->conns;
    // When most of a crowd has gone, its memory goes back to the system rather than staying
    // with the allocator for a crowd that may not come back. Not at once: what the last
    // connections leave behind (their links, their pending writes) is freed a little later,
    // and a wave of leaves should cost one trim, not one each.
    if (!closing && !trimArmed && conns * 2 < peak && peak >= 64) {
      trimArmed = true;
      auto t = std::make_shared<asio::steady_timer>(current->ioc, kTrimAfter);
      t->async_wait([this, t, l = current](beast::error_code ec) {
        if (ec) return;
        // A new generation of the loop takes over, so that the one that served the crowd
        // can go once its last connections have (then Retired trims again). Made on the
        // keeper thread, away from the memory the crowd leaves behind.
        asio::post(loops->keeper(), [this] {
          Rotate([this] {
            asio::post(Current()->ioc, [this] {
              Trim();
              std::lock_guard<std::mutex> lk(mu);
              trimArmed = false;
              peak = conns;
            });
          });
        });
      });
    }
    cv.notify_all();
  }

  // Gives free memory back to the system. What the server keeps about the crowd goes first,
  // so that its memory goes back too.
  void Trim() {
    if (hooks.shrink) hooks.shrink();
    {
      std::lock_guard<std::mutex> lk(mu);
      if (live.bucket_count() > 4 * live.size() + 64) live.rehash(0);
      if (perKey.bucket_count() > 4 * perKey.size() + 64) perKey.rehash(0);
    }
    base::ReleaseFreeMemory();
  }

  // On the keeper thread: a generation has been destroyed.
  void Retired() {
    std::lock_guard<std::mutex> lk(mu);
    if (closing) return;
    log->Info("event loop generation retired", {{"current", current->generation}});
    asio::post(current->ioc, [this] { Trim(); });
  }

  void Rotate(std::function<void()> then);

  asio::awaitable<void> AcceptLoop(LoopPtr loop);
  void Reserve(const LoopPtr& loop);
  asio::awaitable<void> Serve(LoopPtr loop, tcp::socket sock, std::string ip, std::string key);
  template <class Stream>
  asio::awaitable<void> Http(const LoopPtr& loop, Stream& s, const std::string& ip,
                             const std::string& key);
  template <class Stream>
  asio::awaitable<void> Reply(Stream& s, const http::request<http::empty_body>& req, HttpReply r);
};

namespace {

template <class Stream>
class WsLink final : public Link, public std::enable_shared_from_this<WsLink<Stream>> {
 public:
  WsLink(LoopPtr loop, Stream&& s, Listener::Impl* im, std::string ip, std::string key)
      : loop_(std::move(loop)),
        ws(std::move(s)),
        im_(im),
        ip_(std::move(ip)),
        key_(std::move(key)),
        wake_(ws.get_executor()),
        watch_(ws.get_executor()) {}

  // The generation of the loop its socket is on: whoever still holds the link may call it.
  // Declared first, so that it goes last.
 private:
  LoopPtr loop_;

 public:
  websocket::stream<Stream> ws;
  std::shared_ptr<Handler> handler;

  void Send(std::string text) override {
    const auto& o = im_->opt;
    size_t n = text.size();
    size_t total = im_->queued.fetch_add(n) + n;
    size_t mine = bytes_.fetch_add(n) + n;
    size_t count = count_.fetch_add(1) + 1;
    if (closed_ || total > o.queueBytesTotal || mine > o.queueBytes || count > o.queueMessages) {
      Release(n);
      if (!closed_.exchange(true)) im_->dropped.fetch_add(1, std::memory_order_relaxed);
      Close();
      return;
    }
    asio::post(ws.get_executor(), [self = this->shared_from_this(), t = std::move(text)]() mutable {
      if (self->closedHere_) return self->Release(t.size());
      self->q_.push_back(std::move(t));
      self->wake_.cancel();
    });
  }

  void Close() override {
    closed_ = true;
    asio::post(ws.get_executor(), [self = this->shared_from_this()] { self->DoClose(); });
  }

  void CloseAfterSend() override {
    asio::post(ws.get_executor(), [self = this->shared_from_this()] {
      self->flushThenClose_ = true;
      self->wake_.cancel();
    });
  }

  void SetIdle(std::chrono::milliseconds d) override {
    asio::post(ws.get_executor(), [self = this->shared_from_this(), d] {
      self->idleFor_ = d;
      self->lastIn_ = Clock::now();
      self->Watch();
    });
  }

  const std::string& IP() const override { return ip_; }
  const std::string& Key() const override { return key_; }

  asio::awaitable<void> Reader() {
    auto self = this->shared_from_this();
    ws.control_callback([this](websocket::frame_type k, beast::string_view) {
      if (k != websocket::frame_type::close) lastIn_ = Clock::now();
    });
    beast::flat_buffer buf;
    beast::error_code ec;
    for (;;) {
      co_await ws.async_read(buf, use_ec(ec));
      if (ec) break;
      lastIn_ = Clock::now();
      handler->OnMessage(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
    }
    DoClose();
    auto h = std::move(handler);  // the handler holds the link: the cycle ends here
    h->OnClose();
  }

  asio::awaitable<void> Writer() {
    auto self = this->shared_from_this();
    const auto& o = im_->opt;
    auto nextPing = Clock::now() + o.pingInterval;
    beast::error_code ec;
    ws.text(true);
    while (!closedHere_) {
      if (q_.empty()) {
        if (flushThenClose_) break;
        wake_.expires_at(nextPing);
        co_await wake_.async_wait(use_ec(ec));
        if (closedHere_ || !q_.empty() || Clock::now() < nextPing) continue;
        ArmWrite();
        co_await ws.async_ping({}, use_ec(ec));
        DisarmWrite();
        if (ec) break;
        nextPing = Clock::now() + o.pingInterval;
        continue;
      }
      std::string m = std::move(q_.front());
      q_.pop_front();
      Release(m.size());
      ArmWrite();
      co_await ws.async_write(asio::buffer(m), use_ec(ec));
      DisarmWrite();
      if (ec) break;
    }
    DoClose();
  }

 private:
  void Release(size_t n) {
    im_->queued -= n;
    bytes_ -= n;
    --count_;
  }

  // On the strand.
  void DoClose() {
    if (closedHere_) return;
    closedHere_ = closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
    wake_.cancel();
    ++watchGen_;
    watch_.cancel();
    for (auto& m : q_) Release(m.size());
    q_.clear();
  }

  // One timer per link watches both the read deadline (idle) and the write in progress.
  // Messages and writes only note the time: re-arming a timer for every message would cost
  // more than relaying it. The timer wakes at the earliest deadline it knows, checks, and
  // sets itself for the next.
  void Watch() {
    if (closedHere_) return;
    auto next = Clock::time_point::max();
    if (idleFor_.count() > 0) next = lastIn_ + idleFor_;
    if (writing_) next = std::min(next, writeAt_ + im_->opt.writeTimeout);
    if (next == Clock::time_point::max() || (watching_ && watchAt_ <= next)) return;
    watching_ = true;
    watchAt_ = next;
    uint64_t gen = ++watchGen_;
    watch_.expires_at(next);
    watch_.async_wait([self = this->shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->watchGen_) return;
      self->watching_ = false;
      auto now = Clock::now();
      if ((self->writing_ && now - self->writeAt_ >= self->im_->opt.writeTimeout) ||
          (self->idleFor_.count() > 0 && now - self->lastIn_ >= self->idleFor_))
        return self->DoClose();
      self->Watch();
    });
  }

  void ArmWrite() {
    writing_ = true;
    writeAt_ = Clock::now();
    Watch();
  }
  void DisarmWrite() { writing_ = false; }

  Listener::Impl* im_;
  const std::string ip_, key_;
  std::atomic<bool> closed_{false};
  std::atomic<size_t> bytes_{0}, count_{0};

  // On the strand.
  bool closedHere_ = false;
  bool flushThenClose_ = false;
  std::deque<std::string> q_;
  asio::steady_timer wake_, watch_;
  std::chrono::milliseconds idleFor_{0};
  Clock::time_point lastIn_ = Clock::now(), writeAt_, watchAt_;
  bool writing_ = false, watching_ = false;
  uint64_t watchGen_ = 0;
};

}  // namespace

asio::awaitable<void> Listener::Impl::AcceptLoop(LoopPtr loop) {
  auto& acceptor = loop->acceptor;
  for (;;) {
    beast::error_code ec;
    tcp::socket sock(asio::make_strand(loop->ioc));
    co_await acceptor.async_accept(sock, use_ec(ec));
    if (ec) {
      // Aborted: closed, or handed to the next generation (Rotate).
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    auto ep = sock.remote_endpoint(ec);
    if (ec) continue;
    std::string ip = sig::AddrText(ep.address());
    std::string key = sig::AddressKey(ip);
    bool reserve = false;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (closing) co_return;
      if (conns >= opt.maxConns) {
        ++refusedFull;
        log->Warn("too many connections", {{"from", ip}});
        continue;  // sock goes out of scope: closed
      }
      size_t& n = perKey[key];
      if (opt.maxConnsPerAddress && n >= opt.maxConnsPerAddress) {
        ++refusedPerAddress;
        continue;
      }
      ++accepted;
      ++n;
      ++conns;
      peak = std::max(peak, conns);
      ++loop->conns;
      reserve = !loop->reserving && loop->conns + kReserveStep / 2 > loop->reserved;
      loop->reserving = loop->reserving || reserve;
    }
    if (reserve) asio::post(loops->keeper(), [this, loop] { Reserve(loop); });
    auto ex = sock.get_executor();
    asio::co_spawn(ex, Serve(loop, std::move(sock), std::move(ip), std::move(key)), Ignore);
  }
}

// On the keeper thread: a new generation becomes the current one and the listening socket
// moves to it; the old one keeps its connections until they go. Not while an older one is
// still draining: at most two generations at once. `then` runs once the new one accepts
// (or at once when there is none).
void Listener::Impl::Rotate(std::function<void()> then) {
  if (loops->Alive() > 1) return then();
  LoopPtr fresh = loops->Start();
  Reserve(fresh);
  LoopPtr old;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (closing) return;
    old = std::exchange(current, fresh);
  }
  // On the old acceptor's strand: its pending accept ends (aborted) and the descriptor goes
  // over; connections that arrive meanwhile wait in the kernel's backlog.
  asio::post(old->acceptor.get_executor(), [this, old, fresh, then = std::move(then)] {
    beast::error_code ec;
    auto protocol = old->acceptor.local_endpoint(ec).protocol();
    int fd = ec ? -1 : old->acceptor.release(ec);
    if (ec) return then();  // closed meanwhile
    asio::post(fresh->acceptor.get_executor(), [this, fresh, protocol, fd, then] {
      {
        std::lock_guard<std::mutex> lk(mu);
        if (closing) return (void)::close(fd);
      }
      beast::error_code ec;
      fresh->acceptor.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        log->Error("cannot move the listening socket", {{"err", ec.message()}});
      } else {
        asio::co_spawn(fresh->acceptor.get_executor(), AcceptLoop(fresh), Ignore);
        log->Debug("event loop generation accepts", {{"generation", fresh->generation}});
      }
      then();
    });
  });
}

// On the reserving thread: opens kReserveStep descriptors that the event loop registers
// (eventfds: quiet, nothing to report) and closes them again, which leaves as many reactor
// states, made here, in the pool for the sockets to come.
void Listener::Impl::Reserve(const LoopPtr& loop) {
  // The descriptors are made first: while they are registered, the pool has none to spare,
  // and a connection accepted meanwhile gets a state made on a serving thread, so that time
  // is kept short.
  std::vector<int> fds;
  fds.reserve(kReserveStep);
  for (size_t i = 0; i < kReserveStep; ++i) {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) break;  // out of descriptors: the serving threads make their own
    fds.push_back(fd);
  }
  std::vector<asio::posix::stream_descriptor> held;
  held.reserve(fds.size());
  for (int fd : fds) {
    beast::error_code ec;
    held.emplace_back(loop->ioc);
    held.back().assign(fd, ec);
    if (ec) {
      ::close(fd);
      held.pop_back();
    }
  }
  // While these are open, the pool holds a state for each of them and for each connection
  // (they take the spare ones first, then new ones are made): that many at least, from now.
  {
    std::lock_guard<std::mutex> lk(mu);
    loop->reserved = std::max(loop->reserved, loop->conns + held.size());
    loop->reserving = false;
  }
  held.clear();  // closes them: their states go to the pool
}

asio::awaitable<void> Listener::Impl::Serve(LoopPtr loop, tcp::socket sock, std::string ip,
                                            std::string key) {
  struct Leaver {
    Impl* im;
    Loop* loop;
    std::string key;
    ~Leaver() { im->Leave(loop, key); }
  } leaver{this, loop.get(), key};
  beast::tcp_stream stream(std::move(sock));
  if (sslctx) {
    TlsStream tls(std::move(stream), *sslctx);
    beast::get_lowest_layer(tls).expires_after(opt.headerTimeout);
    beast::error_code ec;
    co_await tls.async_handshake(ssl::stream_base::server, use_ec(ec));
    if (ec) co_return;
    co_await Http(loop, tls, ip, key);
  } else {
    co_await Http(loop, stream, ip, key);
  }
}

template <class Stream>
asio::awaitable<void> Listener::Impl::Http(const LoopPtr& loop, Stream& s, const std::string& ip,
                                           const std::string& key) {
  beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  beast::get_lowest_layer(s).expires_after(opt.headerTimeout);
  beast::error_code ec;
  co_await http::async_read_header(s, buf, parser, use_ec(ec));
  if (ec) co_return;
  auto req = parser.release();
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  if (path != "/ws" && hooks.page &&
      (req.method() == http::verb::get || req.method() == http::verb::head)) {
    PageRequest pr;
    pr.method = std::string(req.method_string());
    pr.path = path;
    pr.host = std::string(req[http::field::host]);
    pr.ifNoneMatch = std::string(req[http::field::if_none_match]);
    pr.tls = sslctx != nullptr;
    if (auto r = hooks.page(pr)) {
      co_await Reply(s, req, std::move(*r));
      co_return;
    }
  }
  if (path != "/ws") {
    HttpReply r = hooks.http ? hooks.http(std::string(req.method_string()), path) : HttpReply{};
    co_await Reply(s, req, std::move(r));
    co_return;
  }
  if (!websocket::is_upgrade(req)) {
    HttpReply bad;
    bad.status = 400;
    bad.body = "Bad Request\n";
    co_await Reply(s, req, std::move(bad));
    co_return;
  }
  beast::get_lowest_layer(s).expires_never();
  auto link = std::make_shared<WsLink<Stream>>(loop, std::move(s), this, ip, key);
  link->ws.set_option(
      websocket::stream_base::timeout{opt.writeTimeout, websocket::stream_base::none(), false});
  link->ws.read_message_max(opt.maxMessage);
  link->ws.auto_fragment(false);  // one frame per message: signals are small
  co_await link->ws.async_accept(req, use_ec(ec));
  if (ec) co_return;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (closing) co_return;
    live[link.get()] = link;
  }
  link->handler = hooks.open ? hooks.open(link) : nullptr;
  if (link->handler) {
    asio::co_spawn(link->ws.get_executor(), link->Writer(), Ignore);
    co_await link->Reader();
  }
  std::lock_guard<std::mutex> lk(mu);
  live.erase(link.get());
}

template <class Stream>
asio::awaitable<void> Listener::Impl::Reply(Stream& s, const http::request<http::empty_body>& req,
                                            HttpReply r) {
  beast::error_code ec;
  const bool head = req.method() == http::verb::head;
  if (!r.file.empty()) {
    http::file_body::value_type file;
    file.open(r.file.c_str(), beast::file_mode::scan, ec);
    if (ec) {
      r = HttpReply{};
    } else {
      beast::get_lowest_layer(s).expires_after(std::chrono::minutes(10));
      if (head) {
        http::response<http::empty_body> res(http::status::ok, 11);
        res.set(http::field::content_type, r.contentType);
        res.keep_alive(false);
        res.content_length(file.size());
        co_await http::async_write(s, res, use_ec(ec));
      } else {
        http::response<http::file_body> res(http::status::ok, 11);
        res.set(http::field::content_type, r.contentType);
        res.keep_alive(false);
        res.body() = std::move(file);
        res.prepare_payload();
        co_await http::async_write(s, res, use_ec(ec));
      }
      co_return;
    }
  }
  beast::get_lowest_layer(s).expires_after(std::chrono::seconds(10));
  auto res = ToResponse(std::move(r), head);
  co_await http::async_write(s, res, use_ec(ec));
  beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_send, ec);
}

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() {
  Close();
}

base::Result<std::unique_ptr<Listener>> Listener::Start(Options opt, Hooks hooks) {
  auto im = std::make_shared<Impl>(opt.threads);
  im->log = base::OrDefault(opt.logger);
  im->opt = std::move(opt);
  im->hooks = std::move(hooks);
  auto tls = sig::ServerTLS(im->opt.certPEM, im->opt.keyPEM);
  if (!tls.ok()) return tls.error();
  im->sslctx = *tls;
  auto bound = sig::OpenListener(im->current->acceptor, im->opt.listen);
  if (!bound.ok()) return bound.error();
  im->addr = bound->addr;
  im->port = bound->port;
  if (!im->opt.adminListen.empty()) {
    auto a = AdminServer::Open(im->opt.adminListen, im->hooks.admin, im->opt.adminConns,
                               im->opt.headerTimeout);
    if (!a) return a.error();
    im->admin = std::move(*a);
  }
  // The first wave of connections finds its reactor states already made.
  im->Reserve(im->current);
  return std::make_unique<Listener>(std::move(im));
}

void Listener::Accept() {
  Impl* im = impl_.get();
  LoopPtr l = im->Current();
  asio::co_spawn(l->acceptor.get_executor(), im->AcceptLoop(l), Ignore);
  if (im->admin) im->admin->Start();
}

Timers& Listener::timers() {
  return *impl_;
}

std::string Listener::Addr() const {
  return impl_->addr;
}
int Listener::Port() const {
  return impl_->port;
}
std::string Listener::AdminAddr() const {
  return impl_->admin ? impl_->admin->Addr() : "";
}
int Listener::AdminPort() const {
  return impl_->admin ? impl_->admin->Port() : 0;
}

Stats Listener::stats() const {
  Impl* im = impl_.get();
  Stats st;
  st.queuedBytes = im->queued.load(std::memory_order_relaxed);
  st.dropped = im->dropped.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lk(im->mu);
  st.accepted = im->accepted;
  st.refusedFull = im->refusedFull;
  st.refusedPerAddress = im->refusedPerAddress;
  st.open = im->conns;
  return st;
}

size_t Listener::Generations() const {
  return impl_->loops->Alive();
}

void Listener::Close() {
  Impl* im = impl_.get();
  std::vector<std::shared_ptr<Link>> links;
  LoopPtr cur;
  {
    std::lock_guard<std::mutex> lk(im->mu);
    if (im->closing) return;
    im->closing = true;
    cur = im->current;
    for (auto& [_, w] : im->live)
      if (auto l = w.lock()) links.push_back(std::move(l));
  }
  asio::post(cur->acceptor.get_executor(), [cur] {
    beast::error_code ec;
    cur->acceptor.close(ec);
  });
  cur.reset();
  for (auto& l : links) l->Close();
  links.clear();
  {
    // Connections end as their sockets close; those still reading headers end at their
    // header deadline at the latest.
    std::unique_lock<std::mutex> lk(im->mu);
    im->cv.wait_for(lk, im->opt.headerTimeout + std::chrono::seconds(1),
                    [im] { return im->conns == 0; });
  }
  if (im->admin) im->admin->Close();
  // What is still pending (timers being stopped, the last writes) is given a moment.
  im->loops->Close(std::chrono::milliseconds(500));
}

}  // namespace server::net

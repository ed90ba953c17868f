#include "gui/conns.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace gui {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using namespace std::chrono_literals;

// Pauses of the accept loop after a failed accept, doubling up to the longest.
constexpr auto kPauseFirst = 20ms;
constexpr auto kPauseLongest = 1s;
// Each piece of a streamed upload body must arrive within this time.
constexpr auto kBodyTimeout = 30s;
// A worker without work for this long ends.
constexpr auto kWorkerIdle = 30s;
// Descriptors kept in reserve while accepting.
constexpr size_t kReserve = 4;

// Whether a failed accept ran out of descriptors, buffers or memory.
bool OutOfResources(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

auto WithEc(boost::system::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

}  // namespace

struct Connections::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // Descriptors held back for the rest of the process: when accepting runs out, they are let
  // go, so that what the process does meanwhile (its log, its files, a page's socket) still
  // finds some, and taken again before accepting resumes.
  std::vector<int> reserve;

  void Reserve() {
    while (reserve.size() < kReserve) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      reserve.push_back(fd);
    }
  }
  void Release() {
    for (int fd : reserve) ::close(fd);
    reserve.clear();
  }
  ~Impl() { Release(); }

  static asio::awaitable<void> Accept(Connections* self);
  static asio::awaitable<void> Read(Connections* self, std::shared_ptr<Conn> c);
  static bool Upload(Connections* self, const std::shared_ptr<Conn>& c,
                     http::request_parser<http::buffer_body>& p);
};

asio::awaitable<void> Connections::Impl::Accept(Connections* self) {
  Impl& d = *self->impl_;
  asio::steady_timer pause(d.io);
  auto wait = std::chrono::milliseconds(kPauseFirst);
  bool failing = false;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock(d.io);
    co_await d.acceptor.async_accept(sock, WithEc(ec));
    {
      std::lock_guard l(self->mu_);
      if (self->closed_) co_return;
    }
    if (ec == asio::error::operation_aborted || !d.acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors (or memory): the connection stays in the backlog. The connection
      // that has waited longest for a request makes room, and accepting pauses, a little
      // longer each time, so that a flood neither ends the server nor spins it. Other
      // failures only pause.
      const bool starved = OutOfResources(ec);
      if (starved) d.Release();
      if (!failing) self->log_->Warn("control server: accept failed", {{"err", ec.message()}});
      failing = true;
      if (starved) {
        std::lock_guard l(self->mu_);
        self->DropLongestWaitingLocked();
      }
      pause.expires_after(wait);
      co_await pause.async_wait(WithEc(ec));
      wait = std::min<std::chrono::milliseconds>(wait * 2, kPauseLongest);
      d.Reserve();
      continue;
    }
    if (failing) self->log_->Info("control server: accepting again");
    failing = false;
    wait = kPauseFirst;
    // Programs we start must not hold the control API's sockets.
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    auto c = std::make_shared<Conn>(std::move(sock));
    {
      std::lock_guard l(self->mu_);
      if (self->closed_) co_return;
      // At the cap the longest-waiting connection gives way; when every connection is busy
      // with a request the new one is refused (closed here).
      if (self->conns_.size() - self->dropped_.size() >= self->limits.maxConns &&
          !self->DropLongestWaitingLocked())
        continue;
      self->conns_[c.get()] = c;
    }
    self->ReadNext(std::move(c));
  }
}

asio::awaitable<void> Connections::Impl::Read(Connections* self, std::shared_ptr<Conn> c) {
  boost::system::error_code ec;
  std::optional<Watchdog> deadline;
  deadline.emplace(c, self->limits.requestTimeout);
  http::request_parser<http::empty_body> head;
  // No limit yet: the route decides (boost::none compares wrongly in this Boost).
  head.body_limit(std::numeric_limits<std::uint64_t>::max());
  co_await http::async_read_header(c->sock, c->buf, head, WithEc(ec));
  if (ec) {
    self->Finish(c);
    co_return;
  }
  if (self->streams_ && self->streams_(head.get())) {
    deadline.reset();
    self->Waiting(c, false);
    auto p = std::make_shared<http::request_parser<http::buffer_body>>(std::move(head));
    self->Dispatch({c, [self, c, p] { self->Next(c, Upload(self, c, *p)); }});
    co_return;
  }
  http::request_parser<http::string_body> p(std::move(head));
  auto length = p.content_length();
  bool tooLarge = length && *length > self->limits.maxBody;
  p.body_limit(self->limits.maxBody);
  if (!tooLarge && !p.is_done()) {
    co_await http::async_read(c->sock, c->buf, p, WithEc(ec));
    if (ec == http::error::body_limit) {
      tooLarge = true;
    } else if (ec) {
      self->Finish(c);
      co_return;
    }
  }
  deadline.reset();
  self->Waiting(c, false);
  auto req = std::make_shared<Request>(p.release());
  self->Dispatch(
      {c, [self, c, req, tooLarge] { self->Next(c, self->handler_(c, *req, tooLarge, nullptr)); }});
}

bool Connections::Impl::Upload(Connections* self, const std::shared_ptr<Conn>& c,
                               http::request_parser<http::buffer_body>& p) {
  Request req(p.get().base());
  bool broken = false;
  BodyReader body = [&](std::span<char> out) -> base::Result<size_t> {
    if (broken) return base::Error::New("gui: request body unreadable");
    if (p.is_done() || out.empty()) return size_t{0};
    p.get().body().data = out.data();
    p.get().body().size = out.size();
    boost::system::error_code ec;
    {
      Watchdog w(c, kBodyTimeout);
      http::read(c->sock, c->buf, p, ec);
    }
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      broken = true;
      return base::Error::New("gui: reading the request body: " + ec.message());
    }
    return out.size() - p.get().body().size;
  };
  bool more = self->handler_(c, req, false, &body);
  // What the handler left unread cannot be skipped safely: the connection ends then.
  return more && p.is_done() && !broken;
}

Connections::Connections(base::LoggerPtr log, Handler handler, Streams streams)
    : log_(base::OrDefault(std::move(log))),
      handler_(std::move(handler)),
      streams_(std::move(streams)),
      impl_(std::make_unique<Impl>()) {}

Connections::~Connections() {
  Close();
}

base::Result<unsigned short> Connections::Listen() {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error::New("listen tcp 127.0.0.1:0: " + ec.message());
  auto local = a.local_endpoint(ec);
  if (ec) return base::Error::New("listen tcp 127.0.0.1:0: " + ec.message());
  impl_->Reserve();
  return local.port();
}

void Connections::Serve() {
  {
    std::lock_guard l(mu_);
    if (closed_ || serving_) return;
    serving_ = true;
  }
  asio::co_spawn(impl_->io, Impl::Accept(this), asio::detached);
  for (;;) {
    try {
      impl_->io.run();
      break;
    } catch (const std::exception& e) {
      log_->Error("control server: I/O loop", {{"err", e.what()}});
    }
  }
  std::lock_guard l(mu_);
  serving_ = false;
  cv_.notify_all();
}

void Connections::Close() {
  std::deque<Job> dropped;
  std::unique_lock l(mu_);
  if (!closed_) {
    closed_ = true;
    for (auto& [_, c] : conns_) c->Kill();
    dropped.swap(jobs_);
    workCv_.notify_all();
    // Ends the accept loop on its own thread; without a running Serve nothing waits on it.
    asio::post(impl_->io, [this] {
      boost::system::error_code ec;
      impl_->acceptor.close(ec);
    });
  }
  l.unlock();
  for (auto& j : dropped) Finish(j.conn);
  dropped.clear();
  l.lock();
  cv_.wait(l, [&] { return running_ == 0 && !serving_; });
}

base::Error Connections::Spawn(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (closed_) return base::Error::New("gui: server closed");
    ++running_;
  }
  try {
    std::thread([this, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      std::lock_guard l(mu_);
      if (--running_ == 0) cv_.notify_all();
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    std::lock_guard l(mu_);
    if (--running_ == 0) cv_.notify_all();
    return base::Error::New(std::string("gui: starting a thread: ") + e.what());
  }
}

void Connections::Dispatch(Job job) {
  std::unique_lock l(mu_);
  if (closed_) {
    l.unlock();
    Finish(job.conn);
    return;
  }
  jobs_.push_back(std::move(job));
  if (idleWorkers_ >= jobs_.size()) {
    workCv_.notify_one();
    return;
  }
  if (workers_ >= limits.maxWorkers) return;  // the next free worker takes it
  ++workers_;
  ++running_;
  l.unlock();
  try {
    std::thread([this] { Work(); }).detach();
    return;
  } catch (const std::system_error& e) {
    log_->Warn("control server: no worker thread", {{"err", e.what()}});
  }
  // Without a new worker the request waits for a running one; with none at all it is
  // dropped with its connection.
  std::deque<Job> orphans;
  l.lock();
  --workers_;
  if (--running_ == 0) cv_.notify_all();
  if (workers_ == 0) orphans.swap(jobs_);
  l.unlock();
  for (auto& j : orphans) Finish(j.conn);
}

void Connections::Work() {
  std::unique_lock l(mu_);
  for (;;) {
    ++idleWorkers_;
    bool got = workCv_.wait_for(l, kWorkerIdle, [&] { return closed_ || !jobs_.empty(); });
    --idleWorkers_;
    if (closed_ || !got) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    try {
      job.run();
    } catch (const std::exception& e) {
      log_->Error("control server: request failed", {{"err", e.what()}});
      Finish(job.conn);
    }
    job = {};
    l.lock();
  }
  --workers_;
  if (--running_ == 0) cv_.notify_all();
}

void Connections::ReadNext(std::shared_ptr<Conn> c) {
  Waiting(c, true);
  asio::co_spawn(impl_->io, Impl::Read(this, std::move(c)), asio::detached);
}

void Connections::Next(const std::shared_ptr<Conn>& c, bool more) {
  if (more) {
    std::lock_guard l(mu_);
    more = !closed_;
  }
  if (more)
    ReadNext(c);
  else
    Finish(c);
}

void Connections::Waiting(const std::shared_ptr<Conn>& c, bool on) {
  std::lock_guard l(mu_);
  if (auto it = waitingSince_.find(c.get()); it != waitingSince_.end()) {
    waiting_.erase(it->second);
    waitingSince_.erase(it);
  }
  if (on && !dropped_.count(c.get())) {
    waiting_[++seq_] = c.get();
    waitingSince_[c.get()] = seq_;
  }
}

bool Connections::DropLongestWaitingLocked() {
  if (waiting_.empty()) return false;
  auto it = waiting_.begin();
  Conn* c = it->second;
  waitingSince_.erase(c);
  waiting_.erase(it);
  dropped_.insert(c);
  c->Kill();
  return true;
}

void Connections::Finish(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard l(mu_);
    conns_.erase(c.get());
    dropped_.erase(c.get());
    if (auto it = waitingSince_.find(c.get()); it != waitingSince_.end()) {
      waiting_.erase(it->second);
      waitingSince_.erase(it);
    }
  }
  std::lock_guard l(c->mu);
  if (!c->open) return;
  c->open = false;
  boost::system::error_code ec;
  c->sock.shutdown(tcp::socket::shutdown_both, ec);
  c->sock.close(ec);
}

}  // namespace gui

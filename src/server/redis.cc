/*
 * Keeps two connections to one Redis server, one for commands and one for subscribed channels,
 * both driven through hiredis's asynchronous calls on a single thread that runs an asio
 * io_context. Calls from other threads are posted to that thread, so the connection state needs no
 * lock; only the reachable flag (atomic) and the round trips (under a mutex) are shared. A side
 * goes from Dial through its set-up commands to up, and a loss takes it through Lost and Retry
 * back to Dial after a growing delay. A probe every second finds dials that hang and a server that
 * has stopped answering. The owner's callbacks run on the same thread, so a slow one holds up both
 * connections and the timers.
 */
#include "server/redis.h"

#include <utility>  // before asio: its coroutine header needs std::exchange

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <mutex>
#include <thread>

namespace server::redis {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// Cuts the text from the outside in: scheme, credentials, database, then host and port. Parts that
// are absent or empty keep the defaults of Url. Nothing is percent-decoded; user and password are
// taken as written.
base::Result<Url> Url::Parse(const std::string& text) {
  Url u;
  std::string rest;
  if (text.rfind("redis://", 0) == 0) {
    rest = text.substr(8);
  } else if (text.rfind("rediss://", 0) == 0) {
    return base::Error::New(
        "rediss:// (TLS to Redis) is not supported: this build's hiredis has no TLS; reach "
        "Redis over a trusted network or a TLS tunnel and use redis://");
  } else {
    return base::Error::New("invalid Redis URL (want redis://[user:pass@]host:port[/db]): " + text);
  }
  // The last '@' ends the credentials and the first ':' splits them, so a password may hold both:
  // "u:p@s:t@h:1" gives user "u", password "p@s:t" and rest "h:1". Cutting them off before looking
  // for '/' also keeps a slash in the password from being taken for the database.
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    std::string cred = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (auto colon = cred.find(':'); colon != std::string::npos) {
      u.user = cred.substr(0, colon);
      u.pass = cred.substr(colon + 1);
    } else {
      // Without a colon the whole part is the password, not the user.
      u.pass = cred;
    }
  }
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    std::string db = rest.substr(slash + 1);
    rest.resize(slash);
    if (!db.empty()) {
      // At most five digits, so std::stoi below can neither throw nor overflow.
      if (db.find_first_not_of("0123456789") != std::string::npos || db.size() > 5)
        return base::Error::New("invalid Redis database in URL: " + text);
      u.db = std::stoi(db);
    }
  }
  std::string port;
  // Brackets keep an IPv6 address's own colons apart from the one before the port: in "[::1]:6380"
  // end is 4, the host is "::1" and the port starts at index 6.
  if (!rest.empty() && rest.front() == '[') {
    auto end = rest.find(']');
    if (end == std::string::npos) return base::Error::New("invalid Redis host in URL: " + text);
    u.host = rest.substr(1, end - 1);
    if (end + 1 < rest.size() && rest[end + 1] == ':') port = rest.substr(end + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    u.host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  } else {
    u.host = rest;
  }
  if (u.host.empty()) return base::Error::New("no host in Redis URL: " + text);
  if (!port.empty()) {
    // The digit and length checks come first and short-circuit, so std::stoi only sees one to five
    // digits.
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
        std::stoi(port) == 0 || std::stoi(port) > 65535)
      return base::Error::New("invalid port in Redis URL: " + text);
    u.port = std::stoi(port);
  }
  return u;
}

namespace {

// Makes a deep copy, nested arrays included, because hiredis frees its reply once the callback
// returns. Null, which hiredis passes when a connection goes away with the command pending, gives
// a default Reply.
Reply Convert(const redisReply* r) {
  Reply out;
  if (!r) return out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::kString;
      // Copied by length, since a Redis string may contain zero bytes.
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::kArray;
      out.elems.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elems.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::kNil;
  }
  return out;
}

// hiredis's socket on our event loop. hiredis asks for read and write readiness through the
// hooks below and closes the socket itself; the descriptor only watches it.
struct Watch : std::enable_shared_from_this<Watch> {
  Watch(asio::io_context& io, int fd, redisAsyncContext* c) : sd(io, fd), ac(c) {}
  asio::posix::stream_descriptor sd;
  redisAsyncContext* ac;  // null once hiredis has let go of the socket
  // What hiredis wants at present. Taking a want back does not cancel the wait under way; its
  // completion looks at the flag and does nothing.
  bool wantRead = false, wantWrite = false;
  bool reading = false, writing = false;  // a wait is outstanding
  // A deliberate cycle: hiredis holds only a raw pointer to this object, so it owns itself until
  // Cleanup breaks the cycle.
  std::shared_ptr<Watch> self;            // kept alive until cleanup

  // Starts a one-shot wait for one direction, at most one at a time. If hiredis drops its wish to
  // write and renews it before the wait completes, the wait already under way serves the new wish.
  void Arm(bool read) {
    bool& busy = read ? reading : writing;
    if (busy || !ac) return;
    busy = true;
    sd.async_wait(read ? asio::posix::stream_descriptor::wait_read
                       : asio::posix::stream_descriptor::wait_write,
                  [w = shared_from_this(), read](const boost::system::error_code& ec) {
                    (read ? w->reading : w->writing) = false;
                    // Cleanup may have run while this wait was outstanding, and then ac is null
                    // and the context must not be touched.
                    if (ec || !w->ac || !(read ? w->wantRead : w->wantWrite)) return;
                    if (read)
                      redisAsyncHandleRead(w->ac);
                    else
                      redisAsyncHandleWrite(w->ac);
                    // Checked anew, because the call into hiredis may have freed the context or
                    // changed what it wants. If it has already armed this direction itself, Arm
                    // sees the busy flag and returns.
                    if (w->ac && (read ? w->wantRead : w->wantWrite)) w->Arm(read);
                  });
  }

  static void AddRead(void* p) {
    auto* w = static_cast<Watch*>(p);
    w->wantRead = true;
    w->Arm(true);
  }
  static void DelRead(void* p) { static_cast<Watch*>(p)->wantRead = false; }
  static void AddWrite(void* p) {
    auto* w = static_cast<Watch*>(p);
    w->wantWrite = true;
    w->Arm(false);
  }
  static void DelWrite(void* p) { static_cast<Watch*>(p)->wantWrite = false; }
  static void Cleanup(void* p) {
    auto* w = static_cast<Watch*>(p);
    // From here on the outstanding waits find no context and return without calling hiredis.
    w->ac = nullptr;
    w->wantRead = w->wantWrite = false;
    // hiredis closes the socket; the descriptor lets go of it without closing it.
    (void)w->sd.release();
    // The waits still outstanding hold the object until they have been called back.
    asio::post(w->sd.get_executor(), [keep = std::move(w->self)] {});
  }
};

}  // namespace

// Holds the state behind Client. Handlers keep plain pointers to it, which stay valid because
// Client's destructor joins the thread before letting go of it.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  explicit Impl(Options o) : opt(std::move(o)), work(io.get_executor()) {}

  Options opt;
  base::LoggerPtr log;
  // Declared ahead of work, both sides and timers: members are destroyed in reverse order, and
  // those must go while the context still exists.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;

  // One of the two connections. The client's thread only.
  struct Side {
    Impl* im = nullptr;
    bool subscriber = false;
    redisAsyncContext* ac = nullptr;
    // For commands: connected. For the subscriber: all channels confirmed.
    bool up = false;
    SteadyClock::time_point since;  // dialled at
    std::chrono::milliseconds backoff{100};
    std::unique_ptr<asio::steady_timer> retry;
    bool failedBefore = false;  // logged as down already
  };
  Side cmd, sub;
  bool stopping = false;
  // A PING has been sent and its reply is still awaited.
  bool probing = false;
  SteadyClock::time_point probeSent;
  std::vector<std::unique_ptr<asio::steady_timer>> timers;

  std::atomic<bool> up{false};
  mutable std::mutex mu;  // guards the round trips
  double lastRtt = -1;
  std::deque<double> rtts;

  // Called after a side's up has changed. The exchange makes only transitions count: losing one
  // side of two logs the outage once, the loss of the other adds nothing, and onUp runs again each
  // time both are back.
  void SetUp() {
    bool now = cmd.up && sub.up;
    bool was = up.exchange(now);
    if (now && !was) {
      log->Info("redis reachable", {{"host", opt.url.host}, {"port", opt.url.port}});
      if (opt.onUp) opt.onUp();
    } else if (!now && was) {
      log->Warn("redis unreachable", {{"host", opt.url.host}, {"port", opt.url.port}});
    }
  }

  static Side* SideOf(const redisAsyncContext* ac) { return static_cast<Side*>(ac->data); }

  // Begins a connection without waiting for it; OnConnect reports how it went. Does nothing while
  // the side still has a context, so a side never has two.
  void Dial(Side& s) {
    if (stopping || s.ac) return;
    redisAsyncContext* ac = redisAsyncConnect(opt.url.host.c_str(), opt.url.port);
    if (!ac) return Retry(s);
    if (ac->err) {
      if (!s.failedBefore) log->Warn("cannot reach redis", {{"err", std::string(ac->errstr)}});
      s.failedBefore = true;
      redisAsyncFree(ac);
      return Retry(s);
    }
    s.ac = ac;
    s.since = SteadyClock::now();
    // The static callbacks find their side through this pointer.
    ac->data = &s;
    auto w = std::make_shared<Watch>(io, ac->c.fd, ac);
    w->self = w;
    ac->ev.data = w.get();
    ac->ev.addRead = Watch::AddRead;
    ac->ev.delRead = Watch::DelRead;
    ac->ev.addWrite = Watch::AddWrite;
    ac->ev.delWrite = Watch::DelWrite;
    ac->ev.cleanup = Watch::Cleanup;
    // Must come after the event hooks are set: registering this callback makes hiredis ask for
    // write readiness, which is how it learns that the connection is made.
    redisAsyncSetConnectCallback(ac, &Impl::OnConnect);
    redisAsyncSetDisconnectCallback(ac, &Impl::OnDisconnect);
    // What a connection sends first goes out once it is up, in this order.
    if (!opt.url.pass.empty()) {
      // Sends "AUTH pass", or "AUTH user pass" when the URL names a user. It has to be first,
      // since a server that wants a password refuses other commands before it.
      std::vector<std::string> auth{"AUTH"};
      if (!opt.url.user.empty()) auth.push_back(opt.url.user);
      auth.push_back(opt.url.pass);
      Send(ac, auth, &Impl::OnSetupReply, &s);
    }
    if (s.subscriber) {
      std::vector<std::string> args{"SUBSCRIBE"};
      args.insert(args.end(), opt.channels.begin(), opt.channels.end());
      Send(ac, args, &Impl::OnSubscribed, &s);
    } else {
      if (opt.url.db != 0)
        Send(ac, {"SELECT", std::to_string(opt.url.db)}, &Impl::OnSetupReply, &s);
      for (auto& cmd : opt.prelude) Send(ac, cmd, &Impl::OnSetupReply, &s);
    }
  }

  // Passes lengths along with the pointers, so arguments may hold spaces or zero bytes. hiredis
  // formats the command into its own buffer during the call, so args need not outlive it.
  static void Send(redisAsyncContext* ac, const std::vector<std::string>& args, redisCallbackFn* fn,
                   void* priv) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    redisAsyncCommandArgv(ac, fn, priv, static_cast<int>(args.size()), argv.data(), lens.data());
  }

  // Delays double from 100 ms up to a cap of 3 s: 100, 200, 400, 800, 1600, 3000, 3000. A side
  // that comes up sets its delay back to 100 ms.
  void Retry(Side& s) {
    if (stopping) return;
    if (!s.retry) s.retry = std::make_unique<asio::steady_timer>(io);
    s.retry->expires_after(s.backoff);
    s.backoff = std::min<std::chrono::milliseconds>(s.backoff * 2, std::chrono::seconds(3));
    s.retry->async_wait([this, &s](const boost::system::error_code& ec) {
      if (!ec) Dial(s);
    });
  }

  // Drops a connection (its pending commands get no reply); it is dialled again.
  void Drop(Side& s) {
    // OnDisconnect goes through Lost, which clears s.ac; the next line then handles only a
    // connection that was never made. Either way Lost runs once and one retry is set.
    if (s.ac) redisAsyncFree(s.ac);  // OnDisconnect follows when it was connected
    if (s.ac) Lost(s);
  }

  // Only forgets the context and never frees it; the caller or hiredis does that.
  void Lost(Side& s) {
    s.ac = nullptr;
    s.up = false;
    SetUp();
    Retry(s);
  }

  static void OnConnect(const redisAsyncContext* ac, int status) {
    Side& s = *SideOf(ac);
    if (status != REDIS_OK) {
      // hiredis frees the context after this call.
      if (!s.failedBefore)
        s.im->log->Warn("cannot reach redis", {{"err", std::string(ac->errstr)}});
      s.failedBefore = true;
      s.im->Lost(s);
      return;
    }
    // The command side counts as up at once: its set-up commands are already in hiredis's buffer,
    // so whatever is sent from now on goes out behind them. The subscriber waits for OnSubscribed.
    if (!s.subscriber) {
      s.up = true;
      s.backoff = std::chrono::milliseconds(100);
      s.failedBefore = false;
      s.im->probing = false;
      s.im->SetUp();
    }
  }

  static void OnDisconnect(const redisAsyncContext* ac, int) {
    Side& s = *SideOf(ac);
    // Stop clears s.ac before freeing the context, so a deliberate close ends here and is not
    // dialled again.
    if (s.ac != ac) return;
    s.im->Lost(s);
  }

  static void OnSetupReply(redisAsyncContext* ac, void* r, void* priv) {
    Side& s = *static_cast<Side*>(priv);
    auto* rep = static_cast<redisReply*>(r);
    if (rep && rep->type == REDIS_REPLY_ERROR) {
      s.im->log->Error("redis refused the connection's set-up", {{"err", std::string(rep->str)}});
      // Closing leads to OnDisconnect and from there to a new dial, so the set-up is tried again
      // from the start.
      if (s.ac == ac) redisAsyncDisconnect(ac);
    }
  }

  // Takes the confirmations as well as the messages, since hiredis calls it for each thing that
  // arrives on the subscription.
  static void OnSubscribed(redisAsyncContext*, void* r, void* priv) {
    Side& s = *static_cast<Side*>(priv);
    Impl* im = s.im;
    auto* rep = static_cast<redisReply*>(r);
    if (!rep || rep->type != REDIS_REPLY_ARRAY || rep->elements < 3) return;
    std::string kind(rep->element[0]->str ? rep->element[0]->str : "",
                     rep->element[0]->str ? rep->element[0]->len : 0);
    if (kind == "subscribe") {
      // Redis confirms each channel separately, with the number subscribed so far in the third
      // element: three channels give 1, 2, 3, and the side is up at 3. The channel names must be
      // distinct, as a repeated one does not raise the count.
      if (rep->element[2]->integer == static_cast<long long>(im->opt.channels.size())) {
        s.up = true;
        s.backoff = std::chrono::milliseconds(100);
        s.failedBefore = false;
        im->SetUp();
      }
    } else if (kind == "message" && im->opt.onMessage) {
      std::string ch(rep->element[1]->str, rep->element[1]->len);
      im->opt.onMessage(ch, std::string(rep->element[2]->str, rep->element[2]->len));
    }
  }

  static void OnReply(redisAsyncContext*, void* r, void* priv) {
    // Takes ownership of the function and deletes it after this call, so OnReply fits only
    // commands that get a single reply, not SUBSCRIBE.
    std::unique_ptr<std::function<void(Reply)>> fn(static_cast<std::function<void(Reply)>*>(priv));
    (*fn)(Convert(static_cast<redisReply*>(r)));
  }

  // Runs every second. At most one PING is outstanding; while it is, later runs only check its
  // age, and one unanswered for more than 2 s drops both connections, as they lead to the same
  // server.
  void Probe() {
    auto now = SteadyClock::now();
    for (Side* s : {&cmd, &sub}) {
      // A dial that hangs (no answer, no refusal) is given up after 2 s.
      if (s->ac && !s->up && now - s->since > std::chrono::seconds(2)) Drop(*s);
    }
    if (!cmd.up) return;
    if (probing) {
      if (now - probeSent > std::chrono::seconds(2)) {
        log->Warn("redis does not answer; reconnecting");
        probing = false;
        Drop(cmd);
        Drop(sub);
      }
      return;
    }
    probing = true;
    probeSent = now;
    auto* fn = new std::function<void(Reply)>([this, sent = now](Reply r) {
      probing = false;
      if (!r.Ok()) return;
      double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - sent).count();
      std::lock_guard<std::mutex> lk(mu);
      lastRtt = ms;
      rtts.push_back(ms);
      // Keeps the last 15 samples, about 15 seconds' worth when replies are prompt.
      if (rtts.size() > 15) rtts.pop_front();
    });
    Send(cmd.ac, {"PING"}, &Impl::OnReply, fn);
  }

  void EveryOnThread(std::chrono::milliseconds every, std::function<void()> fn) {
    // Held by pointer, so the address given to Tick stays good when the vector grows.
    timers.push_back(std::make_unique<asio::steady_timer>(io));
    Tick(timers.back().get(), every, std::make_shared<std::function<void()>>(std::move(fn)));
  }
  // Sets the timer again only after fn has returned, so runs never overlap and the period is every
  // plus the time fn takes.
  void Tick(asio::steady_timer* t, std::chrono::milliseconds every,
            std::shared_ptr<std::function<void()>> fn) {
    t->expires_after(every);
    t->async_wait([this, t, every, fn](const boost::system::error_code& ec) {
      // Cancelling cannot call back a handler that is already queued, hence the check of stopping
      // too.
      if (ec || stopping) return;
      (*fn)();
      Tick(t, every, fn);
    });
  }
};

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() {
  Stop();
}

std::unique_ptr<Client> Client::Start(Options opt) {
  auto im = std::make_shared<Impl>(std::move(opt));
  im->log = base::OrDefault(im->opt.log);
  im->cmd.im = im->sub.im = im.get();
  im->sub.subscriber = true;
  Impl* raw = im.get();
  // Posted before the thread exists, so the first dials already happen on the client's thread.
  asio::post(im->io, [raw] {
    raw->Dial(raw->cmd);
    if (!raw->opt.channels.empty()) raw->Dial(raw->sub);
    raw->EveryOnThread(std::chrono::seconds(1), [raw] { raw->Probe(); });
  });
  im->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<Client>(new Client(std::move(im)));
}

// Commands are not kept while the command connection is down: done then gets a default Reply at
// once. It is called on the client's thread, never from inside this call. Without done the reply
// is ignored.
void Client::Command(std::vector<std::string> args, std::function<void(Reply)> done) {
  Impl* im = impl_.get();
  asio::post(im->io, [im, args = std::move(args), done = std::move(done)]() mutable {
    if (!im->cmd.up || im->stopping) {
      if (done) done(Reply{});
      return;
    }
    if (done)
      Impl::Send(im->cmd.ac, args, &Impl::OnReply, new std::function<void(Reply)>(std::move(done)));
    else
      Impl::Send(im->cmd.ac, args, nullptr, nullptr);
  });
}

void Client::Every(std::chrono::milliseconds every, std::function<void()> fn) {
  Impl* im = impl_.get();
  asio::post(im->io, [im, every, fn = std::move(fn)]() mutable {
    im->EveryOnThread(every, std::move(fn));
  });
}

// Runs fn on the client's thread, in turn with the connections' callbacks; after Stop nothing runs
// it.
void Client::Post(std::function<void()> fn) {
  asio::post(impl_->io, std::move(fn));
}

bool Client::Up() const {
  return impl_->up.load();
}

double Client::LastRttMs() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->lastRtt;
}

// Gives -1 before the first sample. With an even number it takes the upper of the two middle
// values: 1, 2, 3, 9 give 3.
double Client::MedianRttMs() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->rtts.empty()) return -1;
  std::vector<double> v(impl_->rtts.begin(), impl_->rtts.end());
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// May be called again, as a joined thread is no longer joinable. Must not be called from a
// callback of this client, since the thread cannot join itself.
void Client::Stop() {
  Impl* im = impl_.get();
  if (!im->thread.joinable()) return;
  asio::post(im->io, [im] {
    im->stopping = true;
    for (auto& t : im->timers) t->cancel();
    for (auto* s : {&im->cmd, &im->sub}) {
      if (s->retry) s->retry->cancel();
      if (s->ac) {
        redisAsyncContext* ac = s->ac;
        // Cleared before the free, so that OnDisconnect does not take this for a loss. Commands
        // still pending get their callbacks with a null reply during the free.
        s->ac = nullptr;
        redisAsyncFree(ac);
      }
      s->up = false;
    }
    im->up = false;
    // Without the work guard, run returns once the cancelled timers and the watches' last handlers
    // have been called, and the join below can finish.
    im->work.reset();
  });
  im->thread.join();
}

}  // namespace server::redis

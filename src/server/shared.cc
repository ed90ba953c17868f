// The shared directory: device IDs, presence and liveness in Redis, a channel per instance.
//
// Keys: corvane:key:<public key> -> ID and corvane:id:<ID> -> public key, never expiring
// (an ID is taken with SET NX on the second, so no ID goes to two keys);
// corvane:dev:<ID> -> "<instance> <token>", expiring unless its instance renews it;
// corvane:alive:<instance>, the same. Each instance subscribes to corvane:to:<instance>.
// Everything that must be atomic is one Lua script.
//
// What one instance publishes to another goes in an envelope, a line before the message:
//   m <from> <n>\n<message>   the n-th message from <from> to this instance (n from 1)
//   h <from> <n>              <from> has sent n messages here so far
//   k <from> <n>              <from> has taken in the first n messages from here
// Redis drops what it cannot pass on (a subscriber too slow for its output buffer limit, a
// connection that broke): a number other than the one expected, or a count above what
// arrived, is a gap, and the core ends what it has under way with that instance. So is a
// number that starts again, from an instance that took this one for dead (an instance
// stopped for longer than its liveness lasts): that one has let go of everything already,
// and skips a number for it to see when it is back. What an instance has sent to
// another and not had confirmed is bounded (SharedOptions::window), so that a crowd of
// senders cannot push a slow instance past Redis's limit.
#include <unistd.h>

#include <openssl/sha.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "base/crypto.h"
#include "base/fs.h"
#include "server/directory.h"
#include "server/redis.h"
#include "server/registry.h"

namespace server {

namespace {

constexpr const char* kSignIn = R"(
local pub, where, ttl = ARGV[1], ARGV[2], ARGV[3]
local id = redis.call('GET', 'corvane:key:' .. pub)
if not id then
  for i = 4, #ARGV do
    if redis.call('SET', 'corvane:id:' .. ARGV[i], pub, 'NX') then
      id = ARGV[i]
      redis.call('SET', 'corvane:key:' .. pub, id)
      break
    end
  end
  if not id then return redis.error_reply('no free device ID found') end
end
local prev = redis.call('SET', 'corvane:dev:' .. id, where, 'PX', ttl, 'GET')
return {id, prev or ''}
)";

constexpr const char* kSignOut = R"(
if redis.call('GET', 'corvane:dev:' .. ARGV[1]) == ARGV[2] then
  redis.call('DEL', 'corvane:dev:' .. ARGV[1])
end
return 0
)";

constexpr const char* kLocate = R"(
local v = redis.call('GET', 'corvane:dev:' .. ARGV[1])
if not v then return '' end
local inst = string.match(v, '^(%S+)')
if redis.call('EXISTS', 'corvane:alive:' .. inst) == 0 then return '' end
return v
)";

// Renews the instance's liveness and its devices' presence. After Redis lost its data (a
// restart without persistence) this puts back what the instance knows: the IDs of its
// devices and where they are. Returns the devices (ID, place) another connection holds now.
constexpr const char* kRenew = R"(
local inst, ttl = ARGV[1], ARGV[2]
redis.call('SET', 'corvane:alive:' .. inst, '1', 'PX', ttl)
local lost = {}
for i = 3, #ARGV, 3 do
  local id, pub, where = ARGV[i], ARGV[i + 1], ARGV[i + 2]
  redis.call('SET', 'corvane:key:' .. pub, id, 'NX')
  redis.call('SET', 'corvane:id:' .. id, pub, 'NX')
  local k = 'corvane:dev:' .. id
  local cur = redis.call('GET', k)
  if cur == false or cur == where then
    redis.call('SET', k, where, 'PX', ttl)
  else
    lost[#lost + 1] = id
    lost[#lost + 1] = where
  end
end
return lost
)";

constexpr const char* kDead = R"(
local dead = {}
for i = 1, #ARGV do
  if redis.call('EXISTS', 'corvane:alive:' .. ARGV[i]) == 0 then dead[#dead + 1] = ARGV[i] end
end
return dead
)";

// 0: copied, 1: there already, 2: conflict.
constexpr const char* kImport = R"(
local pub, id = ARGV[1], ARGV[2]
local a = redis.call('GET', 'corvane:key:' .. pub)
local b = redis.call('GET', 'corvane:id:' .. id)
if a == id and b == pub then return 1 end
if a or b then return 2 end
redis.call('SET', 'corvane:key:' .. pub, id)
redis.call('SET', 'corvane:id:' .. id, pub)
return 0
)";

// A script, run by its SHA-1 (EVALSHA): every command connection loads them all first
// (redis::Client::Options::prelude), so the text goes to Redis once per connection, not with
// every sign-in.
struct Lua {
  explicit Lua(const char* text) : body(text) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text), std::strlen(text), md);
    static const char* hex = "0123456789abcdef";
    for (unsigned char b : md) {
      sha += hex[b >> 4];
      sha += hex[b & 15];
    }
  }
  const char* body;
  std::string sha;
};

const Lua& Script(const char* text) {
  static const Lua scripts[] = {Lua(kSignIn), Lua(kSignOut), Lua(kLocate),
                                Lua(kRenew),  Lua(kDead),    Lua(kImport)};
  for (auto& s : scripts)
    if (s.body == text) return s;
  std::abort();
}

std::vector<std::vector<std::string>> LoadScripts() {
  std::vector<std::vector<std::string>> out;
  for (const char* s : {kSignIn, kSignOut, kLocate, kRenew, kDead, kImport})
    out.push_back({"SCRIPT", "LOAD", s});
  return out;
}

// Runs a script. Should Redis not know it (its scripts were flushed under a connection), it
// is sent in full, and so loaded again.
void Run(redis::Client& c, const char* script, std::vector<std::string> args,
         std::function<void(redis::Reply)> done = {}) {
  const Lua& s = Script(script);
  std::vector<std::string> cmd{"EVALSHA", s.sha, "0"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  c.Command(std::move(cmd),
            [&c, &s, args = std::move(args), done = std::move(done)](redis::Reply r) mutable {
              if (r.type == redis::Reply::kError && r.str.rfind("NOSCRIPT", 0) == 0) {
                std::vector<std::string> full{"EVAL", s.body, "0"};
                full.insert(full.end(), std::make_move_iterator(args.begin()),
                            std::make_move_iterator(args.end()));
                c.Command(std::move(full), std::move(done));
                return;
              }
              if (done) done(std::move(r));
            });
}

std::string Where(const std::string& instance, const std::string& token) {
  return instance + " " + token;
}

Place ParsePlace(const std::string& v) {
  Place p;
  auto sp = v.find(' ');
  if (sp == std::string::npos) return p;
  p.instance = v.substr(0, sp);
  p.token = v.substr(sp + 1);
  return p;
}

base::Error ReplyError(const redis::Reply& r) {
  if (r.type == redis::Reply::kError) return base::Error::New("redis: " + r.str);
  return base::Error::New("redis unreachable");
}

class RedisDirectory final : public Directory {
 private:
  // What this instance has sent to another: messages numbered so far, bytes sent and bytes
  // confirmed taken in, the byte count at each message not yet confirmed, and whether it
  // has passed every bound (until it has room again).
  struct Out {
    uint64_t n = 0, sent = 0, taken = 0;
    std::deque<std::pair<uint64_t, uint64_t>> marks;
    bool broken = false;
    // Taken for dead at: still told how many were sent, for a while, should it be back.
    std::optional<std::chrono::steady_clock::time_point> dead;
  };
  // What this instance has received from another: the number it expects next, and the
  // bytes taken in since it last confirmed. The client's thread only.
  struct In {
    uint64_t next = 1;
    uint64_t unconfirmed = 0;
  };

 public:
  explicit RedisDirectory(SharedOptions opt) : opt_(std::move(opt)), instance_(base::randHex(8)) {
    opt_.log = base::OrDefault(opt_.log);
  }

  base::Error Start() {
    auto url = redis::Url::Parse(opt_.url);
    if (!url) return url.error();
    redis::Client::Options o;
    o.url = *url;
    o.channels = {"corvane:to:" + instance_};
    o.prelude = LoadScripts();
    o.log = opt_.log;
    o.onMessage = [this](const std::string&, std::string msg) { Receive(std::move(msg)); };
    o.onUp = [this] {
      // Redis may have been away longer than the liveness keys last: give the other
      // instances one lifetime to renew theirs before any counts as dead.
      graceUntil_ = std::chrono::steady_clock::now() + opt_.ttl;
      // Up before Start has kept the client: the task posted there renews.
      if (started_.load()) Renew();
    };
    client_ = redis::Client::Start(std::move(o));
    started_ = true;
    client_->Post([this] { Renew(); });
    auto every = std::max<std::chrono::milliseconds>(opt_.ttl / 3, std::chrono::milliseconds(50));
    client_->Every(every, [this] {
      Renew();
      CheckPeers();
      Beat();
    });
    return {};
  }

  ~RedisDirectory() override { Close(); }

  bool Shared() const override { return true; }
  const std::string& Instance() const override { return instance_; }

  void SignIn(const std::string& pubkey, const std::string& token,
              std::function<void(base::Result<SignedIn>)> done) override {
    if (!client_->Up()) return done(base::Error::New("redis unreachable"));
    std::vector<std::string> args{pubkey, Where(instance_, token),
                                  std::to_string(opt_.ttl.count())};
    for (int i = 0; i < 8; ++i) args.push_back(RandomDeviceID());
    Run(*client_, kSignIn, std::move(args), [done = std::move(done)](redis::Reply r) {
      if (r.type != redis::Reply::kArray || r.elems.size() != 2) return done(ReplyError(r));
      done(SignedIn{r.elems[0].str, ParsePlace(r.elems[1].str)});
    });
  }

  void SignOut(const std::string& id, const std::string& token) override {
    Run(*client_, kSignOut, {id, Where(instance_, token)});
  }

  void Locate(const std::string& id, std::function<void(base::Result<Place>)> done) override {
    Run(*client_, kLocate, {id}, [done = std::move(done)](redis::Reply r) {
      if (r.type != redis::Reply::kString) return done(ReplyError(r));
      done(ParsePlace(r.str));
    });
  }

  bool Publish(const std::string& instance, std::string message, bool signal) override {
    std::lock_guard<std::mutex> lk(mu_);
    Out& o = out_[instance];
    o.dead.reset();
    const uint64_t n = message.size(), held = o.sent - o.taken;
    if (signal && held + n > opt_.window) return false;
    if (held + n > 2 * opt_.window) {
      // Even what must go does not fit: that instance takes nothing in. The number skipped
      // tells it that something is missing; here, what is under way with it ends.
      ++o.n;
      if (!o.broken) {
        o.broken = true;
        opt_.log->Warn("another instance takes in nothing; ending what is under way with it",
                       {{"instance", instance}, {"bytes", held}});
        client_->Post([this, instance] {
          if (opt_.hooks.onGap) opt_.hooks.onGap(instance);
        });
      }
      return false;
    }
    ++o.n;
    o.sent += n;
    o.marks.emplace_back(o.n, o.sent);
    // Posted under mu_, so the numbers reach Redis in order.
    client_->Command({"PUBLISH", "corvane:to:" + instance, Envelope('m', o.n) + message});
    return true;
  }

  bool Reachable() const override { return client_->Up(); }
  double LastRttMs() const override { return client_->LastRttMs(); }
  double MedianRttMs() const override { return client_->MedianRttMs(); }
  void ReleaseMemory() override {}

  void Close() override {
    std::call_once(closed_, [this] {
      if (!client_) return;
      // Going away cleanly: the other instances need not wait for the liveness key to
      // expire to know (requests for this instance's devices are answered "offline", its
      // sessions end). A second at most, then the devices' presence expires by itself.
      if (client_->Up()) {
        auto done = std::make_shared<std::promise<void>>();
        auto gone = done->get_future();
        client_->Command({"DEL", "corvane:alive:" + instance_},
                         [done](redis::Reply) { done->set_value(); });
        gone.wait_for(std::chrono::seconds(1));
      }
      client_->Stop();
    });
  }

 private:
  // On the client's thread.
  void Renew() {
    if (!client_->Up()) return;
    std::vector<Hooks::Held> held;
    if (opt_.hooks.held) held = opt_.hooks.held();
    const std::string ttl = std::to_string(opt_.ttl.count());
    size_t i = 0;
    do {
      std::vector<std::string> args{instance_, ttl};
      for (size_t n = 0; i < held.size() && n < 1000; ++i, ++n) {
        args.push_back(held[i].id);
        args.push_back(held[i].pubkey);
        args.push_back(Where(instance_, held[i].token));
      }
      Run(*client_, kRenew, std::move(args), [this](redis::Reply r) {
        if (r.type != redis::Reply::kArray || !opt_.hooks.onLost) return;
        for (size_t k = 0; k + 1 < r.elems.size(); k += 2)
          opt_.hooks.onLost(r.elems[k].str, ParsePlace(r.elems[k + 1].str).token);
      });
    } while (i < held.size());
  }

  void CheckPeers() {
    if (!client_->Up() || std::chrono::steady_clock::now() < graceUntil_) return;
    std::set<std::string> all;
    if (opt_.hooks.peers)
      for (auto& p : opt_.hooks.peers()) all.insert(std::move(p));
    for (auto& [from, _] : in_) all.insert(from);
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& [to, o] : out_)
        if (!o.dead) all.insert(to);
    }
    if (all.empty()) return;
    Run(*client_, kDead, std::vector<std::string>(all.begin(), all.end()), [this](redis::Reply r) {
      if (r.type != redis::Reply::kArray) return;
      for (auto& d : r.elems) {
        in_.erase(d.str);
        {
          std::lock_guard<std::mutex> lk(mu_);
          auto it = out_.find(d.str);
          if (it != out_.end() && !it->second.dead) {
            // What was on its way there is let go; the number skipped tells it so, should it
            // only have been stopped for a while.
            Out& o = it->second;
            ++o.n;
            o.taken = o.sent;
            o.marks.clear();
            o.broken = false;
            o.dead = std::chrono::steady_clock::now();
          }
        }
        if (opt_.hooks.onDead) opt_.hooks.onDead(d.str);
      }
    });
  }

  std::string Envelope(char kind, uint64_t n) const {
    std::string e;
    e.reserve(instance_.size() + 24);
    e += kind;
    e += ' ';
    e += instance_;
    e += ' ';
    e += std::to_string(n);
    e += '\n';
    return e;
  }

  // On the client's thread. Tells every instance this one has sent to how many messages
  // went there (the last of them may have been lost on the way), and every instance heard
  // from how many came here (a confirmation lost on the way must not hold its budget).
  void Beat() {
    if (!client_->Up()) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = out_.begin(); it != out_.end();) {
        if (it->second.dead && now - *it->second.dead > 10 * opt_.ttl) {
          it = out_.erase(it);
          continue;
        }
        client_->Command({"PUBLISH", "corvane:to:" + it->first, Envelope('h', it->second.n)});
        ++it;
      }
    }
    for (auto& [from, i] : in_) Confirm(from, i);
  }

  void Confirm(const std::string& from, In& i) {
    i.unconfirmed = 0;
    client_->Command({"PUBLISH", "corvane:to:" + from, Envelope('k', i.next - 1)});
  }

  // On the client's thread: what another instance published here.
  void Receive(std::string msg) {
    auto nl = msg.find('\n');
    std::string_view head(msg.data(), nl == std::string::npos ? msg.size() : nl);
    auto sp1 = head.find(' '), sp2 = head.rfind(' ');
    if (head.size() < 5 || head[1] != ' ' || sp2 == sp1) return;
    const char kind = head[0];
    std::string from(head.substr(sp1 + 1, sp2 - sp1 - 1));
    uint64_t n = 0;
    auto num = head.substr(sp2 + 1);
    if (std::from_chars(num.data(), num.data() + num.size(), n).ec != std::errc() || from.empty())
      return;
    if (kind == 'k') {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = out_.find(from);
      if (it == out_.end() || it->second.dead) return;
      Out& o = it->second;
      while (!o.marks.empty() && o.marks.front().first <= n) {
        o.taken = o.marks.front().second;
        o.marks.pop_front();
      }
      if (o.sent - o.taken <= opt_.window) o.broken = false;
      return;
    }
    // Redis passes on what it passes on in order, once. A number above the one expected
    // follows a loss; one below it, a sender that numbers afresh, having let go of this
    // instance (it took it for dead) and of what was under way with it.
    In& i = in_[from];
    if (kind == 'h') {
      if (n + 1 != i.next) Gap(from, i, n + 1);
      return;
    }
    if (kind != 'm' || nl == std::string::npos) return;
    if (n != i.next) Gap(from, i, n);
    i.next = n + 1;
    i.unconfirmed += msg.size();
    if (opt_.hooks.onMessage) opt_.hooks.onMessage(msg.substr(nl + 1));
    // Confirmed in steps, so that the sender's budget opens again while it sends.
    if (i.unconfirmed >= opt_.window / 8) Confirm(from, i);
  }

  void Gap(const std::string& from, In& i, uint64_t next) {
    opt_.log->Warn("messages from another instance were lost",
                   {{"instance", from}, {"expected", i.next}, {"got", next}});
    i.next = next;
    if (opt_.hooks.onGap) opt_.hooks.onGap(from);
  }

  SharedOptions opt_;
  const std::string instance_;
  std::mutex mu_;  // guards out_
  std::unordered_map<std::string, Out> out_;
  std::unordered_map<std::string, In> in_;
  std::unique_ptr<redis::Client> client_;
  std::chrono::steady_clock::time_point graceUntil_{};  // the client's thread only
  std::atomic<bool> started_{false};                    // client_ is set
  std::once_flag closed_;
};

}  // namespace

base::Result<std::unique_ptr<Directory>> SharedDirectory(SharedOptions opt) {
  auto d = std::make_unique<RedisDirectory>(std::move(opt));
  if (auto e = d->Start()) return e;
  return std::unique_ptr<Directory>(std::move(d));
}

base::Error ImportRegistry(const std::string& url, const std::string& dir, base::LoggerPtr log,
                           ImportCounts* counts) {
  log = base::OrDefault(log);
  auto u = redis::Url::Parse(url);
  if (!u) return u.error();
  // Opening would make an empty registry where there is none.
  if (::access(base::JoinPath(dir, "devices.db").c_str(), R_OK) != 0)
    return base::Error::New("no device registry at " + base::JoinPath(dir, "devices.db"));
  auto reg = Registry::Open(dir, log);
  if (!reg) return reg.error();
  std::vector<std::pair<std::string, std::string>> rows;
  if (auto e = (*reg)->ForEach(
          [&](const std::string& k, const std::string& id) { rows.emplace_back(k, id); }))
    return e;
  std::promise<void> up;
  auto upFuture = up.get_future();
  std::once_flag once;
  redis::Client::Options o;
  o.url = *u;
  o.log = log;
  o.onUp = [&] { std::call_once(once, [&] { up.set_value(); }); };
  // The client counts as up once its subscriber is too: give it a channel nobody uses.
  o.channels = {"corvane:import:" + base::randHex(8)};
  o.prelude = LoadScripts();
  auto client = redis::Client::Start(std::move(o));
  if (upFuture.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return base::Error::New("redis unreachable: " + url);
  ImportCounts n;
  std::mutex mu;
  std::string failure;
  std::promise<void> done;
  auto doneFuture = done.get_future();
  size_t left = rows.size();
  if (left == 0) done.set_value();
  for (auto& [k, id] : rows) {
    Run(*client, kImport, {k, id}, [&, k = k, id = id](redis::Reply r) {
      std::lock_guard<std::mutex> lk(mu);
      if (r.type != redis::Reply::kInteger) {
        if (failure.empty()) failure = ReplyError(r).Message();
      } else if (r.integer == 0) {
        ++n.imported;
      } else if (r.integer == 1) {
        ++n.present;
      } else {
        ++n.conflicts;
        log->Warn("device ID not imported: Redis has another partner", {{"id", id}, {"key", k}});
      }
      if (--left == 0) done.set_value();
    });
  }
  doneFuture.wait();
  client->Stop();
  if (counts) *counts = n;
  if (!failure.empty()) return base::Error::New("import stopped: " + failure);
  if (n.conflicts)
    return base::Error::New(std::to_string(n.conflicts) + " device IDs conflict with Redis");
  return {};
}

}  // namespace server

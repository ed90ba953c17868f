// The shared directory: device IDs, presence and liveness in Redis, a channel per instance.
//
// Keys: corvane:key:<public key> -> ID and corvane:id:<ID> -> public key, never expiring
// (an ID is taken with SET NX on the second, so no ID goes to two keys);
// corvane:dev:<ID> -> "<instance> <token>", expiring unless its instance renews it;
// corvane:alive:<instance>, the same. Each instance subscribes to corvane:to:<instance>.
// Everything that must be atomic is one Lua script.
#include <unistd.h>

#include <openssl/sha.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <set>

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
 public:
  explicit RedisDirectory(SharedOptions opt) : opt_(std::move(opt)), instance_(base::randHex(8)) {}

  base::Error Start() {
    auto url = redis::Url::Parse(opt_.url);
    if (!url) return url.error();
    redis::Client::Options o;
    o.url = *url;
    o.channels = {"corvane:to:" + instance_};
    o.prelude = LoadScripts();
    o.log = opt_.log;
    o.onMessage = [this](const std::string&, std::string msg) {
      if (opt_.hooks.onMessage) opt_.hooks.onMessage(std::move(msg));
    };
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

  void Publish(const std::string& instance, std::string message) override {
    client_->Command({"PUBLISH", "corvane:to:" + instance, std::move(message)});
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
    if (!client_->Up() || std::chrono::steady_clock::now() < graceUntil_ || !opt_.hooks.peers)
      return;
    auto peers = opt_.hooks.peers();
    if (peers.empty()) return;
    Run(*client_, kDead, std::move(peers), [this](redis::Reply r) {
      if (r.type != redis::Reply::kArray || !opt_.hooks.onDead) return;
      for (auto& d : r.elems) opt_.hooks.onDead(d.str);
    });
  }

  SharedOptions opt_;
  const std::string instance_;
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

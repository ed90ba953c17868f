// What the parts of the signaling server's core share (core.cc, core_signin.cc,
// core_session.cc, core_limits.cc): the state of a connection, of a session, the limiters,
// and the core's one object. Private to those files and their tests.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/sync.h"
#include "server/core.h"
#include "server/directory.h"
#include "server/metrics.h"

namespace server {

using Clock = base::Clock;

// The platform the web viewer signs in with: such a device only views others and never
// receives requests.
inline constexpr char kViewerOnlyPlatform[] = "web";

// A token bucket: `burst` tokens at most, refilled at `rate` per second.
struct Bucket {
  double tokens = -1;  // negative: not used yet (full)
  Clock::time_point at;

  bool Take(double n, double burst, double rate, Clock::time_point now) {
    if (tokens < 0) {
      tokens = burst;
    } else {
      tokens = std::min(burst, tokens + std::chrono::duration<double>(now - at).count() * rate);
    }
    at = now;
    if (tokens < n) return false;
    tokens -= n;
    return true;
  }
  bool Full(double burst, double rate, Clock::time_point now) const {
    return tokens < 0 || tokens + std::chrono::duration<double>(now - at).count() * rate >= burst;
  }
};

// Moves a table's entries into memory allocated by the calling thread (their keys are
// copied, their values moved). Made on a serving thread while a crowd signed in, entries
// that outlive the crowd would lie among its freed memory and keep a page each from going
// back to the system; Shrink runs on a thread of the event loop's new generation (net.h).
template <class Map>
void Relocate(Map& m) {
  Map fresh;
  fresh.reserve(m.size());
  for (auto& kv : m) fresh.emplace(kv.first, std::move(kv.second));
  m.swap(fresh);
}

// Token buckets by key (a public key, an address), kept across connections so that
// reconnecting does not refill them. Full buckets are forgotten when the table grows.
class Limiter {
 public:
  Limiter(double burst, std::chrono::milliseconds refill)
      : burst_(burst), rate_(refill.count() > 0 ? 1000.0 / refill.count() : 1e12) {}

  bool Take(const std::string& key) {
    auto now = Clock::now();
    std::lock_guard<std::mutex> lk(mu_);
    if (m_.size() >= kSweepAt && !m_.count(key)) {
      std::erase_if(m_, [&](auto& kv) { return kv.second.Full(burst_, rate_, now); });
      // Every bucket in use: a flood of new keys waits until some refill.
      if (m_.size() >= kSweepAt) return false;
    }
    return m_[key].Take(1, burst_, rate_, now);
  }

  // Forgets the buckets that are full again (nothing to remember about them) and, when the
  // table has shrunk, its spare buckets too: a crowd of addresses that came and went leaves
  // nothing behind. relocate: see Relocate.
  void Prune(bool relocate) {
    auto now = Clock::now();
    std::lock_guard<std::mutex> lk(mu_);
    std::erase_if(m_, [&](auto& kv) { return kv.second.Full(burst_, rate_, now); });
    if (relocate)
      Relocate(m_);
    else if (m_.bucket_count() > 4 * m_.size() + 64)
      m_.rehash(0);
  }

 private:
  static constexpr size_t kSweepAt = 1 << 18;
  const double burst_, rate_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> m_;
};

struct Conn {
  net::LinkPtr link;
  std::string ip;
  std::string ipKey;  // what per-address limits count

  // Moves on the link's strand, except that the directory's answer to a sign-in (kClaim,
  // which ignores what the device sends meanwhile) may come on the directory's thread, and
  // that kGone is set under the server's mutex when the link has closed.
  enum class Stage { kHello, kAuth, kClaim, kOnline, kGone };
  std::atomic<Stage> stage{Stage::kHello};
  std::string nonce;
  Bucket msgs, bytes;

  // Set at sign-in; read-only once online.
  Clock::time_point since;  // signed in at
  std::string id;
  std::string pubkey;
  std::string platform;
  std::string appVersion;

  // Shared mode: this connection's name among those of its instance, and for a stand-in (a
  // device held by another instance) that instance; empty for a device held here.
  std::string token;
  std::string home;

  // Guarded by the server's mutex.
  std::map<std::string, Conn*> sessions;  // open and pending, with the other side
  std::string lastOffer;                  // version of the last update offer sent
  // Shared mode, a device held here: what it has with devices held elsewhere, whose
  // instance keeps those sessions (the target's instance does). Instances reached, its
  // sessions there (ID -> instance) and its requests not answered yet (request ID ->
  // instance).
  std::set<std::string> reached;
  std::map<std::string, std::string> remoteSessions;
  std::map<std::string, std::string> remoteRequests;
};
using ConnPtr = std::shared_ptr<Conn>;

struct Pending {
  std::string reqID;
  ConnPtr caller;
  ConnPtr target;
  net::TimerPtr timer;
};

struct Active {
  ConnPtr a;
  ConnPtr b;
  bool signaled = false;
  net::TimerPtr timer;  // until the first signal
};

// Open sessions, split by session ID so that relaying a signal takes only the lock of its
// own shard, never the server's.
struct Shard {
  std::mutex mu;
  std::unordered_map<std::string, Active> active;
  // Sessions of a device held here kept by another instance: what the device sends for
  // them goes to that instance as it is.
  struct Remote {
    ConnPtr local;
    std::string instance;
  };
  std::unordered_map<std::string, Remote> remote;
};

inline proto::Message Msg(std::string type) {
  proto::Message m;
  m.Type = std::move(type);
  return m;
}

struct Core::Impl : std::enable_shared_from_this<Core::Impl> {
  Impl(Config c, net::Timers* t) : cfg(std::move(c)), timers(t) {}

  Config cfg;
  net::Timers* timers;
  base::LoggerPtr log;
  std::shared_ptr<Metrics> metrics;

  // Sessions being set up and taken down, and who is online. Relaying takes only a shard.
  std::mutex mu;  // guards what follows, and Conn::sessions and Conn::lastOffer
  bool closing = false;
  std::unordered_map<std::string, ConnPtr> online;   // by device ID
  std::unordered_map<std::string, Pending> pending;  // by session ID
  std::array<Shard, 64> shards;

  Limiter connectByKey{cfg.connectBurst, cfg.connectRefill};
  Limiter connectByIP{cfg.connectBurstPerIP, cfg.connectRefillPerIP};
  // What the keys of an address that signed in only lately share: one key's allowance.
  Limiter connectNewByIP{cfg.connectBurst, cfg.connectRefill};
  Limiter signInByIP{cfg.signInBurstPerIP, cfg.signInRefillPerIP};

  std::unique_ptr<Directory> dir;
  // Shared mode: the devices signed in here by connection token, and the stand-ins for
  // devices held elsewhere by "<instance> <token>".
  std::unordered_map<std::string, ConnPtr> byToken;
  std::unordered_map<std::string, ConnPtr> standIns;

  std::mutex offerMu;  // update offers
  std::optional<proto::Update> offerAll;
  std::map<std::string, proto::Update> offerBy;
  std::string manifestStamp;

  net::TimerPtr sweeper;

  static void Stop(net::TimerPtr& t) {
    if (t) t->Stop();
    t.reset();
  }

  Shard& ShardOf(const std::string& sid) {
    return shards[std::hash<std::string>{}(sid) % shards.size()];
  }

  // ---- update offers, ICE servers, HTTP (core.cc)
  void LoadManifest(bool force);
  std::optional<proto::Update> OfferFor(const Conn& c);
  std::vector<proto::ICEServer> ICEFor(const Conn& c);
  net::HttpReply Http(const std::string& method, const std::string& path);

  // ---- sending

  // Queues a message without waiting; the link drops a connection that cannot keep up.
  void Send(const ConnPtr& c, const proto::Message& m) {
    auto text = proto::Encode(m);
    if (text) c->link->Send(std::move(*text));
  }

  // ---- sign-in (core_signin.cc)
  std::shared_ptr<net::Handler> Open(const net::LinkPtr& link);
  void OnMessage(const ConnPtr& c, std::string text);
  void Refuse(const ConnPtr& c, const std::string& code, const std::string& reason);
  // Ends a connection, telling it why first when there is a code.
  void Fail(const ConnPtr& c, const std::string& code = "", const std::string& reason = "");
  void OnHello(const ConnPtr& c, const std::string& text);
  void OnAuth(const ConnPtr& c, const std::string& text);
  void SignedIn(const ConnPtr& c, base::Result<Directory::SignedIn> r);
  // A device signed in here has been replaced by a sign-in elsewhere.
  void Replaced(const std::string& token);

  // ---- sessions (core_session.cc). "Under mu": the caller holds mu.
  void OnOnline(const ConnPtr& c, const std::string& text);
  // What a device signed in sends, once its limits are checked (a stand-in's were, by the
  // instance that holds it).
  void Dispatch(const ConnPtr& c, const proto::Message& m, const std::string& text);
  void Relay(const ConnPtr& c, const std::string& sid, const std::string& text);
  std::optional<Active> TakeActive(const std::string& sid, const Conn* member);  // under mu
  void EndActive(const std::string& sid, Active& s, const ConnPtr& notify, const std::string& code,
                 const std::string& reason);  // under mu
  void Reject(const ConnPtr& c, const std::string& reqID, const std::string& code,
              const std::string& reason);
  void OnConnect(const ConnPtr& c, const proto::Message& m);  // under mu
  // Takes one connect request out of what the device, and its address, may send.
  bool MayConnect(const Conn& c);
  void Expire(const std::string& sid);
  void ExpireIdle(const std::string& sid);
  void OnRespond(const ConnPtr& c, const proto::Message& m);  // under mu
  // The device has gone: its sessions and requests end for the other side. With a code,
  // it is a stand-in let go because messages were lost: both sides are told, with it.
  void Unregister(const ConnPtr& c, const std::string& code = "", const std::string& reason = "");

  // ---- shared mode (core_shared.cc)
  Directory::Hooks Hooks();
  void OnShared(std::string message);
  // Under mu. Asks the directory where a device not held here is, and passes the request
  // to its instance.
  void ConnectRemote(const ConnPtr& c, const proto::Message& m, const std::string& target);
  // What a device held here sends about a session another instance keeps (any lock). A
  // signal may be refused (false): what goes to that instance is over its budget.
  bool Forward(const Conn& c, const std::string& instance, const std::string& text,
               bool signal = false);
  // Under no lock. A message from instance `from` for the device of `token`.
  void Deliver(const std::string& from, const std::string& token, std::string text);
  ConnPtr StandIn(const std::string& home, const std::string& token, const std::string& id,
                  const std::string& ipKey, const std::string& pubkey);
  // Removes the stand-ins of the devices `instance` holds and returns them. With mu held.
  std::vector<ConnPtr> TakeStandInsLocked(const std::string& instance);
  void OnDead(const std::string& instance);
  // Messages between this instance and `instance` were lost: everything under way with it
  // ends, both sides told why.
  void OnGap(const std::string& instance);
  // A signal found no room on its way to another instance: its session ends, both sides
  // told why. For a session another instance keeps (of the device c held here), and for one
  // kept here.
  void EndRemote(const ConnPtr& c, const std::string& sid, const std::string& instance);
  void EndHere(const std::string& sid);
  // Under mu. Forgets a session of a device held here kept by another instance.
  void DropRemote(Conn& c, const std::string& sid);

  // ---- sweeping, counts, closing (core_limits.cc)
  static constexpr std::chrono::seconds kSweepEvery{30};
  void ArmSweep();
  void Sweep(bool relocate = false);
  Core::Counts Count();
  void Close();
  void Clear();
};

}  // namespace server

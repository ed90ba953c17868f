// Where devices are: the device IDs of keys, which server instance holds each signed-in
// device, and the way to reach another instance. The core asks it and does not care whether
// a peer is held here or elsewhere: a device held elsewhere is a stand-in connection whose
// messages go out through Publish (core_shared.cc).
//
// Two implementations: the local one (one instance, the SQLite registry, nobody else to
// reach) and the shared one (Redis, shared.cc), where presence is a key per device that
// its instance renews, each instance has a liveness key and a channel of its own.
//
// Threads: the local directory calls back at once, on the caller's thread. The shared one
// calls back, and runs every hook, on its Redis client's thread (redis.h), one at a time
// and in the order Redis answered; so messages from one instance arrive in the order they
// were published. Callbacks must not block.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"

namespace server {

class Registry;

// A signed-in connection: the instance that holds it and its token there.
struct Place {
  std::string instance;
  std::string token;
  bool empty() const { return instance.empty(); }
};

class Directory {
 public:
  // What a shared directory asks of the core and tells it.
  struct Hooks {
    // A message another instance published to this one.
    std::function<void(std::string message)> onMessage;
    // The devices signed in here: ID, public key, connection token.
    struct Held {
      std::string id, pubkey, token;
    };
    std::function<std::vector<Held>()> held;
    // A device signed in here whose presence another instance has taken over.
    std::function<void(const std::string& id, const std::string& token)> onLost;
    // The other instances the core has sessions or requests with, and the one of them
    // whose liveness key has expired.
    std::function<std::vector<std::string>()> peers;
    std::function<void(const std::string& instance)> onDead;
    // Messages from that instance, or to it, have been lost (Redis dropped a subscriber, a
    // command connection, or what this instance must send there has passed every bound):
    // whatever is under way with it may have lost a message.
    std::function<void(const std::string& instance)> onGap;
  };

  struct SignedIn {
    std::string id;
    Place previous;  // where the key was signed in until now (empty: nowhere)
  };

  virtual ~Directory() = default;
  virtual bool Shared() const = 0;
  // This instance's name (empty for the local directory).
  virtual const std::string& Instance() const = 0;
  // The ID of a key (assigned on first sight), and this connection recorded as where it is.
  virtual void SignIn(const std::string& pubkey, const std::string& token,
                      std::function<void(base::Result<SignedIn>)> done) = 0;
  // Forgets where a device is, unless another connection has taken its place.
  virtual void SignOut(const std::string& id, const std::string& token) = 0;
  // Where a device is signed in, on a live instance; empty when nowhere.
  virtual void Locate(const std::string& id, std::function<void(base::Result<Place>)> done) = 0;
  // Sends a message to another instance, after those sent there before. What this instance
  // has sent there and not yet heard taken in is bounded: a signal (`signal`) that does not
  // fit the budget is refused (false), and everything else is refused once it passes twice
  // the budget, which counts as a gap (Hooks::onGap, soon after, on the directory's thread).
  virtual bool Publish(const std::string& instance, std::string message, bool signal = false) = 0;
  // Whether what the directory needs (Redis) answers; always for the local one.
  virtual bool Reachable() const = 0;
  // Round trip to Redis of the last probe and the median of the recent ones (ms); negative
  // when there is none.
  virtual double LastRttMs() const = 0;
  virtual double MedianRttMs() const = 0;
  virtual void ReleaseMemory() = 0;
  // Tells the other instances that this one is going (the shared one deletes its liveness
  // key, waiting a second at most) and stops calling back. Not from one of its callbacks.
  virtual void Close() = 0;
};

std::unique_ptr<Directory> LocalDirectory(std::unique_ptr<Registry> registry);

struct SharedOptions {
  std::string url;                       // redis://[user:pass@]host:port[/db]
  std::chrono::milliseconds ttl{10000};  // presence and liveness; renewed at a third of it
  // Bytes sent to one other instance and not yet confirmed taken in (see Publish).
  size_t window = 4u << 20;
  Directory::Hooks hooks;
  base::LoggerPtr log;
};
base::Result<std::unique_ptr<Directory>> SharedDirectory(SharedOptions opt);

// Copies the device IDs of the registry in dir into Redis, once, before the instances go
// shared: a key or an ID that Redis already has with another partner is left out and
// counted as a conflict (an error then, after the others have been copied).
struct ImportCounts {
  size_t imported = 0, present = 0, conflicts = 0;
};
base::Error ImportRegistry(const std::string& url, const std::string& dir, base::LoggerPtr log,
                           ImportCounts* counts);

}  // namespace server

// Per-address token buckets for the LAN listener: each source address may spend a burst of
// tokens, regained one per refill interval. The table is bounded: buckets that have filled up
// again are forgotten (they are the same as no bucket), and when the table is full the bucket
// touched longest ago goes, never the whole table. Not thread-safe: its owner locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string_view>
#include <unordered_map>

#include "base/sync.h"

namespace direct {

class RateLimiter {
 public:
  // An address, IPv4 ones as IPv4-mapped IPv6.
  using Key = std::array<uint8_t, 16>;

  RateLimiter(double burst, base::Clock::duration refill, size_t maxKeys);

  // Whether the address (text, IPv4 or IPv6, a zone ignored) may go ahead now; spends a
  // token when it may. Text that is no address is refused.
  bool Allow(std::string_view ip, base::Clock::time_point now);
  // Addresses tracked now.
  size_t Size() const { return order_.size(); }

  static bool ParseKey(std::string_view ip, Key& out);

 private:
  struct Entry {
    Key key;
    double tokens;
    base::Clock::time_point last;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  using List = std::list<Entry>;

  double burst_;
  base::Clock::duration refill_;
  size_t maxKeys_;
  List order_;  // most recently touched first
  std::unordered_map<Key, List::iterator, KeyHash> index_;
};

}  // namespace direct

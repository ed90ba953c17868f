#include "direct/limiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace direct {

RateLimiter::RateLimiter(double burst, base::Clock::duration refill, size_t maxKeys)
    : burst_(burst), refill_(refill), maxKeys_(std::max<size_t>(maxKeys, 1)) {
  index_.reserve(std::min<size_t>(maxKeys_, 1024));
}

size_t RateLimiter::KeyHash::operator()(const Key& k) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  return std::hash<uint64_t>()(a * 0x9e3779b97f4a7c15ull ^ b);
}

bool RateLimiter::ParseKey(std::string_view ip, Key& out) {
  std::string text(ip.substr(0, ip.find('%')));
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    out.fill(0);
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
  std::memcpy(out.data(), &a6, 16);
  return true;
}

bool RateLimiter::Allow(std::string_view ip, base::Clock::time_point now) {
  Key key;
  if (!ParseKey(ip, key)) return false;
  // A bucket left alone this long is full again: it tells no more than no bucket at all.
  const auto refilled = std::chrono::duration_cast<base::Clock::duration>(refill_ * burst_);
  auto it = index_.find(key);
  if (it == index_.end()) {
    while (!order_.empty() && (order_.size() >= maxKeys_ || now - order_.back().last >= refilled)) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
    order_.push_front(Entry{key, burst_, now});
    it = index_.emplace(key, order_.begin()).first;
  } else {
    order_.splice(order_.begin(), order_, it->second);
  }
  Entry& e = *it->second;
  if (now > e.last) {
    e.tokens = std::min(burst_, e.tokens + std::chrono::duration<double>(now - e.last) /
                                               std::chrono::duration<double>(refill_));
    e.last = now;
  }
  if (e.tokens < 1) return false;
  e.tokens -= 1;
  return true;
}

}  // namespace direct

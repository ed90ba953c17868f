// What corvane-signal counts for its operator, and its rendering in the Prometheus text
// exposition format (version 0.0.4), served on a listen address of its own (Config::metrics).
//
// The counters are bumped on the serving threads next to the work they count: a relaxed
// atomic add each, into a slot of the counting thread's own, so that threads relaying signals
// side by side do not pass one cache line back and forth; the page sums the slots. What is a
// state rather than an event (devices online, open sessions, connections) is read when the
// page is asked for, through a function registered with AddGauge.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace server {

class Counter {
 public:
  void Add(uint64_t n = 1) { slots_[Slot()].v.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const {
    uint64_t sum = 0;
    for (auto& s : slots_) sum += s.v.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  // Threads take slots in the order they first count; more threads than slots share them.
  static constexpr size_t kSlots = 16;
  static size_t Slot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return mine;
  }
  struct alignas(64) Cell {
    std::atomic<uint64_t> v{0};
  };
  std::array<Cell, kSlots> slots_;
};

// A counter by reason code, for events far rarer than signals (each ends a request or a
// connection): one atomic per code. The codes the server sends have counters of their own,
// found without a lock, and those a counter is for are on the page from the start (at zero): a
// series that only appears with its first event hides that first event from a rate. A code
// not in the list is still counted, under a mutex, so that a new refusal is never missing.
class ReasonCounter {
 public:
  // Every code the server sends in an "error" or "rejected" message.
  static constexpr std::array<std::string_view, 10> kCodes = {
      "auth_failed",  "bad_request", "busy",    "denied",      "offline",
      "rate_limited", "replaced",    "timeout", "unavailable", "version_mismatch"};

  // shown: the codes on the page while still at zero.
  explicit ReasonCounter(std::vector<std::string_view> shown) : shown_(std::move(shown)) {}

  void Add(std::string_view code);
  // Every code shown or counted, by name.
  std::vector<std::pair<std::string, uint64_t>> Values() const;

 private:
  const std::vector<std::string_view> shown_;
  std::array<std::atomic<uint64_t>, kCodes.size()> known_{};
  mutable std::mutex mu_;  // guards other_
  std::map<std::string, uint64_t, std::less<>> other_;
};

class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The sign-ins that ended with the device online, and those that ended without (a bad
  // signature, a wrong protocol version, too many from one address, ...).
  Counter signInsOk, signInsRefused;
  Counter connects;               // connect requests received
  Counter relayed, relayedBytes;  // signals passed on, and their bytes as sent
  // Why connections were refused or ended ("error" messages), and why connect requests were
  // turned down ("rejected" messages).
  ReasonCounter refusals{{"auth_failed", "bad_request", "rate_limited", "replaced", "unavailable",
                          "version_mismatch"}};
  ReasonCounter rejections{{"bad_request", "busy", "denied", "offline", "rate_limited", "timeout"}};

  // Shared mode: sessions ended because their signals found no room on the way to another
  // instance ("overloaded") or because messages between instances were lost
  // ("interrupted"), and the losses seen. On the page only in shared mode (server.cc).
  Counter endedOverloaded, endedInterrupted, gaps;

  void Relay(size_t bytes) {
    relayed.Add();
    relayedBytes.Add(bytes);
  }

  using Labels = std::vector<std::pair<std::string, std::string>>;
  using Read = std::function<double()>;
  // A series whose value `read` gives each time the page is rendered, on the thread that
  // renders it, with no lock of this object held: it may take locks of its own but must not
  // block long, and must stay callable for as long as the page can be asked for. Series of
  // one name share their help text and type. Fails for a name taken with the other type, an
  // invalid name or label name, or the same labels twice.
  base::Error AddGauge(const std::string& name, const std::string& help, Read read,
                       Labels labels = {});
  base::Error AddCounter(const std::string& name, const std::string& help, Read read,
                         Labels labels = {});

  // The page: the metrics in the order their names were first added.
  std::string Render() const;

 private:
  using Sample = std::pair<Labels, double>;
  using Collect = std::function<void(std::vector<Sample>&)>;
  struct Family {
    std::string name, help;
    bool counter = false;
    std::vector<Labels> labels;  // of the series added, to refuse a second of the same
    std::vector<Collect> parts;
  };
  base::Error Add(const std::string& name, const std::string& help, bool counter, Labels labels,
                  Collect collect);
  base::Error AddRead(const std::string& name, const std::string& help, bool counter, Read read,
                      Labels labels);
  void AddReasons(const std::string& name, const std::string& help, const ReasonCounter& c);

  mutable std::mutex mu_;  // guards families_
  std::vector<Family> families_;
};

// Prometheus text format pieces, for the page and its tests.
namespace prom {
// A label value between double quotes: backslash, double quote and line feed escaped.
std::string EscapeLabel(std::string_view v);
// A help text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view v);
// A sample value: integers without a fraction, others in the shortest form that reads back
// the same, "NaN", "+Inf", "-Inf".
std::string Value(double v);
bool ValidName(std::string_view name);       // [a-zA-Z_:][a-zA-Z0-9_:]*
bool ValidLabelName(std::string_view name);  // [a-zA-Z_][a-zA-Z0-9_]*, not starting "__"
}  // namespace prom

// This process's resident memory in bytes and its open file descriptors; -1 when unknown.
double ResidentBytes();
double OpenFds();

}  // namespace server

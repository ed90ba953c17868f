#include "input/watch_wayland.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "media/wayland/mutter_session.h"

namespace input {
namespace {

// How often the idle time is read.
constexpr auto kPoll = std::chrono::milliseconds(50);
// Input up to this long after one of our injections is taken for that injection: the event
// travels over D-Bus and through the compositor's input thread before it resets the idle
// time. A local event in that window goes unseen; the next one is caught.
constexpr int64_t kOwnMarginMs = 400;
// Idle times this close to the last seen input are the same event read again.
constexpr int64_t kSameEventMs = 30;

std::atomic<uint64_t> g_count{0};
std::atomic<int64_t> g_lastInjectionMs{-1000000};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PollLoop(std::unique_ptr<media::MutterIdle> idle) {
  int64_t lastInput = -1;
  for (;;) {
    std::this_thread::sleep_for(kPoll);
    uint64_t ms = 0;
    if (!idle->IdleMs(&ms)) continue;
    const int64_t input = NowMs() - int64_t(ms);
    if (lastInput >= 0 && input <= lastInput + kSameEventMs) continue;
    const bool first = lastInput < 0;
    lastInput = input;
    if (first) continue;  // input from before the watch started
    if (input <= g_lastInjectionMs.load(std::memory_order_relaxed) + kOwnMarginMs) continue;
    g_count.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

bool StartWaylandLocalHook() {
  static std::atomic<bool> running{false};
  if (running.load()) return true;
  std::string err;
  auto idle = media::MutterIdle::Open(&err);
  if (!idle) return false;
  running = true;
  std::thread(PollLoop, std::move(idle)).detach();  // runs for the life of the process
  return true;
}

uint64_t WaylandLocalCount() {
  return g_count.load(std::memory_order_relaxed);
}

void NoteWaylandInjection() {
  g_lastInjectionMs.store(NowMs(), std::memory_order_relaxed);
}

}  // namespace input

/*
 * Producer callbacks append copies to process-wide lists under one mutex and signal a condition
 * variable, which DecodeUntil waits on once it has drained the frames.
 */
#include "wayland/frame_sink.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace {
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<std::vector<uint8_t>> g_frames;
std::vector<std::string> g_errors;
}  // namespace

extern "C" void crOnFrame(uintptr_t, const void* data, int32_t length, int32_t, int64_t) {
  auto* p = static_cast<const uint8_t*>(data);
  std::lock_guard<std::mutex> lk(g_mu);
  g_frames.emplace_back(p, p + length);
  g_cv.notify_all();
}

extern "C" void crOnError(uintptr_t, const char* message) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_errors.push_back(message ? message : "");
  g_cv.notify_all();
}

namespace wayland_test {

// A caller's `next` index is not reset: left at 5, DecodeUntil would skip new frames 0 to 4.
void ClearFrames() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_frames.clear();
  g_errors.clear();
}

size_t FrameCount() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_frames.size();
}

size_t FrameBytes(size_t i) {
  std::lock_guard<std::mutex> lk(g_mu);
  return i < g_frames.size() ? g_frames[i].size() : 0;
}

std::vector<std::string> CaptureErrors() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_errors;
}

bool DecodeUntil(media_test::Decoder& dec, size_t& next,
                 const std::function<bool(const media_test::Picture&)>& done,
                 std::chrono::milliseconds limit, media_test::Picture* last) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lk(g_mu);
  for (;;) {
    while (next < g_frames.size()) {
      // Copied because an append during the unlocked decode may reallocate g_frames; `next` moves
      // first, so a failed frame is not retried.
      std::vector<uint8_t> au = g_frames[next++];
      // Unlocked so callbacks can append meanwhile and `done` may call FrameCount without
      // deadlocking.
      lk.unlock();
      media_test::Picture pic;
      bool ok = dec.Decode(au, &pic);
      if (ok && last) *last = pic;
      if (ok && done(pic)) return true;
      lk.lock();
    }
    // A timeout with frames still queued (next 3, size 4) loops again, so a backlog can run past
    // the limit.
    if (g_cv.wait_until(lk, deadline) == std::cv_status::timeout && next >= g_frames.size())
      return false;
  }
}

}  // namespace wayland_test

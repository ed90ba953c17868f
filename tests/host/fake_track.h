// A video track for host tests: it takes every packet (and counts them) and never asks for
// a key frame.
#pragma once

#include <atomic>
#include <span>
#include <string>

#include "rtc/rtc.h"

namespace host::testing {

struct FakeTrack : rtc::VideoTrack {
  std::string ID() const override { return "screen"; }
  std::string StreamID() const override { return "Corvane"; }
  base::Error WriteRTP(std::span<const uint8_t>) override {
    ++packets;
    return {};
  }
  uint8_t PlayoutDelayID() const override { return 0; }
  uint8_t TransportCCID() const override { return 0; }
  uint8_t PayloadType() const override { return 102; }
  uint32_t SSRC() const override { return 1; }
  base::Error ReadKeyframeRequest(const base::Context& ctx) override {
    ctx.WaitDone();
    return ctx.Err();
  }
  std::atomic<int> packets{0};
};

}  // namespace host::testing

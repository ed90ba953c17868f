// Send-side bandwidth estimation from transport-wide congestion-control feedback, in the
// manner of Google Congestion Control: a delay-based controller (inter-group delay variation,
// trendline filter, adaptive over-use threshold, AIMD rate control bounded by the acknowledged
// throughput) and a loss-based controller; the target is the smaller of the two, kept within
// the configured bounds. Packets the pacer sent back to back (probes: padding at a rate above
// the estimate, or large frames) also say how much the path carried at once, which lets the
// estimate climb back in seconds after a drop instead of a few percent per second. The
// estimator only measures and decides: the pacer sends the probes it asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace rtc {

// What the receiver reported about one sent packet.
struct PacketFeedback {
  uint16_t seq = 0;             // transport-wide sequence number
  int64_t send_time_ns = 0;     // when we sent it (sender clock)
  int64_t arrival_time_ns = 0;  // when it arrived (receiver clock; only differences matter)
  uint32_t size = 0;            // bytes on the wire (RTP packet)
  bool lost = false;            // reported as not received; arrival_time_ns is then unused
};

struct EstimatorOptions {
  int64_t initial_bitrate = 2500000;  // bits per second
  int64_t min_bitrate = 250000;
  int64_t max_bitrate = 10000000;
};

// Whether the delay signal says the path is over-used (queues growing), under-used (queues
// draining) or neither.
enum class BandwidthUsage { kNormal, kUnderusing, kOverusing };
std::string_view ToString(BandwidthUsage u);

// Send at `bitrate` in all (padding filling what the media leaves) for `duration`.
struct ProbeRequest {
  int64_t bitrate = 0;
  std::chrono::milliseconds duration{0};
};

class BandwidthEstimator {
 public:
  explicit BandwidthEstimator(EstimatorOptions opts = {});
  ~BandwidthEstimator();
  BandwidthEstimator(const BandwidthEstimator&) = delete;
  BandwidthEstimator& operator=(const BandwidthEstimator&) = delete;

  // One feedback report (packets in any order). `now_ns` is the sender's monotonic clock.
  void OnFeedback(std::span<const PacketFeedback> packets, int64_t now_ns);

  // The current target in bits per second. Thread-safe.
  int64_t TargetBitrate() const;

  // The most the sender can use now (its encoder's cap), 0 = unknown. No probe is sent once
  // the estimate covers it: padding for a rate the sender could never fill only risks loss.
  // Thread-safe.
  void SetDemand(int64_t bps);

  // A probe to send now, if one is due (at most one per call; the next only after the
  // feedback on it could arrive). `now_ns` is on the clock of OnFeedback.
  std::optional<ProbeRequest> NextProbe(int64_t now_ns);

  // The path's round trip as the feedback shows it, in nanoseconds: the least time over the
  // last 300 ms from sending a packet to receiving the report that says it arrived (0 before
  // the first report). It includes the receiver's wait before it reports and the queue on
  // the way, which is what a retransmission meets too. Thread-safe.
  int64_t RoundTrip() const;

  struct Stats {
    uint64_t reports = 0;       // feedback reports seen
    uint64_t packets = 0;       // packets reported as received
    uint64_t lost = 0;          // packets reported as lost
    int64_t delay_based = 0;    // delay controller's estimate (bit/s)
    int64_t loss_based = 0;     // loss controller's estimate (bit/s)
    int64_t acked_bitrate = 0;  // measured receive throughput, 0 while unknown
    int64_t probe_result = 0;   // what the last back-to-back cluster got through, 0 = none yet
    uint64_t probes = 0;        // probes asked for
    BandwidthUsage usage = BandwidthUsage::kNormal;
    // The path's queue is held by another flow (it stayed though we went under our share):
    // the rate follows loss instead of delay until the queue drains.
    bool shared = false;
  };
  Stats GetStats() const;

  // The path's capacity as last measured (what left a standing queue, or what a cluster
  // sent faster than the path could carry got through), 0 while not known or after the path
  // was found to have grown.
  int64_t Capacity() const;

 private:
  struct Impl;
  mutable std::mutex mu_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rtc

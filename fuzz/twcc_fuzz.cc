// Congestion feedback as the estimator reads it. The receiver decides which sequence
// numbers it reports, when it says each arrived and which it calls lost; the send times and
// sizes are ours (the session remembers what it sent). Each report is one byte of packet
// count followed by 7 bytes per packet: sequence number, arrival time in microseconds
// relative to the report (signed 32 bits), lost flag. Whatever is reported, the target stays
// inside the configured bounds and probes ask for a sane rate.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtc/estimator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtc::EstimatorOptions opts;
  rtc::BandwidthEstimator bwe(opts);
  const int64_t kMs = 1000000;
  int64_t now = 1000 * kMs;
  uint16_t next_seq = 0;
  std::vector<rtc::PacketFeedback> report;
  size_t at = 0;
  while (at < size) {
    size_t n = data[at++] % 65;
    report.clear();
    // 40 packets of 1200 bytes sent since the last report, one every 2.5 ms.
    next_seq += 40;
    for (size_t i = 0; i < n && at + 7 <= size; ++i, at += 7) {
      rtc::PacketFeedback f;
      f.seq = uint16_t(data[at] | data[at + 1] << 8);
      int32_t arrival;
      std::memcpy(&arrival, data + at + 2, 4);
      f.lost = data[at + 6] & 1;
      // When we sent it: a packet "ahead" of what we sent counts as sent long ago.
      uint16_t back = uint16_t(next_seq - f.seq);
      f.send_time_ns = now - int64_t(back) * 2500000;
      f.size = 1200;
      f.arrival_time_ns = f.lost ? 0 : now + int64_t(arrival) * 1000;
      report.push_back(f);
    }
    bwe.OnFeedback(report, now);
    int64_t target = bwe.TargetBitrate();
    if (target < opts.min_bitrate || target > opts.max_bitrate) std::abort();
    if (auto probe = bwe.NextProbe(now)) {
      if (probe->bitrate <= 0 || probe->duration.count() <= 0) std::abort();
    }
    (void)bwe.GetStats();
    now += 100 * kMs;
  }
  return 0;
}

// The pacer of the host's video stream. Packets leave in small bursts at a multiple of the
// bandwidth estimate instead of all at once, so a key frame or a burst of large frames does
// not overrun a slow link's queue. It also owns the stream's RTP sequence numbers on the
// wire: it numbers every packet it sends, media and padding alike, so padding for bandwidth
// probes fits into the stream and packets dropped here leave no gap the viewer would ask for.
//
// PacerCore is the logic alone (time is passed in, no threads) and Pacer drives it on a thread
// of its own. Retransmissions are made by the stack downstream of the pacer; they take from the
// same budget through AllowRetransmission.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "rtc/sdp.h"

namespace rtc {

using RTPWriteFunc = std::function<base::Error(std::span<const uint8_t> packet)>;

struct PacerOptions {
  // Media leaves at this multiple of the target bitrate: fast enough that the pacer adds only
  // a few milliseconds to a frame, slow enough to spread a key frame over several bursts.
  double pacing_factor = 2.5;
  // Length of one burst: what accumulates in this time may go out back to back.
  std::chrono::nanoseconds burst{std::chrono::milliseconds(5)};
  // A packet waiting longer than this means the queue holds more video than is worth sending
  // late: everything queued is dropped and the stream restarts at the next key frame.
  std::chrono::nanoseconds max_queue{std::chrono::milliseconds(500)};
  size_t max_queue_bytes = 4 << 20;
  // Retransmissions may use at most this share of the target bitrate: enough to repair
  // the loss of a burst, not enough for a storm of requests to crowd out the picture.
  double retransmission_share = 0.5;
  // Padding packets carry this many bytes of RTP padding (at most 255).
  uint8_t padding_bytes = 255;
  // What every packet costs on the path besides its RTP bytes (encryption tag, UDP and IP
  // headers). The budget is charged for it: a capacity is measured on the wire, and the small
  // packets of a probe's padding carry a quarter again their size in headers, so a probe
  // counted in RTP bytes alone put far more on the path than it was meant to.
  size_t packet_overhead = 0;
};

class PacerCore {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  explicit PacerCore(PacerOptions opts = {});

  // Queues one media RTP packet. False when it was dropped: the queue overflowed (then
  // KeyframeNeeded turns true) or the stream waits for a key frame and this is not its start.
  bool Push(std::vector<uint8_t> packet, Time now);

  // Bits per second; the pacing rate is the factor times this.
  void SetTargetBitrate(int64_t bps, Time now = {});
  int64_t TargetBitrate() const { return target_; }
  // The path's measured capacity in bits per second (0: not known). Media then leaves no
  // faster than it: a frame sent faster only waits in the bottleneck's queue instead of
  // here, arrives no sooner, may overflow it, and that queue reads as congestion.
  void SetLinkCapacity(int64_t bps) { capacity_ = std::max<int64_t>(bps, 0); }

  // From `now` for `duration`, send at `bitrate` in all, filling with padding what the media
  // does not use. A probe asked for while one runs replaces it.
  void StartProbe(int64_t bitrate, std::chrono::nanoseconds duration, Time now);
  bool Probing(Time now) const { return probe_end_ && now < *probe_end_; }
  // The codec of the packets, for finding the key frame a cut queue waits for.
  void SetCodec(VideoCodec c) { codec_ = c; }

  // The packets that may leave at `now`, numbered, in order.
  std::vector<std::vector<uint8_t>> Pop(Time now);

  // When Pop has something to send next (nullopt: nothing queued and no probe running).
  std::optional<Time> NextSend(Time now) const;

  // Whether a retransmission of `bytes` fits the budget now; when it does, it is charged to
  // the retransmission budget and to the media budget.
  bool AllowRetransmission(size_t bytes, Time now);

  // True once after the queue was cut: the caller asks the encoder for a key frame.
  bool TakeKeyframeNeeded();

  size_t QueuedPackets() const { return queue_.size(); }
  size_t QueuedBytes() const { return queued_bytes_; }
  uint64_t DroppedPackets() const { return dropped_; }
  uint64_t PaddingPackets() const { return padding_sent_; }

 private:
  struct Item {
    std::vector<uint8_t> packet;
    Time enqueued;
  };
  double Rate(Time now) const;  // bits per second the budget fills at
  void Refill(Time now);
  void Send(std::vector<uint8_t>& packet, std::vector<std::vector<uint8_t>>& out);
  std::vector<uint8_t> Padding();
  double BurstBytes(double rate) const;
  double RetransmissionBase(Time now) const;  // bit/s the retransmission share is taken of

  PacerOptions opts_;
  int64_t target_ = 0;
  int64_t capacity_ = 0;
  std::deque<Item> queue_;
  size_t queued_bytes_ = 0;
  double budget_ = 0;  // bytes that may leave now; may go negative after a large packet
  std::optional<Time> last_refill_;
  VideoCodec codec_ = VideoCodec::kH264;
  bool waiting_for_key_ = false;
  bool key_needed_ = false;
  uint64_t dropped_ = 0, padding_sent_ = 0;

  std::optional<Time> probe_end_;
  int64_t probe_rate_ = 0;

  int64_t fell_from_ = 0;  // the target before it last fell, and when
  std::optional<Time> fell_at_;
  double rtx_budget_ = 0;
  std::optional<Time> rtx_refill_;

  // Outgoing numbering, and the header the padding copies (version, payload type, SSRC and
  // timestamp of the last media packet).
  std::optional<uint16_t> next_seq_;
  std::vector<uint8_t> last_header_;
};

// Runs a PacerCore on a thread: Write queues, the thread sends through `out` when the budget
// allows. `on_keyframe_needed` runs on the pacer's thread after the queue was cut. Thread-safe.
class Pacer {
 public:
  Pacer(RTPWriteFunc out, std::function<void()> on_keyframe_needed, PacerOptions opts = {});
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Queues a packet; never waits. Fails once closed.
  base::Error Write(std::vector<uint8_t> packet);
  void SetTargetBitrate(int64_t bps);
  void SetLinkCapacity(int64_t bps);
  void Probe(int64_t bitrate, std::chrono::nanoseconds duration);
  bool AllowRetransmission(size_t bytes);
  void SetCodec(VideoCodec c);
  // Stops the thread; queued packets are dropped. Idempotent.
  void Close();

 private:
  void Run();

  RTPWriteFunc out_;
  std::function<void()> on_key_;
  std::mutex mu_;
  std::condition_variable cv_;
  PacerCore core_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace rtc

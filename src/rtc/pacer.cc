#include "rtc/pacer.h"

#include <algorithm>

#include "rtc/rtc.h"
#include "rtc/rtp.h"

namespace rtc {

namespace {

constexpr size_t kRTPHeader = 12;
constexpr double kMTU = 1200;
// Retransmissions may bunch up this long (e.g. a NACK for a whole frame).
// Retransmissions may bunch up this much of their budget: the loss of a burst is asked for
// all at once, and repairing it slowly only makes the viewer wait longer.
constexpr double kRetransmissionWindowSec = 0.25;
// After the target falls, retransmissions keep the budget of the rate before it (at most
// twice the new one) for this long: the packets lost to a shrinking link were sent at that
// rate, and the media waits for what they take.
constexpr auto kRetransmissionMemory = std::chrono::seconds(1);
// Pacing under a known capacity: no faster than it, so that what cannot pass yet waits here
// rather than in the bottleneck's queue, which drops what overflows it (each loss then costs
// a retransmission through that same queue) and reads as congestion. A capacity that has
// grown is found by probes, which are not held to it.
constexpr double kOverCapacity = 1.0;

double Seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

PacerCore::PacerCore(PacerOptions opts) : opts_(opts) {
  opts_.pacing_factor = std::max(opts_.pacing_factor, 1.0);
  opts_.padding_bytes = std::max<uint8_t>(opts_.padding_bytes, 1);
}

void PacerCore::SetTargetBitrate(int64_t bps, Time now) {
  bps = std::max<int64_t>(bps, 0);
  if (bps < target_) {
    int64_t before = target_;
    if (fell_at_ && now - *fell_at_ < kRetransmissionMemory) before = std::max(before, fell_from_);
    fell_from_ = before;
    fell_at_ = now;
  }
  target_ = bps;
}

double PacerCore::RetransmissionBase(Time now) const {
  double base = double(target_);
  if (fell_at_ && now - *fell_at_ < kRetransmissionMemory)
    base = std::max(base, std::min(double(fell_from_), 2.0 * double(target_)));
  return base;
}

double PacerCore::Rate(Time now) const {
  if (Probing(now) && !last_header_.empty()) return double(probe_rate_);
  double rate = double(target_) * opts_.pacing_factor;
  if (capacity_ > 0)
    rate = std::min(rate, std::max(kOverCapacity * double(capacity_), double(target_)));
  return rate;
}

double PacerCore::BurstBytes(double rate) const {
  return std::max(rate / 8 * Seconds(opts_.burst), kMTU);
}

void PacerCore::Refill(Time now) {
  double rate = Rate(now);
  if (last_refill_ && now > *last_refill_) budget_ += rate / 8 * Seconds(now - *last_refill_);
  if (!last_refill_ || now > *last_refill_) last_refill_ = now;
  budget_ = std::min(budget_, BurstBytes(rate));
}

bool PacerCore::Push(std::vector<uint8_t> packet, Time now) {
  if (waiting_for_key_) {
    auto payload = RTPPayload(packet);
    bool key = payload && (codec_ == VideoCodec::kVP8 ? StartsVP8Keyframe(*payload)
                                                      : StartsH264Keyframe(*payload));
    if (!key) {
      dropped_++;
      return false;
    }
    waiting_for_key_ = false;
  }
  bool stale = !queue_.empty() && now - queue_.front().enqueued > opts_.max_queue;
  if (stale || queued_bytes_ + packet.size() > opts_.max_queue_bytes) {
    // Sending this late (or this much) only delays the picture further: start again from a
    // key frame, which the owner asks the encoder for.
    dropped_ += queue_.size() + 1;
    queue_.clear();
    queued_bytes_ = 0;
    waiting_for_key_ = true;
    key_needed_ = true;
    return false;
  }
  queued_bytes_ += packet.size();
  queue_.push_back({std::move(packet), now});
  return true;
}

void PacerCore::StartProbe(int64_t bitrate, std::chrono::nanoseconds duration, Time now) {
  Refill(now);  // what accumulated so far counts at the old rate
  probe_rate_ = std::max<int64_t>(bitrate, 0);
  probe_end_ = now + duration;
}

void PacerCore::Send(std::vector<uint8_t>& packet, std::vector<std::vector<uint8_t>>& out) {
  if (packet.size() >= kRTPHeader) {
    uint16_t seq = uint16_t(packet[2] << 8 | packet[3]);
    if (!next_seq_) next_seq_ = seq;
    packet[2] = uint8_t(*next_seq_ >> 8);
    packet[3] = uint8_t(*next_seq_);
    ++*next_seq_;
  }
  budget_ -= double(packet.size() + opts_.packet_overhead);
  out.push_back(std::move(packet));
}

std::vector<uint8_t> PacerCore::Padding() {
  std::vector<uint8_t> p(last_header_.begin(), last_header_.end());
  p[0] = 0xA0;                  // version 2 with padding, no extension, no CSRCs
  p[1] = uint8_t(p[1] & 0x7F);  // never a marker
  p.resize(kRTPHeader + opts_.padding_bytes, 0);
  p.back() = opts_.padding_bytes;  // the padding counts itself
  padding_sent_++;
  return p;
}

std::vector<std::vector<uint8_t>> PacerCore::Pop(Time now) {
  std::vector<std::vector<uint8_t>> out;
  if (probe_end_ && now >= *probe_end_) {
    Refill(*probe_end_);  // the probe's rate up to its end, the normal rate after
    probe_end_.reset();
  }
  if (target_ <= 0) {  // no estimate yet: nothing to pace by
    while (!queue_.empty()) {
      queued_bytes_ -= queue_.front().packet.size();
      Send(queue_.front().packet, out);
      queue_.pop_front();
    }
    budget_ = 0;
    return out;
  }
  Refill(now);
  while (budget_ > 0) {
    if (!queue_.empty()) {
      Item& it = queue_.front();
      queued_bytes_ -= it.packet.size();
      if (it.packet.size() >= kRTPHeader)  // padding copies the latest media header
        last_header_.assign(it.packet.begin(), it.packet.begin() + kRTPHeader);
      Send(it.packet, out);
      queue_.pop_front();
    } else if (Probing(now) && !last_header_.empty()) {
      auto p = Padding();
      Send(p, out);
    } else {
      break;
    }
  }
  return out;
}

std::optional<PacerCore::Time> PacerCore::NextSend(Time now) const {
  bool padding = Probing(now) && !last_header_.empty();
  if (queue_.empty() && !padding) return std::nullopt;
  if (target_ <= 0) return now;
  double rate = Rate(now);
  double elapsed = last_refill_ && now > *last_refill_ ? Seconds(now - *last_refill_) : 0;
  double budget = std::min(budget_ + rate / 8 * elapsed, BurstBytes(rate));
  if (budget > 0) return now;
  double wait = (1 - budget) / (rate / 8);
  return now +
         std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait));
}

bool PacerCore::AllowRetransmission(size_t bytes, Time now) {
  if (target_ <= 0) return true;
  double rate = RetransmissionBase(now) * opts_.retransmission_share / 8;  // bytes per second
  double cap = std::max(rate * kRetransmissionWindowSec, 2 * kMTU);
  if (!rtx_refill_) rtx_budget_ = cap;
  if (rtx_refill_ && now > *rtx_refill_) rtx_budget_ += rate * Seconds(now - *rtx_refill_);
  if (!rtx_refill_ || now > *rtx_refill_) rtx_refill_ = now;
  rtx_budget_ = std::min(rtx_budget_, cap);
  const double cost = double(bytes + opts_.packet_overhead);
  if (rtx_budget_ < cost) return false;
  rtx_budget_ -= cost;
  Refill(now);
  budget_ -= cost;  // the media waits for what the retransmission took
  return true;
}

bool PacerCore::TakeKeyframeNeeded() {
  return std::exchange(key_needed_, false);
}

// ---------------------------------------------------------------- threaded driver

Pacer::Pacer(RTPWriteFunc out, std::function<void()> on_keyframe_needed, PacerOptions opts)
    : out_(std::move(out)), on_key_(std::move(on_keyframe_needed)), core_(opts) {
  thread_ = std::thread([this] { Run(); });
}

Pacer::~Pacer() {
  Close();
}

base::Error Pacer::Write(std::vector<uint8_t> packet) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosedPipe();
    core_.Push(std::move(packet), PacerCore::Clock::now());
  }
  cv_.notify_one();
  return {};
}

void Pacer::SetCodec(VideoCodec c) {
  std::lock_guard lk(mu_);
  core_.SetCodec(c);
}

void Pacer::SetTargetBitrate(int64_t bps) {
  {
    std::lock_guard lk(mu_);
    core_.SetTargetBitrate(bps, PacerCore::Clock::now());
  }
  cv_.notify_one();
}

void Pacer::SetLinkCapacity(int64_t bps) {
  {
    std::lock_guard lk(mu_);
    core_.SetLinkCapacity(bps);
  }
  cv_.notify_one();
}

void Pacer::Probe(int64_t bitrate, std::chrono::nanoseconds duration) {
  {
    std::lock_guard lk(mu_);
    core_.StartProbe(bitrate, duration, PacerCore::Clock::now());
  }
  cv_.notify_one();
}

bool Pacer::AllowRetransmission(size_t bytes) {
  std::lock_guard lk(mu_);
  return core_.AllowRetransmission(bytes, PacerCore::Clock::now());
}

void Pacer::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Pacer::Run() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    auto now = PacerCore::Clock::now();
    auto packets = core_.Pop(now);
    bool key = core_.TakeKeyframeNeeded();
    if (!packets.empty() || key) {
      lk.unlock();
      // A failed write (a full or closing send queue) loses the packet like the network
      // would; the viewer's NACK or key-frame request repairs it.
      for (auto& p : packets) (void)out_(p);
      if (key && on_key_) on_key_();
      lk.lock();
      continue;
    }
    if (auto next = core_.NextSend(now))
      cv_.wait_until(lk, *next);
    else
      cv_.wait(lk);
  }
}

}  // namespace rtc

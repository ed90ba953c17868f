// The parts of the send-side bandwidth estimator (estimator.cc), each measuring or deciding
// one thing: the delay signal (burst grouping, trendline, standing queue), the rates that
// arrive (acknowledged throughput, back-to-back clusters) and the rate control (AIMD with
// the measured capacity, loss-based). Only the estimator includes it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "rtc/estimator.h"

namespace rtc::bwe {

// Packets sent within this span form one group: an encoder emits a frame as a burst, and
// only the spacing between bursts says something about queues.
constexpr double kBurstMs = 5.0;
// A burst released by a queue is one group only up to this span of arrivals. Without the
// bound, a queue that drains steadily (packets arriving just under kBurstMs apart, each sent
// further apart than that) merges into one group that grows as long as the queue stays full.
constexpr double kMaxBurstMs = 100.0;
// Arrival clocks that jump by more than this are treated as a reset of the remote clock.
constexpr double kArrivalJumpMs = 3000.0;

// Groups packets into send bursts and yields the send and arrival spacing of consecutive
// complete groups.
class InterArrival {
 public:
  struct Delta {
    double send_ms;
    double arrival_ms;
    double arrival_time_ms;  // arrival of the newer group's last packet
  };

  std::optional<Delta> Add(double send_ms, double arrival_ms) {
    if (!cur_) {
      cur_ = Group{send_ms, send_ms, arrival_ms, arrival_ms};
      return std::nullopt;
    }
    if (send_ms < cur_->first_send) return std::nullopt;  // reordered: older than the group
    if (BelongsToCurrent(send_ms, arrival_ms)) {
      cur_->last_send = std::max(cur_->last_send, send_ms);
      cur_->last_arrival = std::max(cur_->last_arrival, arrival_ms);
      return std::nullopt;
    }
    std::optional<Delta> out;
    if (prev_) {
      Delta d{cur_->last_send - prev_->last_send, cur_->last_arrival - prev_->last_arrival,
              cur_->last_arrival};
      if (d.arrival_ms < 0 || std::abs(d.arrival_ms - d.send_ms) > kArrivalJumpMs) {
        // The remote clock or the path changed under us; start over.
        prev_.reset();
        cur_ = Group{send_ms, send_ms, arrival_ms, arrival_ms};
        return std::nullopt;
      }
      out = d;
    }
    prev_ = cur_;
    cur_ = Group{send_ms, send_ms, arrival_ms, arrival_ms};
    return out;
  }

 private:
  struct Group {
    double first_send, last_send, first_arrival, last_arrival;
  };

  bool BelongsToCurrent(double send_ms, double arrival_ms) const {
    if (send_ms - cur_->first_send <= kBurstMs) return true;
    // A packet that arrives right behind the group and gained on it in transit was held
    // back together with it (a burst released by a queue): same group.
    double arr = arrival_ms - cur_->last_arrival;
    double snd = send_ms - cur_->last_send;
    return arr >= 0 && arr < kBurstMs && arr - snd < 0 &&
           arrival_ms - cur_->first_arrival < kMaxBurstMs;
  }

  std::optional<Group> cur_, prev_;
};

// Trendline filter and adaptive-threshold over-use detector.
class TrendlineDetector {
 public:
  BandwidthUsage Update(double recv_delta_ms, double send_delta_ms, double arrival_time_ms) {
    double delta = recv_delta_ms - send_delta_ms;
    num_deltas_ = std::min(num_deltas_ + 1, 1000);
    if (first_arrival_ < 0) first_arrival_ = arrival_time_ms;
    accumulated_ += delta;
    smoothed_ = kSmoothing * smoothed_ + (1 - kSmoothing) * accumulated_;
    window_.push_back({arrival_time_ms - first_arrival_, smoothed_});
    if (window_.size() > kWindow) window_.pop_front();
    if (window_.size() == kWindow) {
      if (auto s = Slope()) trend_ = *s;
    }
    Detect(send_delta_ms, arrival_time_ms);
    return usage_;
  }

  BandwidthUsage usage() const { return usage_; }

 private:
  static constexpr size_t kWindow = 20;
  static constexpr double kSmoothing = 0.9;
  static constexpr double kGain = 4.0;
  static constexpr double kOveruseTimeMs = 10.0;
  static constexpr double kUp = 0.0087, kDown = 0.039;

  std::optional<double> Slope() const {
    double sx = 0, sy = 0;
    for (auto& p : window_) sx += p.first, sy += p.second;
    double mx = sx / window_.size(), my = sy / window_.size();
    double num = 0, den = 0;
    for (auto& p : window_) {
      num += (p.first - mx) * (p.second - my);
      den += (p.first - mx) * (p.first - mx);
    }
    if (den == 0) return std::nullopt;
    return num / den;
  }

  void Detect(double send_delta_ms, double now_ms) {
    if (num_deltas_ < 2) {
      usage_ = BandwidthUsage::kNormal;
      return;
    }
    double modified = std::min(num_deltas_, 60) * trend_ * kGain;
    if (modified > threshold_) {
      if (time_over_ < 0)
        time_over_ = send_delta_ms / 2;
      else
        time_over_ += send_delta_ms;
      ++overuse_count_;
      if (time_over_ > kOveruseTimeMs && overuse_count_ > 1 && trend_ >= prev_trend_) {
        time_over_ = 0;
        overuse_count_ = 0;
        usage_ = BandwidthUsage::kOverusing;
      }
    } else if (modified < -threshold_) {
      time_over_ = -1;
      overuse_count_ = 0;
      usage_ = BandwidthUsage::kUnderusing;
    } else {
      time_over_ = -1;
      overuse_count_ = 0;
      usage_ = BandwidthUsage::kNormal;
    }
    prev_trend_ = trend_;
    UpdateThreshold(modified, now_ms);
  }

  void UpdateThreshold(double modified, double now_ms) {
    if (last_threshold_update_ < 0) last_threshold_update_ = now_ms;
    double abs = std::abs(modified);
    if (abs > threshold_ + 15) {
      // A spike (e.g. a route change): do not let it drag the threshold along.
      last_threshold_update_ = now_ms;
      return;
    }
    double k = abs < threshold_ ? kDown : kUp;
    double dt = std::min(now_ms - last_threshold_update_, 100.0);
    threshold_ += k * (abs - threshold_) * dt;
    threshold_ = std::clamp(threshold_, 6.0, 600.0);
    last_threshold_update_ = now_ms;
  }

  int num_deltas_ = 0;
  double first_arrival_ = -1;
  double accumulated_ = 0, smoothed_ = 0;
  std::deque<std::pair<double, double>> window_;
  double trend_ = 0, prev_trend_ = 0;
  double threshold_ = 12.5;
  double last_threshold_update_ = -1;
  double time_over_ = -1;
  int overuse_count_ = 0;
  BandwidthUsage usage_ = BandwidthUsage::kNormal;
};

// The queueing delay on the path: each packet's one-way delay (arrival minus send, on two
// clocks, so only differences mean anything) above the smallest one seen lately. The trendline
// needs a few hundred milliseconds of steadily growing delay to call over-use, and a link that
// suddenly carries a fraction of what we send fills a shallow queue faster than that; a
// standing queue well beyond what our own pacing explains says the same thing at once.
class QueueDelay {
 public:
  // Starts a report.
  void Begin() {
    report_min_ = std::numeric_limits<double>::infinity();
    first_ = newest_ = std::numeric_limits<double>::quiet_NaN();
    newest_send_ = -std::numeric_limits<double>::infinity();
    queued_.clear();
  }
  // Packets in the order they were sent.
  void Add(double send_ms, double arrival_ms, uint32_t size) {
    double owd = arrival_ms - send_ms;
    // The base is the minimum over the last kBuckets seconds (by send time), so a route change
    // that lengthens the path stops counting as queue after that long.
    int64_t bucket = int64_t(std::floor(send_ms / 1000.0));
    if (mins_.empty() || bucket > mins_.back().first) {
      mins_.push_back({bucket, owd});
      while (mins_.size() > 1 && mins_.front().first <= bucket - kBuckets) mins_.pop_front();
    } else if (bucket == mins_.back().first) {
      mins_.back().second = std::min(mins_.back().second, owd);
    }
    double base = pinned_;
    for (auto& m : mins_) base = std::min(base, m.second);
    const double q = owd - base;
    report_min_ = std::min(report_min_, q);
    if (std::isnan(first_)) first_ = q;
    if (send_ms >= newest_send_) newest_send_ = send_ms, newest_ = q;
    if (q > kQueuedMs) queued_.push_back({arrival_ms, size});
  }
  // Whether the queue grows fast within this report while what leaves it (`QueuedRate`) is
  // well under what we send: the link has just carried much less than before. This shows a
  // report or two before a standing queue does, which on a shallow queue is the difference
  // between draining it and losing packets that the viewer then waits for behind it.
  bool Surging() const {
    return !std::isnan(newest_) && newest_ > kSurgeMs && newest_ - first_ > kSurgeGrowthMs;
  }
  // The rate at which the packets that found a queue arrived in this report: a queue releases
  // packets at the path's capacity. Nothing when too few were queued to say.
  std::optional<double> QueuedRate() {
    if (queued_.size() < kMinQueued) return std::nullopt;
    std::sort(queued_.begin(), queued_.end());
    double span = queued_.back().first - queued_.front().first;
    if (span < kMinQueuedSpanMs) return std::nullopt;
    double bytes = 0;
    for (size_t i = 1; i < queued_.size(); i++) bytes += queued_[i].second;
    return bytes * 8 * 1000 / span;
  }
  // Ends a report: whether the queue stood above the limit through this report and grew since
  // the last one (a single late report, or a large frame draining, is not enough).
  // `allowance_ms`: queue our own probe may have added.
  bool End(double allowance_ms = 0) {
    if (!std::isfinite(report_min_)) return false;
    double limit = kLimitMs + allowance_ms;
    bool over = report_min_ > limit && prev_ > limit / 2 && report_min_ >= prev_;
    prev_ = report_min_;
    return over;
  }
  double last() const { return prev_; }
  // Keeps the smallest delay seen so far as the base, however long ago (until Unpin): a
  // queue that another flow keeps standing would otherwise become the base after a while
  // and look drained.
  void Pin() {
    for (auto& m : mins_) pinned_ = std::min(pinned_, m.second);
  }
  void Unpin() { pinned_ = std::numeric_limits<double>::infinity(); }
  // The queue of the newest packet of this report (0 before any).
  double newest() const { return std::isnan(newest_) ? 0 : newest_; }

 private:
  static constexpr int64_t kBuckets = 10;
  static constexpr double kLimitMs = 40;
  static constexpr double kQueuedMs = 10;       // a packet that waited this long was queued
  static constexpr double kSurgeMs = 30;        // the newest packet queued this long ...
  static constexpr double kSurgeGrowthMs = 15;  // ... and this much longer than the first
  static constexpr size_t kMinQueued = 6;
  static constexpr double kMinQueuedSpanMs = 15;
  std::deque<std::pair<int64_t, double>> mins_;
  double pinned_ = std::numeric_limits<double>::infinity();
  double report_min_ = std::numeric_limits<double>::infinity();
  double prev_ = 0;
  double first_ = 0, newest_ = 0, newest_send_ = 0;  // queue of this report's packets
  std::vector<std::pair<double, uint32_t>> queued_;  // (arrival, size) of queued packets
};

// Receive throughput over a sliding window of arrival time.
class AckedBitrate {
 public:
  void Add(double arrival_ms, uint32_t size) {
    samples_.push_back({arrival_ms, size});
    bytes_ += size;
    latest_ = std::max(latest_, arrival_ms);
    while (!samples_.empty() && samples_.front().first < latest_ - kWindowMs) {
      bytes_ -= samples_.front().second;
      samples_.pop_front();
    }
    if (first_ < 0) first_ = arrival_ms;
  }
  // Bits per second, or nullopt until enough has been seen.
  std::optional<double> Rate() const {
    if (samples_.empty() || latest_ - first_ < kMinSpanMs) return std::nullopt;
    double span = std::min(kWindowMs, latest_ - first_);
    return bytes_ * 8.0 * 1000.0 / span;
  }
  // The rate over only the newest `ms` of arrivals: while a queue stands on the path, what
  // leaves it in any span is the path's capacity, and the long window still remembers the
  // rate from before the path shrank.
  // Measured between the first and the last arrival in that span (the first packet's bytes
  // arrived before it), so a span that starts or ends in a pause does not skew it.
  std::optional<double> RecentRate(double ms) const {
    if (samples_.empty() || latest_ - first_ < ms) return std::nullopt;
    uint64_t bytes = 0, first_bytes = 0;
    double oldest = latest_;
    size_t n = 0;
    for (auto it = samples_.rbegin(); it != samples_.rend() && it->first > latest_ - ms; ++it) {
      bytes += it->second;
      if (it->first <= oldest) oldest = it->first, first_bytes = it->second;
      n++;
    }
    if (n < 5 || latest_ - oldest < ms / 2) return std::nullopt;
    return double(bytes - first_bytes) * 8.0 * 1000.0 / (latest_ - oldest);
  }
  void Reset() {
    samples_.clear();
    bytes_ = 0;
    first_ = latest_ = -1;
  }

 private:
  static constexpr double kWindowMs = 500;
  static constexpr double kMinSpanMs = 150;
  std::deque<std::pair<double, uint32_t>> samples_;
  uint64_t bytes_ = 0;
  double first_ = -1, latest_ = -1;
};

// Finds clusters of packets sent back to back (send gaps of at most kClusterGapMs) and
// compares the rate they were sent at with the rate they arrived at. Only the last third of
// a cluster is measured: a queue or token bucket that was empty lets the start of a burst
// through at line rate, which says nothing about the rate the path can sustain. (With the
// second half, a probe at 1.6 times a 2 Mbit/s link had not quite emptied a 10 kB bucket by
// then, and read as a path that had grown.)
class ClusterMeter {
 public:
  struct Result {
    double bps;  // what the path carried: the smaller of the two rates
    double send_bps;
    double recv_bps;
  };

  void Add(const PacketFeedback& p) {
    Pkt k{p.send_time_ns / 1e6, p.arrival_time_ns / 1e6, p.size, p.lost};
    auto it = history_.end();
    while (it != history_.begin() && std::prev(it)->send_ms > k.send_ms) --it;
    history_.insert(it, k);
  }

  // Results for clusters completed since the last call.
  std::vector<Result> Take() {
    std::vector<Result> out;
    if (history_.empty()) return out;
    double newest = history_.back().send_ms;
    while (!history_.empty() && history_.front().send_ms < newest - kHistoryMs)
      history_.pop_front();
    size_t i = 0;
    while (i < history_.size() && history_[i].send_ms <= done_ms_) i++;
    while (i < history_.size()) {
      size_t j = i + 1;
      while (j < history_.size() && history_[j].send_ms - history_[j - 1].send_ms <= kClusterGapMs)
        j++;
      if (j == history_.size()) break;  // the cluster may still grow
      if (auto r = Measure(i, j)) out.push_back(*r);
      done_ms_ = history_[j - 1].send_ms;
      i = j;
    }
    return out;
  }

 private:
  struct Pkt {
    double send_ms, arrival_ms;
    uint32_t size;
    bool lost;
  };
  static constexpr double kClusterGapMs = 7.5;
  static constexpr size_t kMinPackets = 20;
  static constexpr double kMinSpanMs = 8;
  static constexpr double kHistoryMs = 2000;

  std::optional<Result> Measure(size_t begin, size_t end) const {
    if (end - begin < kMinPackets) return std::nullopt;
    size_t from = begin + 2 * (end - begin) / 3;
    double send_span = history_[end - 1].send_ms - history_[from].send_ms;
    if (send_span < kMinSpanMs) return std::nullopt;
    double send_bytes = 0;
    std::vector<std::pair<double, uint32_t>> arrivals;
    for (size_t k = from; k < end; k++) {
      if (k + 1 < end) send_bytes += history_[k].size;
      if (!history_[k].lost) arrivals.push_back({history_[k].arrival_ms, history_[k].size});
    }
    if (arrivals.size() < 5) return std::nullopt;
    std::sort(arrivals.begin(), arrivals.end());
    double recv_bytes = 0;
    for (size_t k = 1; k < arrivals.size(); k++) recv_bytes += arrivals[k].second;
    double recv_span = arrivals.back().first - arrivals.front().first;
    Result r;
    r.send_bps = send_bytes * 8 * 1000 / send_span;
    r.recv_bps = recv_span < 1 ? r.send_bps : recv_bytes * 8 * 1000 / recv_span;
    r.bps = std::min(r.send_bps, r.recv_bps);
    return r;
  }

  std::deque<Pkt> history_;
  double done_ms_ = -1e18;
};

// Running estimate of the bottleneck capacity (in kbit/s), learnt at each over-use.
class LinkCapacity {
 public:
  void OnOveruse(double acked_bps) { Update(acked_bps / 1000.0, 0.05); }
  void Reset() { valid_ = false; }
  bool valid() const { return valid_; }
  double UpperBps() const { return (mean_ + 3 * Std()) * 1000.0; }
  double LowerBps() const { return (mean_ - 3 * Std()) * 1000.0; }
  double MeanBps() const { return mean_ * 1000.0; }

 private:
  void Update(double kbps, double alpha) {
    mean_ = valid_ ? (1 - alpha) * mean_ + alpha * kbps : kbps;
    valid_ = true;
    double norm = std::max(mean_, 1.0);
    double err = mean_ - kbps;
    var_ = (1 - alpha) * var_ + alpha * err * err / norm;
    var_ = std::clamp(var_, 0.4, 2.5);
  }
  double Std() const { return std::sqrt(var_ * mean_); }

  bool valid_ = false;
  double mean_ = 0, var_ = 0.4;
};

// Additive-increase / multiplicative-decrease rate control driven by the usage signal.
class AimdRateControl {
 public:
  AimdRateControl(double initial, double min, double max)
      : current_(initial), min_(min), max_(max) {}

  double Update(BandwidthUsage usage, std::optional<double> acked, double now_ms) {
    switch (usage) {
      case BandwidthUsage::kNormal:
        if (state_ == State::kHold) {
          state_ = State::kIncrease;
          last_change_ms_ = now_ms;
        }
        break;
      case BandwidthUsage::kOverusing:
        if (state_ != State::kDecrease) state_ = State::kDecrease;
        break;
      case BandwidthUsage::kUnderusing:
        state_ = State::kHold;
        break;
    }

    double next = current_;
    switch (state_) {
      case State::kHold:
        break;
      case State::kIncrease: {
        if (acked && link_.valid() && *acked > link_.UpperBps()) link_.Reset();
        if (acked && capacity_ > 0 && *acked > kCapacityReset * capacity_) capacity_ = 0;
        double dt_ms = last_change_ms_ < 0 ? 0 : now_ms - last_change_ms_;
        if (link_.valid()) {
          next += AdditiveIncrease(dt_ms);
        } else {
          double alpha = std::pow(1.08, std::min(dt_ms / 1000.0, 1.0));
          next += std::max(current_ * (alpha - 1.0), dt_ms > 0 ? 1000.0 : 0.0);
        }
        // The capacity a standing queue showed is a ceiling: climbing past it only to be
        // cut back overruns the link every few seconds. A probe that gets more through
        // lifts it (Raise).
        if (capacity_ > 0) next = std::max(current_, std::min(next, kCapacityShare * capacity_));
        last_change_ms_ = now_ms;
        break;
      }
      case State::kDecrease: {
        bool may_reduce = last_decrease_ms_ < 0 || now_ms - last_decrease_ms_ >= kResponseMs ||
                          (acked && *acked < current_ / 2);
        if (may_reduce) {
          double base = acked ? *acked : current_;
          next = kBeta * base;
          if (next > current_ && link_.valid()) next = kBeta * link_.MeanBps();
          next = std::min(next, current_);
          if (acked) {
            if (link_.valid() && *acked < link_.LowerBps()) link_.Reset();
            link_.OnOveruse(*acked);
          }
          last_decrease_ms_ = now_ms;
        }
        state_ = State::kHold;
        last_change_ms_ = now_ms;
        break;
      }
    }
    // Never run far ahead of what actually gets through: a sender limited by its own
    // content must not talk the estimate up into rates it has never tried.
    if (acked && next > current_) next = std::min(next, std::max(current_, 1.5 * *acked + 10000));
    current_ = std::clamp(next, min_, max_);
    return current_;
  }

  double current() const { return current_; }
  double last_decrease_ms() const { return last_decrease_ms_; }

  // What leaves a standing queue on the path: its capacity, measured (0 forgets it).
  void SetCapacity(double bps) { capacity_ = bps; }
  double capacity() const { return capacity_; }

  // Sets the estimate down to `bps` (never up).
  void Lower(double bps) { current_ = std::clamp(std::min(current_, bps), min_, max_); }

  // Takes `bps` as the estimate, whatever it was, and forgets what it learnt of the link:
  // another controller decided meanwhile, and the capacities measured then were a share.
  void Reset(double bps, double now_ms) {
    current_ = std::clamp(bps, min_, max_);
    capacity_ = 0;
    link_.Reset();
    state_ = State::kHold;
    last_change_ms_ = now_ms;
  }

  // A probe got `measured_bps` through the path: raise the estimate to `bps`. When that is
  // above what we took for the link's capacity, the capacity has changed.
  void Raise(double bps, double measured_bps, double now_ms) {
    if (capacity_ > 0) {
      if (measured_bps > kCapacityReset * capacity_)
        capacity_ = 0;
      else
        bps = std::min(bps, kCapacityShare * capacity_);
    }
    if (bps <= current_) return;
    if (link_.valid() && measured_bps > link_.UpperBps()) link_.Reset();
    current_ = std::clamp(bps, min_, max_);
    state_ = State::kHold;
    last_change_ms_ = now_ms;
  }

 private:
  enum class State { kHold, kIncrease, kDecrease };
  static constexpr double kBeta = 0.85;
  // The estimate stays under this share of a measured capacity ...
  static constexpr double kCapacityShare = 0.9;
  // ... until more than this multiple of it gets through. A token bucket on the path lets a
  // burst (or half a second of arrivals) through a little faster than it sustains, so a rate
  // just above the capacity is no evidence yet.
  static constexpr double kCapacityReset = 1.15;
  // Round trip plus feedback interval; we do not track the RTT, so assume a typical one.
  static constexpr double kResponseMs = 200;

  // About one packet per response time per second, as for a window-based sender.
  double AdditiveIncrease(double dt_ms) const {
    double bits_per_frame = current_ / 30.0;
    double packets = std::max(1.0, std::ceil(bits_per_frame / (1200 * 8)));
    double avg_packet_bits = bits_per_frame / packets;
    double per_second = std::max(4000.0, avg_packet_bits * 1000.0 / kResponseMs);
    return per_second * dt_ms / 1000.0;
  }

  State state_ = State::kHold;
  double current_, min_, max_;
  double last_change_ms_ = -1;
  double last_decrease_ms_ = -1;
  LinkCapacity link_;
  double capacity_ = 0;
};

// Loss-based controller. Heavy loss (over 10 %) is congestion whatever the delay says (a
// policer drops without queueing) and backs off in proportion. Moderate loss counts only while
// the delay signal also says the queue grows; without that it is loss on the medium (radio,
// a lossy hop), and backing off would only starve the picture without saving a packet.
class LossBased {
 public:
  LossBased(double initial, double min, double max) : est_(initial), min_(min), max_(max) {}

  void Add(uint64_t received, uint64_t lost, double now_ms, double current_target,
           double delay_based, BandwidthUsage usage) {
    received_ += received;
    lost_ += lost;
    if (usage == BandwidthUsage::kOverusing) overuse_seen_ = true;
    if (last_ms_ < 0) last_ms_ = now_ms;
    double dt = now_ms - last_ms_;
    uint64_t total = received_ + lost_;
    if (total < kMinPackets || dt < kIntervalMs) return;
    double loss = double(lost_) / double(total);
    if (loss > 0.10) {
      est_ = std::min(est_, current_target) * (1 - 0.5 * loss);
    } else if (loss < 0.02 || !overuse_seen_) {
      // Not the limit: follow the delay-based estimate up (and grow as before).
      est_ = std::max(est_ * std::pow(1.08, std::min(dt / 1000.0, 1.0)) + 1000, delay_based);
    }
    est_ = std::clamp(est_, min_, max_);
    last_loss_ = loss;
    received_ = lost_ = 0;
    overuse_seen_ = false;
    last_ms_ = now_ms;
  }
  void Raise(double bps) { est_ = std::clamp(std::max(est_, bps), min_, max_); }
  double estimate() const { return est_; }
  double last_loss() const { return last_loss_; }

 private:
  static constexpr uint64_t kMinPackets = 20;
  static constexpr double kIntervalMs = 500;
  double est_, min_, max_;
  uint64_t received_ = 0, lost_ = 0;
  bool overuse_seen_ = false;
  double last_ms_ = -1;
  double last_loss_ = 0;
};

}  // namespace rtc::bwe

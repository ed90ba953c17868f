#include "rtc/estimator.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "rtc/estimator_parts.h"

namespace rtc {

std::string_view ToString(BandwidthUsage u) {
  switch (u) {
    case BandwidthUsage::kNormal:
      return "normal";
    case BandwidthUsage::kUnderusing:
      return "underusing";
    case BandwidthUsage::kOverusing:
      return "overusing";
  }
  return "unknown";
}

using namespace bwe;

struct BandwidthEstimator::Impl {
  explicit Impl(const EstimatorOptions& o)
      : opts(o),
        aimd(double(o.initial_bitrate), double(o.min_bitrate), double(o.max_bitrate)),
        loss(double(o.initial_bitrate), double(o.min_bitrate), double(o.max_bitrate)),
        target(o.initial_bitrate) {}

  EstimatorOptions opts;
  InterArrival inter;
  TrendlineDetector trend;
  QueueDelay queue;
  AckedBitrate acked;
  AimdRateControl aimd;
  LossBased loss;
  ClusterMeter clusters;
  int64_t target;
  Stats stats;
  std::vector<PacketFeedback> sorted;

  // Probing.
  double first_feedback_ms = -1;
  double last_overuse_ms = -1e18;
  double next_probe_ms = 0;
  double last_probe_ms = -1;
  double last_loss_ms = -1e18;
  double probe_interval_ms = 0;
  double restore_bps = 0;  // where to return once the queue a drop left has drained
  // The queue when a surge was last acted on, until it has drained: what was sent before we
  // knew takes a while to leave it, and that alone is no reason to cut again.
  double surge_queue_ms = 0;
  // The next probe is one that can show the capacity has grown: a long one, asked for under
  // a capacity or after a short one got beyond it.
  bool confirming = false;
  double last_probe_duration_ms = 0;
  double probe_echo_ms = 0;  // the last probe's queue shows in feedback this long
  int64_t demand = 0;        // the most the sender can use, 0 = unknown
  // (report time, time from sending the newest packet it says arrived) over the window.
  std::deque<std::pair<double, double>> round_trips;

  // A queue held by someone else. A loss-based flow (TCP) fills the path's queue whatever we
  // do, so the delay signal only ever says "back off", and following it hands the link over
  // until we are at the floor. Once a standing queue outlives our backing off for it, we
  // take it for such a flow's and follow loss instead, as it does (SharedStep), until the
  // queue is seen to drain.
  bool shared = false;
  double standing_since_ms = -1;                      // the queue has stood since
  uint64_t standing_lost = 0, standing_received = 0;  // our packets meanwhile
  // (send time, bytes) of the packets reported lately: what we actually sent, which an
  // encoder that follows a fall late keeps above the estimate for a while.
  std::deque<std::pair<double, uint32_t>> sent;
  std::optional<double> SentRate() const {
    if (sent.size() < 2) return std::nullopt;
    double span = sent.back().first - sent.front().first;
    if (span < 500) return std::nullopt;
    double bytes = 0;
    for (auto& p : sent) bytes += p.second;
    return bytes * 8 * 1000 / span;
  }
  double last_standing_ms = -1e18;
  double drained_since_ms = -1;  // sharing, the queue has been drained since
  double shared_rate = 0;
  double shared_floor = 0, shared_ceiling = 0;
  double shared_last_ms = -1, shared_cut_ms = -1e18;
  double capacity_seen = 0;  // the largest capacity the delay signal measured lately

  void ApplyCluster(const ClusterMeter::Result& r, double now_ms);
  void SharedStep(uint64_t lost, std::optional<double> acked, double now_ms);
};

namespace {
constexpr double kProbeFactor = 2.0;
constexpr auto kProbeDuration = std::chrono::milliseconds(40);
constexpr auto kConfirmProbeDuration = std::chrono::milliseconds(120);
// ... or longer, so that it sends this much beyond the capacity: a router's token bucket lets
// a burst of some 10 kB through at any rate, and at a megabit a probe of 120 ms at 1.6 times
// the capacity is no more than that. The estimate then rose past the capacity, the queue it
// made was cut for, and the rate went up and down by half every few seconds.
constexpr double kConfirmExcessBytes = 16000;
constexpr auto kMaxConfirmProbeDuration = std::chrono::milliseconds(300);
constexpr double kMaxProbeDrainMs = 1000;
constexpr double kProbeIntervalMs = 1500;      // the first wait after a probe found the path full
constexpr double kMaxProbeIntervalMs = 2000;   // ... growing to this while it stays full
constexpr double kProbeAgainMs = 250;          // after a probe that found room
constexpr double kProbeEchoMs = 600;           // a probe's queue shows in feedback this long
constexpr double kNoLossBeforeProbeMs = 2000;  // no packet lost for this long
constexpr double kMaxProbeStep = 1.6;          // one probe raises the estimate by at most this
constexpr double kMaxCarriedStep = 1.25;       // ... or this when it arrived spread out
constexpr double kQuietBeforeProbeMs = 1000;   // no over-use or cut for this long
constexpr double kProbeTargetShare = 0.9;      // of what the probe got through
constexpr double kRecentAckedMs = 200;
constexpr double kRoundTripWindowMs = 300;  // the round trip is the least seen this long
constexpr double kBeta = 0.85;              // a decrease goes to this share of the capacity
constexpr double kDrainMs = 300;            // a standing queue this long: send nothing (bounded)
constexpr double kMinDrainShare = 0.5;      // ... but never under this share of the capacity
constexpr double kDrainedMs = 20;           // a queue this short is gone
constexpr double kCapacityShareOnStart = 0.85;
constexpr double kSurgeShare = 0.7;      // a queue that releases under this share of the target
constexpr double kSurgeSlackMs = 20;     // growth past the queue a surge left that counts again
constexpr double kCapacityReset = 1.15;  // as the rate control's
constexpr double kCapacityProbe = 1.6;   // a probe under a capacity: this share of it
constexpr double kNearCapacity = 0.75;   // an estimate this close to a capacity found at start
// A standing queue that lasts this long after we backed off for it is not ours.
constexpr double kSharedAfterMs = 2500;
constexpr double kStandingMs = 40;          // a report whose every packet queued this long
constexpr double kStandingGapMs = 500;      // ... is still standing after a dip this short
constexpr double kSharedDrainedMs = 1500;   // sharing ends with the queue drained this long
constexpr double kOwnOverflowShare = 0.1;   // a standing queue that took this share of ours
constexpr double kDrainingShare = 1.1;      // ... or lets this much more of ours out than we send
constexpr double kOverEstimateShare = 1.4;  // ... or while we send this much over the estimate
constexpr double kSentWindowMs = 1000;      // what we sent is measured over this long
// Sharing, a loss cuts the rate to this share of what it was, at most once a round trip of a
// full queue; meanwhile it grows by this share of the floor each second (a slow, additive
// climb, as TCP's is per round trip), and never goes under the floor: a share of the
// capacity the path had before, and the loss-based bound still applies.
constexpr double kSharedBeta = 0.85;
constexpr double kSharedCutIntervalMs = 500;
constexpr double kSharedGrowthShare = 0.3;
constexpr double kSharedFloorShare = 0.25;
// ... and not over 60 % of it. Against one bulk flow half is its fair share, but what the path
// showed before is mostly what the video used alone (a screen rarely fills the link), which
// is less than the link: half of that held the picture to a third of the link and under ten
// frames a second. With more flows the picture still has enough, and the other 40 % of what
// the path showed stay theirs whatever their number.
constexpr double kSharedCeilingShare = 0.6;
}  // namespace

void BandwidthEstimator::Impl::SharedStep(uint64_t lost, std::optional<double> acked,
                                          double now_ms) {
  double dt = shared_last_ms < 0 ? 0 : std::min(now_ms - shared_last_ms, 1000.0);
  shared_last_ms = now_ms;
  if (lost > 0 && now_ms - shared_cut_ms >= kSharedCutIntervalMs) {
    shared_rate *= kSharedBeta;
    shared_cut_ms = now_ms;
  } else {
    double next = shared_rate + kSharedGrowthShare * shared_floor * dt / 1000;
    // Not far ahead of what gets through.
    if (acked) next = std::min(next, std::max(shared_rate, 1.5 * *acked + 10000));
    shared_rate = next;
  }
  if (shared_ceiling > 0) shared_rate = std::min(shared_rate, shared_ceiling);
  shared_rate = std::clamp(std::max(shared_rate, shared_floor), double(opts.min_bitrate),
                           double(opts.max_bitrate));
}

void BandwidthEstimator::Impl::ApplyCluster(const ClusterMeter::Result& r, double now_ms) {
  stats.probe_result = int64_t(r.bps);
  double cur = double(target);
  // A cluster sent well above the estimate (a probe) that arrived as fast as it was sent
  // shows room; one that arrived spread out still shows what the path carried. A shallow
  // token bucket on the path can let a short burst through faster than the link sustains,
  // so a raise is bounded, and the delay signal corrects the rest. (The delay signal itself
  // is not asked here: a probe's own queue reads as over-use.)
  if (r.send_bps < 1.3 * cur) return;
  bool passed = r.recv_bps >= 0.95 * r.send_bps;
  if (aimd.capacity() > 0 && r.bps > kCapacityReset * aimd.capacity()) {
    // More than the capacity got through. A token bucket on the path lets a short burst do
    // that too, so the first time is only a reason to look again, with a probe long enough
    // to empty such a bucket; the second time the path has grown.
    if (!confirming) {
      confirming = true;
      next_probe_ms = std::min(next_probe_ms, now_ms + kProbeAgainMs);
      return;
    }
    confirming = false;
    aimd.SetCapacity(0);
  } else {
    confirming = false;
  }
  if (!passed && !aimd.capacity()) {
    // What a cluster that arrived spread out got through is the path's capacity: the first
    // such measure caps the estimate (a standing queue measures it again later), and an
    // estimate already beyond it comes down before the queue shows it.
    aimd.SetCapacity(r.recv_bps);
    if (cur > r.recv_bps) aimd.Lower(kCapacityShareOnStart * r.recv_bps);
  }
  double want = passed ? std::min(kProbeTargetShare * r.send_bps, kMaxProbeStep * cur)
                       : std::min(kProbeTargetShare * r.recv_bps, kMaxCarriedStep * cur);
  if (want <= cur) return;
  double before = aimd.current();
  aimd.Raise(want, r.bps, now_ms);
  loss.Raise(aimd.current());
  // The path carried all we sent, or more than we had: look further soon.
  if (passed || aimd.current() > 1.1 * before) {
    probe_interval_ms = kProbeIntervalMs;
    next_probe_ms = std::min(next_probe_ms, now_ms + kProbeAgainMs);
  }
}

BandwidthEstimator::BandwidthEstimator(EstimatorOptions opts) {
  opts.min_bitrate = std::max<int64_t>(opts.min_bitrate, 1);
  opts.max_bitrate = std::max(opts.max_bitrate, opts.min_bitrate);
  opts.initial_bitrate = std::clamp(opts.initial_bitrate, opts.min_bitrate, opts.max_bitrate);
  impl_ = std::make_unique<Impl>(opts);
}

BandwidthEstimator::~BandwidthEstimator() = default;

void BandwidthEstimator::OnFeedback(std::span<const PacketFeedback> packets, int64_t now_ns) {
  std::lock_guard<std::mutex> lk(mu_);
  Impl& s = *impl_;
  s.stats.reports++;
  if (packets.empty()) return;
  double now_ms = now_ns / 1e6;

  s.sorted.assign(packets.begin(), packets.end());
  std::stable_sort(s.sorted.begin(), s.sorted.end(),
                   [](const PacketFeedback& a, const PacketFeedback& b) {
                     return a.send_time_ns < b.send_time_ns;
                   });
  uint64_t received = 0, lost = 0;
  BandwidthUsage usage = s.trend.usage();
  s.queue.Begin();
  if (s.first_feedback_ms < 0) {
    s.first_feedback_ms = now_ms;
    s.next_probe_ms = now_ms + kQuietBeforeProbeMs;
  }
  for (const auto& p : s.sorted) {
    s.clusters.Add(p);
    const double sent_ms = p.send_time_ns / 1e6;
    if (s.sent.empty() || sent_ms >= s.sent.back().first) s.sent.push_back({sent_ms, p.size});
    while (!s.sent.empty() && s.sent.front().first < sent_ms - kSentWindowMs) s.sent.pop_front();
    if (p.lost) {
      lost++;
      continue;
    }
    received++;
    double send_ms = p.send_time_ns / 1e6, arrival_ms = p.arrival_time_ns / 1e6;
    s.acked.Add(arrival_ms, p.size);
    s.queue.Add(send_ms, arrival_ms, p.size);
    if (auto d = s.inter.Add(send_ms, arrival_ms))
      usage = s.trend.Update(d->arrival_ms, d->send_ms, d->arrival_time_ms);
  }
  s.stats.packets += received;
  s.stats.lost += lost;
  for (auto it = s.sorted.rbegin(); it != s.sorted.rend(); ++it) {
    if (it->lost) continue;
    double age = now_ms - it->send_time_ns / 1e6;
    if (age >= 0) {
      // The least in the window is at the front: older reports go, and so does every later
      // one that is no less than this.
      auto& rt = s.round_trips;
      while (!rt.empty() && now_ms - rt.front().first > kRoundTripWindowMs) rt.pop_front();
      while (!rt.empty() && rt.back().second >= age) rt.pop_back();
      rt.push_back({now_ms, age});
    }
    break;
  }
  if (lost > 0) s.last_loss_ms = now_ms;

  std::optional<double> acked = s.acked.Rate();
  bool probe_echo = s.last_probe_ms >= 0 && now_ms - s.last_probe_ms < s.probe_echo_ms;
  // A probe at twice the rate of a full link queues as long as it lasts.
  bool queue_over = s.queue.End(probe_echo ? s.last_probe_duration_ms : 0);
  if (s.queue.last() < kDrainedMs) s.surge_queue_ms = 0;
  if (queue_over && s.surge_queue_ms > 0 && s.queue.last() < s.surge_queue_ms + kSurgeSlackMs)
    queue_over = false;
  // A probe fills the path's queue on purpose; the delay it adds is ours, not cross traffic
  // or a shrinking link, so while its packets are reported the rate holds instead of falling.
  // (A probe is only sent after a quiet second, so real congestion shows again right after.)
  // A probe's queue is short, though: one standing beyond that is the path.
  BandwidthUsage control = usage;
  if (usage == BandwidthUsage::kOverusing && probe_echo)
    control = BandwidthUsage::kUnderusing;  // hold
  std::optional<double> capacity;
  bool surge = false;
  if (queue_over) {
    control = BandwidthUsage::kOverusing;
    usage = BandwidthUsage::kOverusing;
    // What leaves a standing queue is the capacity; the long window still holds the rate
    // from before the path shrank.
    capacity = s.acked.RecentRate(kRecentAckedMs);
    if (capacity && acked) acked = std::min(*acked, *capacity);
  } else if (s.queue.Surging()) {
    // The link fell well under what we send: act on this report, before the queue stands
    // and overflows. (A probe's queue does not count here: it leaves at the capacity, which
    // is what is compared, and a probe is only sent under a capacity that carries the target.)
    if (auto q = s.queue.QueuedRate(); q && *q < kSurgeShare * double(s.target)) {
      queue_over = surge = true;
      s.surge_queue_ms = s.queue.newest();
      control = BandwidthUsage::kOverusing;
      usage = BandwidthUsage::kOverusing;
      capacity = *q;
      acked = acked ? std::min(*acked, *q) : *q;
    }
  }
  // Whose queue: one that outlives our backing off for it is another flow's.
  const double standing = s.queue.last();
  if (!s.shared) {
    // A dip of a report or two (a TCP flow's loss recovery) does not end it.
    if (standing >= kStandingMs) s.last_standing_ms = now_ms;
    if (standing < kStandingMs && now_ms - s.last_standing_ms > kStandingGapMs) {
      s.standing_since_ms = -1;
    } else if (standing >= kStandingMs && s.standing_since_ms < 0) {
      s.standing_since_ms = now_ms;
      s.standing_lost = s.standing_received = 0;
    }
    if (s.standing_since_ms >= 0) {
      s.standing_lost += lost;
      s.standing_received += received;
    }
    // A queue may be ours while we still send well over the estimate (an encoder follows a
    // fall late, and the repairs of what the queue lost add to it) or while more of our
    // packets leave it than we send (it drains, however slowly): not yet a reason to share.
    // One that overflows with our packets is ours, and is watched anew. Behind a loss-based
    // flow's queue we send what we are asked to, what leaves of ours is what we send, and
    // the flow takes only a few of ours now and then.
    std::optional<double> sent_rate = s.SentRate();
    bool maybe_ours = (sent_rate && *sent_rate > kOverEstimateShare * double(s.target)) ||
                      (sent_rate && acked && *acked > kDrainingShare * *sent_rate);
    if (s.standing_since_ms >= 0 && now_ms - s.standing_since_ms >= kSharedAfterMs &&
        double(s.standing_lost) >
            kOwnOverflowShare * double(s.standing_lost + s.standing_received)) {
      s.standing_since_ms = now_ms;
      s.standing_lost = s.standing_received = 0;
    }
    // We backed off for it (the estimate came down since, or just before, it stood) and it
    // stood on for longer than our own queue takes to drain.
    if (s.standing_since_ms >= 0 && s.aimd.last_decrease_ms() >= s.standing_since_ms - 1000 &&
        now_ms - s.standing_since_ms >= kSharedAfterMs && !maybe_ours) {
      s.shared = true;
      s.shared_floor = kSharedFloorShare * std::max(s.capacity_seen, double(s.opts.min_bitrate));
      s.shared_ceiling = kSharedCeilingShare * s.capacity_seen;
      s.shared_rate = std::max(double(s.target), s.shared_floor);
      s.shared_last_ms = -1;
      s.shared_cut_ms = now_ms;
      s.restore_bps = 0;
      s.surge_queue_ms = 0;
      s.queue.Pin();
    }
  } else if (standing >= kDrainedMs) {
    s.drained_since_ms = -1;
  } else if (s.drained_since_ms < 0) {
    s.drained_since_ms = now_ms;
  } else if (now_ms - s.drained_since_ms >= kSharedDrainedMs) {
    // Drained for a while (a loss-based flow empties the queue for a moment after a loss):
    // whoever held it has gone, or gone quiet. Delay-first again, from here.
    s.shared = false;
    s.drained_since_ms = -1;
    s.standing_since_ms = -1;
    s.aimd.Reset(s.shared_rate, now_ms);
    s.queue.Unpin();
  }
  if (s.shared) {
    s.SharedStep(lost, acked, now_ms);
    s.aimd.Reset(s.shared_rate, now_ms);
    s.clusters.Take();
    s.loss.Add(received, lost, now_ms, double(s.target), s.shared_rate, BandwidthUsage::kNormal);
    double target = std::min(s.shared_rate, s.loss.estimate());
    target = std::clamp(target, double(s.opts.min_bitrate), double(s.opts.max_bitrate));
    s.target = int64_t(target);
    s.stats.delay_based = int64_t(s.shared_rate);
    s.stats.loss_based = int64_t(s.loss.estimate());
    s.stats.acked_bitrate = acked ? int64_t(*acked) : 0;
    s.stats.usage = usage;
    s.stats.shared = true;
    return;
  }
  s.stats.shared = false;

  double before_ms = s.aimd.last_decrease_ms();
  double delay_based = s.aimd.Update(control, acked, now_ms);
  if (control == BandwidthUsage::kOverusing) s.last_overuse_ms = now_ms;
  if (queue_over && capacity && s.aimd.last_decrease_ms() != before_ms) {
    // Sending just under the capacity would take seconds to empty the queue, and whatever is
    // lost meanwhile is repaired only through it: go well under it until the queue is gone,
    // the deeper the longer the queue, then back to just under the capacity measured here.
    // Caught as it grows, the queue is short and holds what was sent before we knew: going
    // just under the capacity keeps it from growing without starving the picture.
    double drain = surge ? kBeta : std::clamp(1 - s.queue.last() / kDrainMs, kMinDrainShare, kBeta);
    s.aimd.Lower(drain * *capacity);
    s.aimd.SetCapacity(*capacity);
    s.restore_bps = kBeta * *capacity;
  } else if (s.aimd.last_decrease_ms() != before_ms && s.queue.last() >= kDrainedMs) {
    // Over-use while a queue stands: what leaves it is the capacity too.
    if (auto c = s.acked.RecentRate(kRecentAckedMs)) s.aimd.SetCapacity(*c);
  } else if (s.restore_bps > 0 && s.queue.last() < kDrainedMs) {
    s.aimd.Raise(s.restore_bps, s.restore_bps, now_ms);
    s.loss.Raise(s.aimd.current());
    s.restore_bps = 0;
  }
  // While a queue drains, bursts arrive at the capacity, which says nothing new.
  for (const auto& r : s.clusters.Take())
    if (s.restore_bps == 0) s.ApplyCluster(r, now_ms);
  delay_based = s.aimd.current();
  // What the path carried lately: the capacity measured, or what we got through alone.
  s.capacity_seen = std::max({s.capacity_seen * 0.999, s.aimd.capacity(), acked.value_or(0.0)});
  s.loss.Add(received, lost, now_ms, double(s.target), delay_based, usage);
  double target = std::min(delay_based, s.loss.estimate());
  target = std::clamp(target, double(s.opts.min_bitrate), double(s.opts.max_bitrate));
  s.target = int64_t(target);

  s.stats.delay_based = int64_t(delay_based);
  s.stats.loss_based = int64_t(s.loss.estimate());
  s.stats.acked_bitrate = acked ? int64_t(*acked) : 0;
  s.stats.usage = usage;
}

std::optional<ProbeRequest> BandwidthEstimator::NextProbe(int64_t now_ns) {
  std::lock_guard<std::mutex> lk(mu_);
  Impl& s = *impl_;
  double now_ms = now_ns / 1e6;
  if (s.first_feedback_ms < 0 || now_ms < s.next_probe_ms) return std::nullopt;
  // Padding into a queue someone else keeps full only adds loss.
  if (s.shared) return std::nullopt;
  if (s.target >= s.opts.max_bitrate) return std::nullopt;
  if (s.demand > 0 && s.target >= s.demand) return std::nullopt;
  bool cut_recently =
      s.aimd.last_decrease_ms() >= 0 && now_ms - s.aimd.last_decrease_ms() < kQuietBeforeProbeMs;
  // Padding lost on the way is a gap the viewer waits to see filled (a retransmitted one
  // does not always fill it), so a path that is losing packets is not probed.
  if (now_ms - s.last_overuse_ms < kQuietBeforeProbeMs || cut_recently ||
      now_ms - s.last_loss_ms < kNoLossBeforeProbeMs)
    return std::nullopt;
  // An estimate the first frames already brought close to the path's measured capacity is
  // not probed until the long probes under it may start (below): a short one there only
  // reads a token bucket's burst as room (and so asks for a second look at once), and both
  // come on top of a start that is already close to the path's rate.
  if (double cap = s.aimd.capacity(); cap > 0 && double(s.target) >= kNearCapacity * cap &&
                                      now_ms - s.first_feedback_ms < kNoLossBeforeProbeMs)
    return std::nullopt;
  // A probe that finds room shortens the wait again (ApplyCluster).
  s.probe_interval_ms =
      std::clamp(s.probe_interval_ms * 1.5, kProbeIntervalMs, kMaxProbeIntervalMs);
  s.next_probe_ms = now_ms + s.probe_interval_ms;
  s.stats.probes++;
  s.last_probe_ms = now_ms;
  ProbeRequest p;
  double rate = kProbeFactor * double(s.target);
  // Under a measured capacity a probe only has to show whether clearly more than it gets
  // through: twice the estimate would cost more padding and leave a deeper queue on a path
  // that has usually not changed. It is long enough to empty a token bucket's burst, which
  // lets a short probe through at any rate, so what it finds needs no second look.
  // Right after the start, though, whether the path loses packets may not show yet, and a
  // long probe is many padding packets whose loss leaves gaps the viewer cannot have filled:
  // a short one first.
  if (double cap = s.aimd.capacity();
      cap > 0 && now_ms - s.first_feedback_ms >= kNoLossBeforeProbeMs) {
    rate = std::min(rate, kCapacityProbe * cap);
    s.confirming = true;
  }
  p.bitrate = int64_t(std::min(rate, 1.2 * double(s.opts.max_bitrate)));
  p.duration = s.confirming ? kConfirmProbeDuration : kProbeDuration;
  if (double cap = s.aimd.capacity(); s.confirming && cap > 0 && double(p.bitrate) > cap) {
    auto beyond = std::chrono::milliseconds(
        int64_t(std::ceil(kConfirmExcessBytes * 8 * 1000 / (double(p.bitrate) - cap))));
    p.duration = std::clamp(beyond, kConfirmProbeDuration, kMaxConfirmProbeDuration);
  }
  // A longer probe leaves a longer queue, which drains only as fast as the path carries more
  // than the estimate: its echo lasts as much longer.
  s.probe_echo_ms = kProbeEchoMs;
  if (double cap = s.aimd.capacity(); cap > 0 && p.duration > kConfirmProbeDuration) {
    double excess_bits = (double(p.bitrate) - cap) * double(p.duration.count()) / 1000;
    double drain_ms = 1000 * excess_bits / std::max(cap - double(s.target), 0.1 * cap);
    s.probe_echo_ms +=
        double((p.duration - kConfirmProbeDuration).count()) + std::min(drain_ms, kMaxProbeDrainMs);
  }
  s.last_probe_duration_ms = double(p.duration.count());
  return p;
}

void BandwidthEstimator::SetDemand(int64_t bps) {
  std::lock_guard<std::mutex> lk(mu_);
  impl_->demand = std::max<int64_t>(bps, 0);
}

int64_t BandwidthEstimator::TargetBitrate() const {
  std::lock_guard<std::mutex> lk(mu_);
  return impl_->target;
}

int64_t BandwidthEstimator::RoundTrip() const {
  std::lock_guard<std::mutex> lk(mu_);
  const auto& rt = impl_->round_trips;
  if (rt.empty()) return 0;
  // Reports older than the window go as new ones come: after a silence the last value holds.
  return int64_t(rt.front().second * 1e6);
}

int64_t BandwidthEstimator::Capacity() const {
  std::lock_guard<std::mutex> lk(mu_);
  return int64_t(impl_->aimd.capacity());
}

BandwidthEstimator::Stats BandwidthEstimator::GetStats() const {
  std::lock_guard<std::mutex> lk(mu_);
  Stats st = impl_->stats;
  if (st.delay_based == 0) st.delay_based = int64_t(impl_->aimd.current());
  if (st.loss_based == 0) st.loss_based = int64_t(impl_->loss.estimate());
  return st;
}

}  // namespace rtc

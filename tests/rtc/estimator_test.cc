// The send-side estimator driven by synthetic feedback from a simulated bottleneck: a sender
// that sends at the estimate (or at its own content rate), a drop-tail queue draining at the
// link capacity, random loss, and a receiver that reports every 100 ms like a browser does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <random>
#include <vector>

#include "rtc/estimator.h"

namespace rtc {
namespace {

constexpr int64_t kMs = 1000000;

struct LinkSim {
  // Capacity in bit/s as a function of time (ms); content rate caps what the sender offers
  // (0 = the sender always fills the estimate).
  std::function<double(int64_t)> capacity = [](int64_t) { return 50e6; };
  double content_bps = 0;
  double loss = 0;               // random loss probability
  int64_t queue_limit_ms = 300;  // drop-tail queue size in time
  int64_t delay_ms = 20;         // propagation delay
  uint32_t packet = 1200;
  uint32_t bucket_bytes = 0;            // a token bucket's burst on the link (tc's tbf)
  std::vector<double> sent_per_s;       // bytes offered to the link in each second
  int64_t clock_offset_ns = 777 * kMs;  // the receiver's clock starts elsewhere

  BandwidthEstimator bwe{};
  std::mt19937 rng{7};
  std::vector<int64_t> targets;         // one per feedback report
  std::vector<int64_t> round_trips_ms;  // ... and the round trip after it
  std::vector<bool> shared_log;         // ... and whether it took the queue for another's
  // The sender follows the target this late (an encoder that still sends what it made for
  // the rate before).
  int64_t lag_ms = 0;
  struct SentProbe {
    ProbeRequest probe;
    double capacity;  // the estimator's when it asked
    int64_t at_ms;
  };
  std::vector<SentProbe> probes_sent;
  int64_t max_queue_ms = 0;
  int64_t overflowed = 0;  // packets the full queue dropped

  // The sender may pace frames at 2.5 times the target but no faster than a known capacity
  // (as the pacer does) instead of sending each as one burst, start with a large key frame,
  // and send the probes the estimator asks for as padding packets at the probe rate.
  bool paced = false;
  int first_frame_packets = 0;
  bool probes = false;
  uint32_t padding_packet = 300;

  // A loss-based TCP flow through the same queue while tcp_from_ms <= t < tcp_until_ms: a
  // Reno sender with 1500-byte segments that learns of a loss a round trip after it, halves
  // its window once per round trip of losses and otherwise grows it by a segment a round
  // trip. Its acknowledgements come back after delay_ms.
  int64_t tcp_from_ms = -1, tcp_until_ms = INT64_MAX;
  // With it, feedback reports what arrived by then, a delay_ms after it did (otherwise each
  // report covers all that was sent, as on a path without delay).
  bool delayed_feedback = false;
  std::vector<double> ours_per_s, tcp_per_s;  // bytes delivered in each second
  std::vector<int64_t> queue_samples_ms;      // the queue every 10 ms

  // Runs for `ms` milliseconds of simulated time, starting at `start_ms`.
  void Run(int64_t start_ms, int64_t ms) {
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<PacketFeedback> pending;
    auto add = [](std::vector<double>* per_s, int64_t ns, uint32_t bytes) {
      size_t s = size_t(ns / (1000 * kMs));
      if (s >= per_s->size()) per_s->resize(s + 1);
      (*per_s)[s] += bytes;
    };
    // Through the queue and the link: when the packet has left it, or -1 when the full queue
    // dropped it.
    auto transmit = [&](int64_t t, uint32_t size) -> int64_t {
      int64_t now_ns = t * kMs;
      int64_t start = std::max(now_ns, link_free_ns_);
      // A token bucket of bucket_bytes filling at the capacity: what it holds leaves at
      // once, the rest at the capacity.
      double cap = capacity(t);
      tokens_ = std::min(double(bucket_bytes), tokens_ + cap / 8 * (start - tokens_ns_) / 1e9);
      int64_t dep = start;
      if (tokens_ < size) {
        dep += int64_t((size - tokens_) * 8 / cap * 1e9);
        tokens_ = size;
      }
      tokens_ -= size;
      tokens_ns_ = dep;
      link_free_ns_ = dep;
      return dep;
    };
    auto send = [&](int64_t t, uint32_t size) {
      PacketFeedback p;
      p.seq = seq_++;
      p.send_time_ns = t * kMs;
      p.size = size;
      int64_t now_ns = t * kMs;
      int64_t queue_ns = std::max(now_ns, link_free_ns_) - now_ns;
      if (size_t(t / 1000) >= sent_per_s.size()) sent_per_s.resize(t / 1000 + 1);
      sent_per_s[t / 1000] += size;
      if (queue_ns > queue_limit_ms * kMs || u(rng) < loss) {
        overflowed += queue_ns > queue_limit_ms * kMs;
        p.lost = true;
        // Reported with the packets around it.
        p.arrival_time_ns = now_ns + queue_ns + delay_ms * kMs;
      } else {
        int64_t dep = transmit(t, size);
        add(&ours_per_s, dep, size);
        p.arrival_time_ns = dep + delay_ms * kMs;
        max_queue_ms = std::max(max_queue_ms, queue_ns / kMs);
      }
      pending.push_back(p);
    };
    auto tcp = [&](int64_t t) {
      bool on = tcp_from_ms >= 0 && t >= tcp_from_ms && t < tcp_until_ms;
      // Acknowledgements (and losses) that came back by now.
      while (!tcp_flight_.empty() && tcp_flight_.front().back_ms <= t) {
        TcpSegment g = tcp_flight_.front();
        tcp_flight_.pop_front();
        if (!g.lost) {
          cwnd_ += cwnd_ < ssthresh_ ? 1.0 : 1.0 / cwnd_;
        } else if (t >= tcp_recovery_until_) {
          cwnd_ = std::max(2.0, cwnd_ / 2);
          ssthresh_ = cwnd_;
          tcp_recovery_until_ = t + 2 * delay_ms + (link_free_ns_ / kMs - t);
        }
      }
      if (!on) return;
      while (double(tcp_flight_.size()) < cwnd_) {
        const uint32_t mss = 1500;
        int64_t now_ns = t * kMs;
        int64_t queue_ns = std::max(now_ns, link_free_ns_) - now_ns;
        TcpSegment g;
        if (queue_ns > queue_limit_ms * kMs) {
          g.lost = true;
          g.back_ms = t + queue_limit_ms + 2 * delay_ms;
        } else {
          int64_t dep = transmit(t, mss);
          add(&tcp_per_s, dep, mss);
          g.back_ms = dep / kMs + 2 * delay_ms;
        }
        // Keeps the queue in the order of the times they come back.
        auto it = tcp_flight_.end();
        while (it != tcp_flight_.begin() && std::prev(it)->back_ms > g.back_ms) --it;
        tcp_flight_.insert(it, g);
      }
    };
    for (int64_t t = start_ms; t < start_ms + ms; t++) {
      if (probes) {
        if (auto pr = bwe.NextProbe(t * kMs)) {
          probe_until_ = t + pr->duration.count();
          probe_rate_ = double(pr->bitrate);
          probes_sent.push_back({*pr, double(bwe.Capacity()), t});
        }
      }
      // Frames of what the rate allows, 30 a second.
      double rate = double(bwe.TargetBitrate());
      if (lag_ms > 0) {
        lagged_.push_back({t, rate});
        while (lagged_.size() > 1 && lagged_[1].first <= t - lag_ms) lagged_.pop_front();
        rate = lagged_.front().second;
      }
      if (content_bps > 0) rate = std::min(rate, content_bps);
      send_credit_ += rate / 1000.0;
      if (t % 33 == 0) {
        int n = int(send_credit_ / (packet * 8));
        send_credit_ -= n * packet * 8.0;
        if (frames_++ == 0 && first_frame_packets > 0) n = first_frame_packets;
        queued_ += n;
      }
      int out = queued_;
      if (paced) {
        double target = double(bwe.TargetBitrate()), pace = 2.5 * target;
        if (double cap = double(bwe.Capacity()); cap > 0)
          pace = std::min(pace, std::max(cap, target));
        pace_credit_ = std::min(pace_credit_ + pace / 1000.0 / 8, pace / 8 * 0.005 + packet);
        out = std::min(queued_, int(std::max(pace_credit_, 0.0) / packet));
        pace_credit_ -= out * double(packet);
      }
      for (int i = 0; i < out; i++) send(t, packet);
      queued_ -= out;
      tcp(t);
      if (t % 10 == 0) queue_samples_ms.push_back(std::max<int64_t>(0, link_free_ns_ / kMs - t));
      if (t < probe_until_) {
        // The probe rate counts the media too; padding fills the rest.
        padding_credit_ += std::max(probe_rate_ - rate, 0.0) / 1000.0 / 8;
        while (padding_credit_ >= padding_packet) {
          padding_credit_ -= padding_packet;
          send(t, padding_packet);
        }
      }
      if (t % 100 == 0 && !pending.empty()) {
        std::vector<PacketFeedback> report;
        if (!delayed_feedback) {
          report.swap(pending);
        } else {
          auto ready = [&](const PacketFeedback& p) {
            return p.arrival_time_ns + delay_ms * kMs <= t * kMs;
          };
          std::copy_if(pending.begin(), pending.end(), std::back_inserter(report), ready);
          std::erase_if(pending, ready);
        }
        for (auto& p : report) p.arrival_time_ns += clock_offset_ns;
        if (!report.empty()) bwe.OnFeedback(report, t * kMs);
        targets.push_back(bwe.TargetBitrate());
        round_trips_ms.push_back(bwe.RoundTrip() / kMs);
        shared_log.push_back(bwe.GetStats().shared);
      }
      ASSERT_GE(bwe.TargetBitrate(), 250000);
      ASSERT_LE(bwe.TargetBitrate(), 10000000);
    }
  }

  // First time (ms) at or after `from_ms` the target reached `bps`, -1 if never.
  int64_t Reached(int64_t from_ms, double bps) const {
    for (size_t i = size_t(from_ms / 100); i < targets.size(); i++)
      if (targets[i] >= bps) return int64_t(i) * 100;
    return -1;
  }

  // Mean target over the last `ms` of reports.
  double MeanLast(int64_t ms) const {
    size_t n = std::min<size_t>(targets.size(), size_t(ms / 100));
    double sum = 0;
    for (size_t i = targets.size() - n; i < targets.size(); i++) sum += targets[i];
    return sum / n;
  }

 private:
  uint16_t seq_ = 65000;  // wraps during the run
  int64_t link_free_ns_ = 0, tokens_ns_ = 0;
  double tokens_ = 0;
  double send_credit_ = 0, pace_credit_ = 0, padding_credit_ = 0, probe_rate_ = 0;
  int64_t probe_until_ = -1;
  int queued_ = 0, frames_ = 0;
  struct TcpSegment {
    int64_t back_ms;  // when its acknowledgement (or news of its loss) arrives
    bool lost = false;
  };
  std::deque<TcpSegment> tcp_flight_;
  std::deque<std::pair<int64_t, double>> lagged_;
  double cwnd_ = 2, ssthresh_ = 1e9;
  int64_t tcp_recovery_until_ = -1;
};

TEST(Estimator, StartsAtInitialAndClimbsToMaxOnAnOpenPath) {
  LinkSim sim;
  EXPECT_EQ(sim.bwe.TargetBitrate(), 2500000);
  sim.Run(0, 30000);
  EXPECT_EQ(sim.bwe.TargetBitrate(), 10000000);
  auto st = sim.bwe.GetStats();
  EXPECT_GT(st.reports, 250u);
  EXPECT_EQ(st.lost, 0u);
}

TEST(Estimator, SettlesBelowABottleneckWithShortQueues) {
  LinkSim sim;
  sim.capacity = [](int64_t) { return 2e6; };
  sim.Run(0, 60000);
  double mean = sim.MeanLast(20000);
  EXPECT_GT(mean, 1.2e6) << "under-uses the link";
  EXPECT_LT(mean, 2.2e6) << "over-shoots the link";
  // Delay-based control keeps the standing queue well below the drop-tail limit.
  sim.max_queue_ms = 0;  // measure the settled phase only
  sim.Run(60000, 10000);
  EXPECT_LT(sim.max_queue_ms, 250);
}

TEST(Estimator, FollowsACapacityDrop) {
  LinkSim sim;
  sim.capacity = [](int64_t t) { return t < 20000 ? 8e6 : 1e6; };
  sim.Run(0, 20000);
  EXPECT_GT(sim.bwe.TargetBitrate(), 5000000);
  sim.Run(20000, 5000);
  EXPECT_LT(sim.bwe.TargetBitrate(), 1300000);
  sim.Run(25000, 20000);
  double mean = sim.MeanLast(10000);
  EXPECT_GT(mean, 0.6e6);
  EXPECT_LT(mean, 1.15e6);
}

TEST(Estimator, BacksOffUnderHeavyRandomLossAndNotBelowTheFloor) {
  LinkSim sim;
  sim.loss = 0.3;
  sim.Run(0, 20000);
  EXPECT_EQ(sim.bwe.TargetBitrate(), 250000);
  EXPECT_GT(sim.bwe.GetStats().lost, 0u);
}

TEST(Estimator, LightLossDoesNotStopGrowth) {
  LinkSim sim;
  sim.loss = 0.01;
  sim.Run(0, 30000);
  EXPECT_GT(sim.bwe.TargetBitrate(), 8000000);
}

TEST(Estimator, ContentLimitedSenderDoesNotInflateTheEstimate) {
  LinkSim sim;
  sim.content_bps = 400000;  // a mostly static screen
  sim.Run(0, 20000);
  // Without probing at higher rates there is no evidence for more than the start value.
  EXPECT_LE(sim.bwe.TargetBitrate(), 2500000);
  EXPECT_GE(sim.bwe.TargetBitrate(), 2000000);
}

// Probes make the estimate climb back in seconds when the capacity returns, and do not push
// it over a link that is full.
TEST(Estimator, ProbesFindReturningCapacityWithinSeconds) {
  LinkSim sim;
  sim.paced = true;
  sim.probes = true;
  sim.capacity = [](int64_t t) { return t >= 10000 && t < 20000 ? 2e6 : 10e6; };
  sim.Run(0, 10000);
  EXPECT_GT(sim.bwe.TargetBitrate(), 8000000);
  sim.Run(10000, 10000);
  double capped = sim.MeanLast(5000);
  EXPECT_GT(capped, 1.4e6);
  EXPECT_LT(capped, 2.1e6);
  sim.max_queue_ms = 0;
  sim.Run(20000, 10000);
  int64_t at = sim.Reached(20000, 8e6);
  ASSERT_GE(at, 0) << "never climbed back";
  EXPECT_LE(at - 20000, 5000);
  EXPECT_GT(sim.bwe.GetStats().probes, 0u);
  EXPECT_LT(sim.max_queue_ms, 250);
}

// Random loss with no queue behind it is not congestion: the estimate still fills the link.
TEST(Estimator, RandomLossWithoutQueueingKeepsTheRate) {
  LinkSim sim;
  sim.paced = true;
  sim.probes = true;
  sim.loss = 0.02;
  sim.capacity = [](int64_t) { return 4e6; };
  sim.Run(0, 30000);
  EXPECT_GT(sim.MeanLast(10000), 0.7 * 4e6);
  EXPECT_LT(sim.MeanLast(10000), 4.2e6);
}

// A start above what the path carries is corrected at the first reports, before the queue
// behind the key frame overflows.
TEST(Estimator, StartAboveThePathIsCorrectedAtOnce) {
  LinkSim sim;
  sim.paced = true;
  sim.first_frame_packets = 60;
  sim.capacity = [](int64_t) { return 1.5e6; };
  sim.Run(0, 301);
  EXPECT_LT(sim.bwe.TargetBitrate(), 1.5e6);
  EXPECT_GT(sim.bwe.TargetBitrate(), 1.0e6);
}

// Probes are asked for at twice the estimate once the path has been quiet for a while, and
// not while it loses packets (lost padding is a gap the viewer waits on).
TEST(Estimator, ProbesOnlyAQuietPathWithoutLoss) {
  auto report = [](int64_t t_ms, bool with_loss) {
    std::vector<PacketFeedback> r;
    for (int i = 0; i < 10; i++) {
      PacketFeedback p;
      p.seq = uint16_t(t_ms / 10 + i);
      p.send_time_ns = (t_ms - 100 + i * 10) * kMs;
      p.arrival_time_ns = p.send_time_ns + 20 * kMs;
      p.size = 1200;
      p.lost = with_loss && i == 3;
      r.push_back(p);
    }
    return r;
  };
  BandwidthEstimator lossy;
  for (int64_t t = 100; t <= 4000; t += 100) {
    lossy.OnFeedback(report(t, true), t * kMs);
    EXPECT_FALSE(lossy.NextProbe(t * kMs).has_value()) << t;
  }
  BandwidthEstimator clean;
  std::optional<ProbeRequest> first;
  int64_t at = 0;
  for (int64_t t = 100; t <= 4000 && !first; t += 100) {
    clean.OnFeedback(report(t, t < 1000), t * kMs);
    first = clean.NextProbe(t * kMs);
    at = t;
  }
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(at, 2900);  // two seconds after the last loss at 900 ms
  EXPECT_EQ(first->bitrate, 2 * clean.TargetBitrate());
  EXPECT_GT(first->duration.count(), 0);
  EXPECT_FALSE(clean.NextProbe((at + 100) * kMs).has_value());  // one at a time

  // A sender whose estimate already covers all it can use is not probed for more.
  clean.SetDemand(clean.TargetBitrate());
  for (int64_t t = at + 100; t <= at + 6000; t += 100) {
    clean.OnFeedback(report(t, false), t * kMs);
    EXPECT_FALSE(clean.NextProbe(t * kMs).has_value()) << t;
  }
  clean.SetDemand(0);
  std::optional<ProbeRequest> again;
  for (int64_t t = at + 6100; t <= at + 9000 && !again; t += 100) {
    clean.OnFeedback(report(t, false), t * kMs);
    again = clean.NextProbe(t * kMs);
  }
  EXPECT_TRUE(again.has_value());
}

// A link that falls from 10 to 2 Mbit/s under a sender running well above 2 Mbit/s fills a
// 200 ms queue in a fraction of a second. Whenever the drop comes (right before a probe too),
// the estimate falls under the new capacity within a few reports, goes low enough to empty
// the queue, and then returns to just under the capacity instead of creeping up from there.
TEST(Estimator, SharpCapacityDropIsFollowedAtOnceAndTheQueueDrained) {
  for (int64_t offset = 0; offset < 3000; offset += 250) {
    SCOPED_TRACE(offset);
    LinkSim sim;
    sim.paced = true;
    sim.probes = true;
    sim.content_bps = 4.5e6;
    sim.queue_limit_ms = 200;
    int64_t drop = 10000 + offset;
    sim.capacity = [drop](int64_t t) { return t < drop ? 10e6 : 2e6; };
    sim.Run(0, drop);
    ASSERT_GT(sim.bwe.TargetBitrate(), 4.5e6);
    sim.max_queue_ms = 0;
    sim.overflowed = 0;
    sim.Run(drop, 3000);
    size_t first = size_t(drop / 100);
    int64_t below = -1;
    for (size_t i = first; i < sim.targets.size() && below < 0; i++)
      if (sim.targets[i] < 2.0e6) below = int64_t(i - first) * 100;
    EXPECT_GE(below, 0);
    EXPECT_LE(below, 100);
    // Caught as the queue grows, before it overflows, unless our own probe was filling it
    // at the moment the link fell.
    bool probing = false;
    for (const auto& pr : sim.probes_sent)
      probing |= pr.at_ms <= drop && pr.at_ms + pr.probe.duration.count() + 100 > drop;
    if (!probing) {
      EXPECT_EQ(sim.overflowed, 0);
    }
    EXPECT_GE(sim.targets.back(), 1.5e6);
    EXPECT_LT(sim.targets.back(), 2.0e6);
  }
}

// Once the path's capacity is known, the estimate stays under it: no second offers the link
// more than it carries (a remote desktop's picture should not lose packets every few seconds
// to find what it already found), probes included, with or without a token bucket's burst
// that lets a short probe through faster than the link sustains.
TEST(Estimator, SettlesUnderTheCapacityWithoutOverrunningIt) {
  for (uint32_t bucket : {0u, 10000u}) {
    SCOPED_TRACE(bucket);
    LinkSim sim;
    sim.paced = true;
    sim.probes = true;
    sim.bucket_bytes = bucket;
    sim.capacity = [](int64_t) { return 2e6; };
    sim.Run(0, 60000);
    double sum = 0;
    for (size_t i = 5; i < 60; i++) {
      double share = sim.sent_per_s[i] * 8 / 2e6;
      EXPECT_LE(share, 1.0) << "second " << i;
      sum += share;
    }
    EXPECT_GT(sum / 55, 0.85);
  }
}

// Under that capacity a probe costs little: it goes only somewhat above it, for long enough
// that a token bucket's burst, which lets a short probe through, cannot pass for more room.
// (In the first seconds, while losses may not have shown yet, probes stay short.)
TEST(Estimator, ProbesUnderAKnownCapacityStayNearIt) {
  LinkSim sim;
  sim.paced = true;
  sim.probes = true;
  sim.bucket_bytes = 10000;
  sim.capacity = [](int64_t) { return 2e6; };
  sim.Run(0, 30000);
  int under = 0;
  for (const auto& p : sim.probes_sent) {
    if (p.capacity <= 0 || p.at_ms < 3000) continue;
    under++;
    EXPECT_LE(p.probe.bitrate, int64_t(1.6 * p.capacity) + 1);
    EXPECT_GT(p.probe.duration, std::chrono::milliseconds(100));
  }
  EXPECT_GE(under, 8);
  EXPECT_GT(sim.bwe.Capacity(), 0);
  // The first frames measure the path and bring the estimate near it: a short probe in the
  // first seconds would only read the bucket's burst as room.
  for (const auto& p : sim.probes_sent) {
    if (p.capacity > 0) {
      EXPECT_GE(p.at_ms, 2000) << p.probe.bitrate;
    }
  }
}

// A router's token bucket lets some 10 kB through at any rate: at a megabit or less a probe
// too short to send more than that beyond the capacity passes whole, and the estimate climbed
// past the capacity only to be cut by half for the queue it made, every few seconds. The
// probes under a known capacity are long enough not to be fooled (and their longer queue is
// not cut for), and the estimate stays near the capacity.
TEST(Estimator, ProbesAreNotFooledByATokenBucketOnASlowLink) {
  for (double cap : {0.6e6, 1e6, 2e6}) {
    SCOPED_TRACE(cap);
    LinkSim sim;
    sim.paced = true;
    sim.probes = true;
    sim.delayed_feedback = true;
    sim.delay_ms = 50;
    sim.bucket_bytes = 10000;
    sim.capacity = [cap](int64_t) { return cap; };
    sim.Run(0, 40000);
    int64_t low = INT64_MAX, high = 0;
    for (size_t i = 150; i < sim.targets.size(); i++) {
      low = std::min(low, sim.targets[i]);
      high = std::max(high, sim.targets[i]);
    }
    EXPECT_GT(double(low), 0.6 * cap);
    EXPECT_LT(double(high), 1.15 * cap);
    for (const auto& p : sim.probes_sent)
      EXPECT_LE(p.probe.duration, std::chrono::milliseconds(300));
  }
}

// ... and that ceiling lifts when the link grows by less than a probe's step.
TEST(Estimator, CapacityCeilingLiftsWhenTheLinkGrowsALittle) {
  LinkSim sim;
  sim.paced = true;
  sim.probes = true;
  sim.bucket_bytes = 10000;
  sim.capacity = [](int64_t t) { return t < 30000 ? 2e6 : 2.6e6; };
  sim.Run(0, 60000);
  EXPECT_GT(sim.MeanLast(10000), 2.1e6);
  EXPECT_LT(sim.MeanLast(10000), 2.6e6);
}

// Bytes per second over [from_s, to_s) of a per-second series.
double PerSecond(const std::vector<double>& v, size_t from_s, size_t to_s) {
  double sum = 0;
  for (size_t i = from_s; i < to_s && i < v.size(); i++) sum += v[i];
  return sum / double(to_s - from_s);
}

// A link of 2 Mbit/s with 50 ms each way and a 300 ms drop-tail queue, the video alone for
// 20 s, then a bulk TCP flow through the same queue, later gone again.
void ShareLink(LinkSim& sim) {
  sim.paced = true;
  sim.probes = true;
  sim.delayed_feedback = true;
  sim.delay_ms = 50;
  sim.queue_limit_ms = 300;
  sim.capacity = [](int64_t) { return 2e6; };
  sim.tcp_from_ms = 20000;
}

// A loss-based flow keeps the queue full whatever the video does: backing off for the queue
// only hands the link to it, second after second, down to the floor. Once the queue is seen
// to stay though the video went under its share, the video follows loss instead, and both
// keep a fair part of the link; with the video alone the queue stays short.
TEST(Estimator, HoldsItsShareAgainstALossBasedFlow) {
  LinkSim sim;
  ShareLink(sim);
  sim.Run(0, 20000);
  EXPECT_FALSE(sim.bwe.GetStats().shared);
  // Delay-first while alone: most of the link, a short queue.
  EXPECT_GT(PerSecond(sim.ours_per_s, 10, 20) * 8, 0.75 * 2e6);
  std::vector<int64_t> alone(sim.queue_samples_ms.begin() + 1000, sim.queue_samples_ms.end());
  std::sort(alone.begin(), alone.end());
  EXPECT_LT(alone[alone.size() * 95 / 100], 100);

  sim.Run(20000, 40000);
  EXPECT_TRUE(sim.bwe.GetStats().shared);
  double ours = PerSecond(sim.ours_per_s, 30, 60) * 8, tcp = PerSecond(sim.tcp_per_s, 30, 60) * 8;
  EXPECT_GE(ours, 0.35 * 2e6) << "tcp " << tcp;
  EXPECT_GE(tcp, 0.35 * 2e6) << "ours " << ours;
  // No second in which the video starves.
  for (size_t s = 25; s < 60; s++) EXPECT_GE(sim.ours_per_s[s] * 8, 0.2 * 2e6) << "second " << s;
}

// The round trip the feedback shows (what a retransmission takes): the path's own (50 ms each
// way, a report every 100 ms) while the video is alone, and the queue the flow keeps full on
// top of it; never less than the path's.
TEST(Estimator, RoundTripIncludesTheQueue) {
  LinkSim sim;
  ShareLink(sim);
  EXPECT_EQ(sim.bwe.RoundTrip(), 0);
  sim.Run(0, 50000);
  std::vector<int64_t> alone, shared;
  for (size_t i = 10; i < sim.round_trips_ms.size(); i++) {
    int64_t rtt = sim.round_trips_ms[i];
    EXPECT_GE(rtt, 100) << i;
    EXPECT_LE(rtt, 2 * 50 + 300 + 100 + 20) << i;
    if (i >= 100 && i < 200) alone.push_back(rtt);
    if (i >= 300) shared.push_back(rtt);
  }
  ASSERT_FALSE(alone.empty());
  ASSERT_FALSE(shared.empty());
  std::sort(alone.begin(), alone.end());
  std::sort(shared.begin(), shared.end());
  EXPECT_LT(alone[alone.size() / 2], 160);
  EXPECT_GT(shared[shared.size() / 2], 200);
}

// When the flow ends, the queue drains and the video is delay-first again: it takes the
// link back and keeps the queue short.
TEST(Estimator, ReturnsToDelayFirstWhenTheQueuesOwnerLeaves) {
  LinkSim sim;
  ShareLink(sim);
  sim.tcp_until_ms = 50000;
  sim.Run(0, 50000);
  ASSERT_TRUE(sim.bwe.GetStats().shared);
  sim.Run(50000, 20000);
  EXPECT_FALSE(sim.bwe.GetStats().shared);
  EXPECT_GT(PerSecond(sim.ours_per_s, 60, 70) * 8, 0.75 * 2e6);
  std::vector<int64_t> after(sim.queue_samples_ms.begin() + 6000, sim.queue_samples_ms.end());
  std::sort(after.begin(), after.end());
  EXPECT_LT(after[after.size() * 95 / 100], 100);
}

// Sharing, loss is the signal, and heavy loss (a policer, a collapsing link) still takes the
// rate down past the share's floor: the loss-based bound holds in every mode.
TEST(Estimator, HeavyLossWhileSharingStillBacksOff) {
  LinkSim sim;
  ShareLink(sim);
  sim.Run(0, 30000);
  ASSERT_TRUE(sim.bwe.GetStats().shared);
  double shared = sim.MeanLast(5000);
  EXPECT_GE(shared, 0.25 * 2e6);
  sim.loss = 0.2;
  sim.Run(30000, 10000);
  EXPECT_LT(sim.MeanLast(2000), 0.5 * shared);
  EXPECT_LT(sim.bwe.GetStats().loss_based, 0.25 * 2e6);
}

// A queue of the video's own making (the link falling under it) is drained by backing off,
// and is not taken for somebody else's.
TEST(Estimator, OwnStandingQueueIsNotTakenForAnotherFlows) {
  for (int64_t queue_ms : {100, 300}) {
    SCOPED_TRACE(queue_ms);
    LinkSim sim;
    ShareLink(sim);
    sim.tcp_from_ms = -1;
    sim.queue_limit_ms = queue_ms;
    sim.capacity = [](int64_t t) { return t < 20000 ? 4e6 : 1e6; };
    for (int64_t t = 0; t < 40000; t += 500) {
      sim.Run(t, 500);
      EXPECT_FALSE(sim.bwe.GetStats().shared) << t;
    }
    EXPECT_GT(PerSecond(sim.ours_per_s, 30, 40) * 8, 0.75 * 1e6);
  }
}

// After a fall an encoder sends what it made for the rate before for a while, and the
// repairs of what the queue lost add to it: the queue stands a few seconds though the
// estimate came down, and it is still ours. Taken for another flow's, the rate would follow
// loss into it and lose more. (RFC 8867's variable capacity: 1, 2.5, then 0.6 Mbit/s.)
TEST(Estimator, AFallTheEncoderFollowsLateIsNotTakenForAnotherFlows) {
  for (int64_t lag_ms : {0, 500, 1000}) {
    SCOPED_TRACE(lag_ms);
    LinkSim sim;
    ShareLink(sim);
    sim.tcp_from_ms = -1;
    sim.lag_ms = lag_ms;
    sim.capacity = [](int64_t t) { return t < 14000 ? 1e6 : t < 21000 ? 2.5e6 : 0.6e6; };
    sim.Run(0, 35000);
    for (size_t i = 0; i < sim.shared_log.size(); i++) ASSERT_FALSE(sim.shared_log[i]) << i;
    EXPECT_GT(PerSecond(sim.ours_per_s, 28, 35) * 8, 0.7 * 0.6e6);
  }
}

TEST(Estimator, ToleratesOddReports) {
  BandwidthEstimator bwe;
  bwe.OnFeedback({}, 0);
  // All lost, arrival clock jumping backwards, reordered and duplicated packets.
  std::vector<PacketFeedback> all_lost(50);
  for (size_t i = 0; i < all_lost.size(); i++) {
    all_lost[i].seq = uint16_t(i);
    all_lost[i].send_time_ns = int64_t(i) * kMs;
    all_lost[i].size = 1200;
    all_lost[i].lost = true;
  }
  bwe.OnFeedback(all_lost, 600 * kMs);
  std::vector<PacketFeedback> odd;
  for (int i = 0; i < 60; i++) {
    PacketFeedback p;
    p.seq = uint16_t(100 + i);
    p.send_time_ns = (700 + (i % 7) * 9) * kMs;
    p.arrival_time_ns = (i % 2 ? -5000 : 900000) * kMs;
    p.size = 1200;
    odd.push_back(p);
    odd.push_back(p);
  }
  bwe.OnFeedback(odd, 1300 * kMs);
  EXPECT_GE(bwe.TargetBitrate(), 250000);
  EXPECT_LE(bwe.TargetBitrate(), 10000000);
  auto st = bwe.GetStats();
  EXPECT_EQ(st.reports, 3u);
  EXPECT_EQ(st.lost, 50u);
  EXPECT_EQ(st.packets, 120u);
}

TEST(Estimator, OptionsAreClampedSensibly) {
  BandwidthEstimator bwe(
      {.initial_bitrate = 50'000'000, .min_bitrate = 250000, .max_bitrate = 10000000});
  EXPECT_EQ(bwe.TargetBitrate(), 10000000);
}

}  // namespace
}  // namespace rtc

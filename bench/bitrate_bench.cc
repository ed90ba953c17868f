// Sent bitrate following a capped link: two network namespaces joined by a veth pair, the
// host's side shaped to 2 Mbit/s, host::Serve in one namespace and headless Chromium in the
// other. The host streams a private Xvfb whose content changes every frame, so the encoder
// would use far more than the link carries. Reports, second by second, the encoder target
// the host set, the video it encoded and what the host offered to the link (what the shaper
// sent, dropped and still held), then the time until the offered rate stays under the cap,
// and the longest gap between decoded frames the viewer saw.
//
//   bitrate_bench [--seconds N] [--kbit N] [--width W --height H]
//
// Needs root (ip netns, tc). The namespaces are removed on every way out.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "bench_util.h"
#include "media/source.h"
#include "rtc/rtc.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kHostNS = "corvane-bench-h";
constexpr const char* kViewerNS = "corvane-bench-v";
constexpr const char* kHostDev = "cvbench-h";
constexpr const char* kViewerDev = "cvbench-v";
constexpr const char* kHostAddr = "10.231.77.1";
constexpr const char* kViewerAddr = "10.231.77.2";

bool Sh(const std::string& cmd, bool quiet = false) {
  std::string c = cmd + (quiet ? " >/dev/null 2>&1" : "");
  int rc = std::system(c.c_str());
  if (rc != 0 && !quiet) std::fprintf(stderr, "bitrate_bench: failed: %s\n", cmd.c_str());
  return rc == 0;
}

void RemoveNamespaces() {
  // Deleting a namespace also deletes its end of the veth pair, and with it the other end.
  Sh(std::string("ip netns del ") + kHostNS, true);
  Sh(std::string("ip netns del ") + kViewerNS, true);
}

void OnSignal(int sig) {
  RemoveNamespaces();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Creates both namespaces and the shaped link; returns the shaper's description.
bool SetUpNetwork(int kbit, std::string* shaper) {
  RemoveNamespaces();
  std::string h = kHostNS, v = kViewerNS, hd = kHostDev, vd = kViewerDev;
  bool ok = Sh("ip netns add " + h) && Sh("ip netns add " + v) &&
            Sh("ip link add " + hd + " type veth peer name " + vd) &&
            Sh("ip link set " + hd + " netns " + h) && Sh("ip link set " + vd + " netns " + v) &&
            Sh("ip -n " + h + " addr add " + kHostAddr + "/30 dev " + hd) &&
            Sh("ip -n " + v + " addr add " + kViewerAddr + "/30 dev " + vd) &&
            Sh("ip -n " + h + " link set " + hd + " up") &&
            Sh("ip -n " + v + " link set " + vd + " up") && Sh("ip -n " + h + " link set lo up") &&
            Sh("ip -n " + v + " link set lo up") &&
            // Chromium gathers candidates only on the interface of the default route.
            Sh("ip -n " + v + " route add default via " + kHostAddr) &&
            Sh("ip -n " + h + " route add default via " + kViewerAddr);
  if (!ok) return false;
  // netem's rate where the kernel has it; otherwise a token bucket with a 200 ms queue.
  std::string rate = std::to_string(kbit) + "kbit";
  std::string netem = "netem rate " + rate + " limit 40";
  std::string tbf = "tbf rate " + rate + " burst 10kb latency 200ms";
  if (Sh("tc -n " + h + " qdisc add dev " + hd + " root " + netem, true)) {
    *shaper = netem;
    return true;
  }
  if (Sh("tc -n " + h + " qdisc add dev " + hd + " root " + tbf)) {
    *shaper = tbf + " (this kernel has no netem)";
    return true;
  }
  return false;
}

bool EnterNamespace(const char* name) {
  std::string path = std::string("/run/netns/") + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

// The shaper's counters: bytes and packets sent, packets dropped, bytes queued.
struct Qdisc {
  double t = 0;
  uint64_t bytes = 0, pkts = 0, dropped = 0, backlog = 0;
};

bool ReadQdisc(Qdisc* q) {
  std::string cmd = std::string("tc -s -n ") + kHostNS + " qdisc show dev " + kHostDev;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  pclose(p);
  static const std::regex sent(R"(Sent (\d+) bytes (\d+) pkt \(dropped (\d+))");
  static const std::regex backlog(R"(backlog (\d+)b)");
  std::smatch m;
  if (!std::regex_search(text, m, sent)) return false;
  q->bytes = std::stoull(m[1]);
  q->pkts = std::stoull(m[2]);
  q->dropped = std::stoull(m[3]);
  if (std::regex_search(text, m, backlog)) q->backlog = std::stoull(m[1]);
  q->t = bench::Now();
  return true;
}

// Bytes offered to the link up to each reading: what the shaper sent, what it holds and what
// it dropped, the dropped packets counted at the mean size of the packets sent meanwhile.
struct Offer {
  double t = 0, bytes = 0, dropped = 0;
};

std::vector<Offer> Offered(const std::vector<Qdisc>& qd) {
  std::vector<Offer> out;
  double mean = 1200, total = 0;
  for (size_t i = 0; i < qd.size(); i++) {
    const Qdisc& q = qd[i];
    if (i > 0) {
      const Qdisc& p = qd[i - 1];
      if (q.pkts > p.pkts) mean = double(q.bytes - p.bytes) / double(q.pkts - p.pkts);
      total += double(q.bytes - p.bytes) + (double(q.backlog) - double(p.backlog)) +
               double(q.dropped - p.dropped) * mean;
    } else {
      total = double(q.bytes) + double(q.backlog);
    }
    out.push_back({q.t, total, double(q.dropped)});
  }
  return out;
}

// The screen source with every frame and every bitrate change recorded on the way.
class MeteredSource : public media::Source,
                      public media::RateController,
                      public media::PerfReporter {
 public:
  struct Event {
    double t;
    int64_t value;
  };

  explicit MeteredSource(media::SourcePtr inner) : inner_(std::move(inner)) {
    auto in = inner_->Frames();
    pump_ = std::thread([this, in] {
      while (auto f = in->Pop(base::Context::Background())) {
        {
          std::lock_guard<std::mutex> lk(mu_);
          frames_.push_back({bench::Now(), int64_t(f->Data.size())});
        }
        out_->TryPush(std::move(*f));
      }
      out_->Close();
    });
  }
  ~MeteredSource() override {
    inner_->Close();
    if (pump_.joinable()) pump_.join();
  }
  base::Error Close() override { return inner_->Close(); }
  base::Error Err() const override { return inner_->Err(); }
  std::shared_ptr<base::Queue<media::Frame>> Frames() override { return out_; }
  void RequestKeyframe() override { inner_->RequestKeyframe(); }
  void SetBitrate(int bps) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      rates_.push_back({bench::Now(), bps});
    }
    if (auto rc = std::dynamic_pointer_cast<media::RateController>(inner_)) rc->SetBitrate(bps);
  }
  media::Perf Perf() override {
    if (auto pr = std::dynamic_pointer_cast<media::PerfReporter>(inner_)) return pr->Perf();
    return {};
  }
  std::vector<Event> FrameLog() {
    std::lock_guard<std::mutex> lk(mu_);
    return frames_;
  }
  std::vector<Event> RateLog() {
    std::lock_guard<std::mutex> lk(mu_);
    return rates_;
  }

 private:
  media::SourcePtr inner_;
  std::shared_ptr<base::Queue<media::Frame>> out_ = std::make_shared<base::Queue<media::Frame>>(64);
  std::thread pump_;
  std::mutex mu_;
  std::vector<Event> frames_, rates_;
};

int Run(int seconds, int kbit, int width, int height) {
  std::string shaper, why;
  if (!SetUpNetwork(kbit, &shaper)) return 1;
  // Every thread made from here on (ours, GStreamer's) lives in the host's namespace.
  if (!EnterNamespace(kHostNS)) {
    std::fprintf(stderr, "bitrate_bench: cannot enter %s: %s\n", kHostNS, std::strerror(errno));
    return 1;
  }
  bench::PrivateX x;
  if (!x.Start(width, height, &why)) {
    std::fprintf(stderr, "bitrate_bench: %s\n", why.c_str());
    return 1;
  }
  bench::Animator anim;
  if (!anim.Start(width, height, 30)) {
    std::fprintf(stderr, "bitrate_bench: cannot draw on the display\n");
    return 1;
  }
  rtc::Prepare();

  const std::string password = "correct horse battery";
  host::Config cfg = bench::BaseConfig(password, 1000);
  cfg.LocalAddresses = {kHostAddr};
  std::mutex srcMu;
  std::shared_ptr<MeteredSource> metered;
  cfg.NewSource = [&]() -> base::Result<media::SourcePtr> {
    auto s = media::OpenScreen();
    if (!s.ok()) return s.error();
    auto m = std::make_shared<MeteredSource>(*s);
    std::lock_guard<std::mutex> lk(srcMu);
    metered = m;
    return media::SourcePtr(m);
  };

  bench::Viewer viewer;
  if (!viewer.Start({{"BENCH_MODE", "freeze"},
                     {"BENCH_SESSION", "bench-session"},
                     {"BENCH_PASSWORD", password}},
                    {"/usr/sbin/ip", "netns", "exec", kViewerNS})) {
    std::fprintf(stderr, "bitrate_bench: could not start the viewer\n");
    return 1;
  }
  auto ready = viewer.Next(60s);
  if (ready.value("type", "") != "ready") {
    std::fprintf(stderr, "bitrate_bench: viewer did not start: %s\n", ready.dump().c_str());
    return 1;
  }
  std::printf(
      "bitrate_bench: %dx%d screen changing 30 times a second, link %s %s -> %s: %s, %d s\n\n",
      width, height, kHostNS, kHostAddr, kViewerAddr, shaper.c_str(), seconds);
  std::fflush(stdout);

  // The shaper's counters four times a second while the session runs.
  std::vector<Qdisc> qd;
  std::mutex qdMu;
  base::Event stopSampling;
  std::thread sampler([&] {
    do {
      Qdisc q;
      if (ReadQdisc(&q)) {
        std::lock_guard<std::mutex> lk(qdMu);
        qd.push_back(q);
      }
    } while (!stopSampling.Wait(base::After(250ms)));
  });

  // The viewer's clock (Date.now) against ours.
  const double wallOffset =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      bench::Now();
  struct Sample {
    double t;  // our clock
    double bytes, frames;
  };
  std::vector<Sample> samples;
  base::Json result;
  auto sig = std::make_shared<bench::PipeSignaling>(viewer, "bench-session", 1);
  {
    bench::Session session(sig, cfg);
    viewer.SendJson(base::Json{{"type", "run"}, {"run", 1}, {"seconds", seconds}});
    for (;;) {
      auto j = viewer.Next(std::chrono::seconds(seconds + 60));
      if (j.is_null()) {
        std::fprintf(stderr, "bitrate_bench: the viewer went silent\n");
        break;
      }
      std::string type = j.value("type", "");
      if (type == "signal") {
        sig->Signals().TryPush(j["payload"].dump());
      } else if (type == "sample") {
        samples.push_back({j.value("wall", 0.0) / 1000 - wallOffset, j.value("bytes", 0.0),
                           j.value("frames", 0.0)});
      } else if (type == "error") {
        std::fprintf(stderr, "bitrate_bench: viewer: %s\n", j.value("message", "").c_str());
        break;
      } else if (type == "result") {
        result = j;
        break;
      }
    }
  }
  stopSampling.Set();
  sampler.join();
  anim.Stop();
  if (result.is_null()) return 1;

  std::shared_ptr<MeteredSource> src;
  {
    std::lock_guard<std::mutex> lk(srcMu);
    src = metered;
  }
  if (!src) return 1;
  auto frames = src->FrameLog();
  auto rates = src->RateLog();
  if (frames.empty()) return 1;
  const double t0 = frames.front().t;  // the first frame the host sent
  const double end = t0 + seconds;
  const double cap = kbit * 1000.0;

  auto encodedIn = [&](double a, double b) {
    double bytes = 0;
    for (auto& f : frames)
      if (f.t >= a && f.t < b) bytes += double(f.value);
    return bytes * 8 / (b - a);
  };
  auto targetAt = [&](double t) {
    int64_t r = 0;
    for (auto& e : rates)
      if (e.t <= t) r = e.value;
    return r;
  };
  // Offered rate and dropped packets between the counter readings nearest to a and b.
  const std::vector<Offer> offers = Offered(qd);
  auto nearest = [&](double t) -> const Offer* {
    const Offer* best = nullptr;
    for (auto& o : offers)
      if (!best || std::fabs(o.t - t) < std::fabs(best->t - t)) best = &o;
    return best;
  };
  auto offeredIn = [&](double a, double b) -> double {
    const Offer* oa = nearest(a);
    const Offer* ob = nearest(b);
    if (!oa || !ob || ob->t - oa->t < 0.1) return -1;
    return (ob->bytes - oa->bytes) * 8 / (ob->t - oa->t);
  };
  auto droppedIn = [&](double a, double b) -> double {
    const Offer* oa = nearest(a);
    const Offer* ob = nearest(b);
    return oa && ob ? ob->dropped - oa->dropped : -1;
  };
  auto receivedIn = [&](double a, double b) -> double {
    const Sample* sa = nullptr;
    const Sample* sb = nullptr;
    for (auto& s : samples) {
      if (!sa || std::fabs(s.t - a) < std::fabs(sa->t - a)) sa = &s;
      if (!sb || std::fabs(s.t - b) < std::fabs(sb->t - b)) sb = &s;
    }
    if (!sa || !sb || sb->t - sa->t < 0.5) return -1;
    return (sb->bytes - sa->bytes) * 8 / (sb->t - sa->t);
  };

  std::printf("%6s %12s %13s %13s %13s %14s\n", "t s", "target kbps", "encoded kbps",
              "offered kbps", "dropped pkts", "received kbps");
  for (int k = 0; k < seconds; k++) {
    double a = t0 + k, b = a + 1;
    double off = offeredIn(a, b), rec = receivedIn(a, b);
    std::printf("%6d %12lld %13.0f %13s %13.0f %14s\n", k, (long long)(targetAt(b) / 1000),
                encodedIn(a, b) / 1000,
                off < 0 ? "-" : std::to_string(std::lround(off / 1000)).c_str(), droppedIn(a, b),
                rec < 0 ? "-" : std::to_string(std::lround(rec / 1000)).c_str());
  }

  // Settled: from then on every one-second window (in steps of 250 ms) stays under the cap.
  // Also the first window back under the cap after having been above it.
  double lastOver = -1, lastOverEncoded = -1, firstUnder = -1;
  bool wasOver = false;
  for (double a = t0; a + 1 <= end + 1e-9; a += 0.25) {
    double off = offeredIn(a, a + 1);
    if (off > cap) {
      lastOver = a + 1 - t0;
      wasOver = true;
    } else if (off >= 0 && wasOver && firstUnder < 0) {
      firstUnder = a + 1 - t0;
    }
    if (encodedIn(a, a + 1) > cap) lastOverEncoded = a + 1 - t0;
  }
  auto settle = [&](double last) {
    if (last < 0) return std::string("never above the cap");
    if (last >= seconds - 1e-9) return std::string("did not settle within the run");
    char b[64];
    std::snprintf(b, sizeof b, "%.2f s after the first frame", last);
    return std::string(b);
  };
  Qdisc lastQ;
  {
    std::lock_guard<std::mutex> lk(qdMu);
    if (!qd.empty()) lastQ = qd.back();
  }
  double tail0 = t0 + seconds / 2.0;
  std::printf("\ncap %d kbit/s; first frame %.0f ms after the offer\n", kbit,
              result["marks"].value("frame", 0.0));
  std::printf("settled under the cap (offered to the link): %s\n", settle(lastOver).c_str());
  std::printf("settled under the cap (encoded video):       %s\n", settle(lastOverEncoded).c_str());
  if (firstUnder >= 0)
    std::printf("first back under the cap (offered):          %.2f s after the first frame\n",
                firstUnder);
  double encTail = encodedIn(tail0, end), tgtTail = 0;
  {
    int n = 0;
    for (double t = tail0 + 0.5; t < end; t += 0.5, n++) tgtTail += double(targetAt(t));
    if (n) tgtTail /= n;
  }
  if (tgtTail > 0)
    std::printf("encoder output against its target, second half: %.0f%%\n",
                100 * encTail / tgtTail);
  std::printf("second half of the run: encoded %.0f kbps, offered %.0f kbps, received %.0f kbps\n",
              encodedIn(tail0, end) / 1000, offeredIn(tail0, end) / 1000,
              receivedIn(tail0, end) / 1000);
  std::printf("shaper: %llu packets sent, %llu dropped\n", (unsigned long long)lastQ.pkts,
              (unsigned long long)lastQ.dropped);
  std::printf(
      "longest freeze (gap between decoded frames): %.0f ms, at %.1f s after the viewer's first "
      "frame\n",
      result.value("maxGap", 0.0), result.value("maxGapAt", 0.0) / 1000);
  std::string gaps;
  for (auto& g : result["gaps"]) {
    char b[64];
    std::snprintf(b, sizeof b, "%s%d ms at %.1f s", gaps.empty() ? "" : ", ", g[1].get<int>(),
                  g[0].get<int>() / 1000.0);
    gaps += b;
  }
  std::printf("gaps over 200 ms: %s\n", gaps.empty() ? "none" : gaps.c_str());
  std::printf(
      "viewer: %d frames decoded, %d dropped, %d packets lost, %d NACK, %d PLI; Chromium's "
      "freeze count %d (%.2f s in total)\n",
      result.value("frames", 0), result.value("framesDropped", 0), result.value("packetsLost", 0),
      result.value("nackCount", 0), result.value("pliCount", 0), result.value("freezeCount", 0),
      result.value("totalFreezesDuration", 0.0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30, kbit = 2000, width = 1280, height = 720;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
      seconds = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--kbit") && i + 1 < argc)
      kbit = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--width") && i + 1 < argc)
      width = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--height") && i + 1 < argc)
      height = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr,
                   "usage: bitrate_bench [--seconds N] [--kbit N] [--width W --height H]\n");
      return 2;
    }
  }
  seconds = std::max(seconds, 5);
  kbit = std::max(kbit, 100);
  if (!bench::ViewerAvailable()) return 1;
  if (geteuid() != 0) {
    std::fprintf(stderr, "bitrate_bench: needs root for ip netns and tc\n");
    return 1;
  }
  std::atexit(RemoveNamespaces);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGHUP, OnSignal);
  signal(SIGABRT, OnSignal);
  signal(SIGSEGV, OnSignal);
  int rc = Run(seconds, kbit, width, height);
  RemoveNamespaces();
  return rc;
}

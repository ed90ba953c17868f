// Sent bitrate on a shaped link, the host set side by side with Chromium's own WebRTC sender.
// Two network namespaces joined through a third that delays every packet both ways (a
// vde_switch hub and a wirefilter between two taps; the kernel here has no netem), 50 ms each
// way unless a scenario says otherwise, and on its way out towards the viewer shapes them (a
// token bucket holding up to 300 ms: a router's queue). The scenarios add random loss (an
// nftables rule on the host's end), loss in runs, jitter with reordering, and TCP uploads
// from the host's side over the same link. Every scenario runs three times,
// each from fresh processes and a fresh connection over the same link:
//   host             host::Serve in the host namespace streams a private Xvfb that
//                    bench::Animator redraws 30 times a second; headless Chromium in the other
//                    namespace is the viewer (bench_viewer.js, mode "freeze");
//   chromium-motion  a Chromium in the host namespace sends the same kind of picture from a
//                    canvas as H.264 (bench_sender.js) to a Chromium in the other namespace
//                    (bench_viewer.js, mode "receive");
//   chromium-detail  the same with the track's contentHint set to "detail".
// The receiving page measures the same way for all three: gaps between presented frames
// (requestVideoFrameCallback), the received bytes, decoded frames and picture height four times a
// second. The encoder's output and target come from the host's source (what it encoded, what
// SetBitrate asked) or from the Chromium sender's outbound-rtp statistics once a second; what the
// sender offered to the link from the shaper's counters. The figures per run and a table per
// scenario follow, and at the end one RESULT line per scenario and side.
//
//   bitrate_bench [--scenario S1|S2|S3|T1|T2|V1|V2|J1|L1|M1[,...]|all]
//                 [--side host|chromium-motion|chromium-detail|all]
//                 [--seconds N] [--width W --height H]
//
// Needs root (ip netns, tc, nft). The namespaces are removed on every way out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "bench_util.h"
#include "e2e/fixture.h"
#include "media/source.h"
#include "rtc/rtc.h"

using namespace std::chrono_literals;

namespace {

// The namespaces are named for this process, so that two runs on one machine (two developers)
// do not remove each other's.
const char* NamespaceName(const char* role) {
  static std::vector<std::string>* names = new std::vector<std::string>();
  names->reserve(4);
  names->push_back(std::string("corvane-bench-") + role + "-" + std::to_string(getpid()));
  return names->back().c_str();
}
const char* const kHostNS = NamespaceName("h");
const char* const kViewerNS = NamespaceName("v");
constexpr const char* kHostDev = "cvbench-h";
constexpr const char* kViewerDev = "cvbench-v";
constexpr const char* kHostAddr = "10.231.77.1";
constexpr const char* kViewerAddr = "10.231.77.2";
constexpr const char* kLossTable = "corvane_bench";

// ---------------------------------------------------------------------------------------
// The link

bool Sh(const std::string& cmd, bool quiet = false) {
  std::string c = cmd + (quiet ? " >/dev/null 2>&1" : "");
  int rc = std::system(c.c_str());
  if (rc != 0 && !quiet) std::fprintf(stderr, "bitrate_bench: failed: %s\n", cmd.c_str());
  return rc == 0;
}

std::string Capture(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  pclose(p);
  return text;
}

// The delay line: a namespace between the two holding a bridge on each side, each with a tap
// device; a vde_switch hub on one tap and a wirefilter between the hub and the other tap
// delay every frame that crosses, both ways. (The kernel here has no netem.)
const char* const kMidNS = NamespaceName("m");
// The bottleneck: the middle namespace's way out towards the viewer, a router's queue on the
// path. (A shaper on the host's own interface would push back on the host's sockets, TCP's
// included, before its queue ever filled: no router does that.)
constexpr const char* kShapedDev = "cvb-mv";
const std::string& DelayDir() {
  // Never destroyed: the clean-up at exit still needs it.
  static const std::string* dir =
      new std::string("/tmp/corvane-bench-delay-" + std::to_string(getpid()));
  return *dir;
}

// Ends the delay line's processes (their pid files are in DelayDir()).
void StopDelay(bool hub) {
  for (const char* name : {"wirefilter", "hub"}) {
    if (!hub && std::string(name) == "hub") continue;
    std::string pidFile = DelayDir() + "/" + name + ".pid";
    FILE* f = std::fopen(pidFile.c_str(), "r");
    if (!f) continue;
    long pid = 0;
    // The wirefilter's file names its session (setsid): the shell, its sleep and itself.
    bool group = std::string(name) == "wirefilter";
    if (std::fscanf(f, "%ld", &pid) == 1 && pid > 1)
      kill(group ? -pid_t(pid) : pid_t(pid), SIGTERM);
    std::fclose(f);
    std::remove(pidFile.c_str());
  }
}

void RemoveNamespaces() {
  StopDelay(true);
  // Deleting a namespace also deletes its end of the veth pair, and with it the other end,
  // the shaper and the loss rule.
  for (const char* ns : {kHostNS, kViewerNS, kMidNS}) {
    Sh(std::string("ip netns del ") + ns, true);
    Sh(std::string("rm -rf /etc/netns/") + ns, true);
  }
  Sh("rm -rf " + DelayDir(), true);
}

void OnSignal(int sig) {
  RemoveNamespaces();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Creates the three namespaces, the veth pairs from the host's and the viewer's into the
// middle one and its bridges and taps, and starts the hub (no delay yet, nothing shaped).
bool SetUpNetwork() {
  RemoveNamespaces();
  std::string h = kHostNS, v = kViewerNS, m = kMidNS, hd = kHostDev, vd = kViewerDev;
  std::string mx = "ip -n " + m + " ";
  bool ok = Sh("ip netns add " + h) && Sh("ip netns add " + v) && Sh("ip netns add " + m) &&
            Sh("ip link add " + hd + " netns " + h + " type veth peer name cvb-mh netns " + m) &&
            Sh("ip link add " + vd + " netns " + v + " type veth peer name cvb-mv netns " + m) &&
            Sh(mx + "tuntap add dev cvb-ta mode tap") &&
            Sh(mx + "tuntap add dev cvb-tb mode tap") && Sh(mx + "link add cvb-ba type bridge") &&
            Sh(mx + "link add cvb-bb type bridge") && Sh(mx + "link set cvb-mh master cvb-ba") &&
            Sh(mx + "link set cvb-ta master cvb-ba") && Sh(mx + "link set cvb-mv master cvb-bb") &&
            Sh(mx + "link set cvb-tb master cvb-bb");
  for (const char* dev : {"cvb-mh", "cvb-mv", "cvb-ta", "cvb-tb", "cvb-ba", "cvb-bb", "lo"})
    ok = ok && Sh(mx + "link set " + dev + " up");
  ok = ok && Sh("ip -n " + h + " addr add " + kHostAddr + "/30 dev " + hd) &&
       Sh("ip -n " + v + " addr add " + kViewerAddr + "/30 dev " + vd) &&
       Sh("ip -n " + h + " link set " + hd + " up") &&
       Sh("ip -n " + v + " link set " + vd + " up") && Sh("ip -n " + h + " link set lo up") &&
       Sh("ip -n " + v + " link set lo up") &&
       // Chromium gathers candidates only on the interface of the default route.
       Sh("ip -n " + v + " route add default via " + kHostAddr) &&
       Sh("ip -n " + h + " route add default via " + kViewerAddr);
  // `ip netns exec` puts these in place of /etc/resolv.conf: no name server but loopback, so
  // Chromium asks nobody outside.
  for (const char* ns : {kHostNS, kViewerNS})
    ok = ok && Sh(std::string("mkdir -p /etc/netns/") + ns + " && echo 'nameserver 127.0.0.1' > " +
                  "/etc/netns/" + ns + "/resolv.conf");
  const std::string dir = DelayDir();
  ok = ok && Sh("mkdir -p " + dir) &&
       Sh("ip netns exec " + m + " vde_switch --daemon --hub --tap cvb-ta --sock " + dir +
          "/sw --pidfile " + dir + "/hub.pid </dev/null >" + dir + "/hub.log 2>&1");
  for (int i = 0; i < 50 && ok && access((dir + "/sw/ctl").c_str(), F_OK) != 0; i++)
    std::this_thread::sleep_for(20ms);
  return ok;
}

// How the delay line treats frames, the same both ways.
struct PathShape {
  int delayMs = 50;         // one way
  int jitterMs = 0;         // each frame's delay varies uniformly by up to this either way
  bool reorder = false;     // frames may overtake each other (otherwise the order stays)
  double burstLossPct = 0;  // loss in runs (a two-state model) ...
  int burstLen = 0;         // ... of this mean length, towards the viewer only
};

std::string DelaySpec(const PathShape& p) {
  std::string spec = std::to_string(p.delayMs);
  if (p.jitterMs > 0) spec += "+" + std::to_string(p.jitterMs) + "U";
  return spec;
}

// (Re)starts the wirefilter between the hub and the other tap. Its standard input stays open
// (an ended input ends it), and it is not started through dpipe, which damages frames.
bool StartDelay(const PathShape& p) {
  StopDelay(false);
  const std::string dir = DelayDir();
  std::string args = "-v " + dir + "/sw:tap://cvb-tb -d " + DelaySpec(p);
  if (p.reorder) args += " -N";
  if (p.burstLossPct > 0) {
    char loss[32];
    std::snprintf(loss, sizeof loss, "%.2f", p.burstLossPct);
    // LR is from the hub's side (the host's) to the tap's (the viewer's).
    args += std::string(" -l LR") + loss + " -L " + std::to_string(std::max(p.burstLen, 1));
  }
  std::string cmd = "ip netns exec " + std::string(kMidNS) + " setsid -f sh -c 'echo $$ > " + dir +
                    "/wirefilter.pid; sleep infinity | wirefilter " + args + "' </dev/null >" +
                    dir + "/wirefilter.log 2>&1";
  if (!Sh(cmd)) return false;
  for (int i = 0; i < 100; i++) {
    if (Capture("ip netns exec " + std::string(kHostNS) + " ping -c1 -W1 " + kViewerAddr +
                " >/dev/null 2>&1 && echo up")
            .find("up") != std::string::npos)
      break;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The bottleneck's queue: what tbf may hold, in time at the cap.
constexpr int kQueueMs = 300;

std::string Shaper(int kbit) {
  return "tbf rate " + std::to_string(kbit) + "kbit burst 10kb latency " +
         std::to_string(kQueueMs) + "ms";
}

// A fresh shaper (its counters from zero) at kbit, and the loss rule when lossPct > 0: every
// UDP packet leaving the host end is dropped with that probability, before the shaper.
bool ResetLink(int kbit, int lossPct) {
  std::string dev = std::string(" dev ") + kShapedDev;
  Sh(std::string("tc -n ") + kMidNS + " qdisc del" + dev + " root", true);
  if (!Sh(std::string("tc -n ") + kMidNS + " qdisc add" + dev + " root " + Shaper(kbit)))
    return false;
  std::string nft = std::string("ip netns exec ") + kHostNS + " nft ";
  Sh(nft + "delete table netdev " + kLossTable, true);
  if (lossPct <= 0) return true;
  std::string rules = std::string("table netdev ") + kLossTable + " { chain loss { type filter " +
                      "hook egress device \"" + kHostDev + "\" priority 0; ip protocol udp " +
                      "numgen random mod 100 < " + std::to_string(lossPct) + " counter drop; }; }";
  return Sh(nft + "'" + rules + "'");
}

// Changes the rate while the link runs; the counters and the queue stay.
bool SetRate(int kbit) {
  return Sh(std::string("tc -n ") + kMidNS + " qdisc change dev " + kShapedDev + " root " +
            Shaper(kbit));
}

bool EnterNamespace(const char* name) {
  std::string path = std::string("/run/netns/") + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

// The link's counters at one moment: the shaper's bytes and packets sent, packets dropped,
// bytes queued; the loss rule's packets and bytes dropped.
struct LinkCounters {
  double t = 0;
  uint64_t bytes = 0, pkts = 0, dropped = 0, backlog = 0, lostPkts = 0, lostBytes = 0;
};

bool ReadLink(bool loss, LinkCounters* q) {
  std::string text = Capture(std::string("tc -s -n ") + kMidNS + " qdisc show dev " + kShapedDev);
  static const std::regex sent(R"(Sent (\d+) bytes (\d+) pkt \(dropped (\d+))");
  static const std::regex backlog(R"(backlog (\d+)b)");
  static const std::regex counter(R"(counter packets (\d+) bytes (\d+))");
  std::smatch m;
  if (!std::regex_search(text, m, sent)) return false;
  q->bytes = std::stoull(m[1]);
  q->pkts = std::stoull(m[2]);
  q->dropped = std::stoull(m[3]);
  if (std::regex_search(text, m, backlog)) q->backlog = std::stoull(m[1]);
  if (loss) {
    text = Capture(std::string("ip netns exec ") + kHostNS + " nft list table netdev " +
                   kLossTable + " 2>/dev/null");
    if (std::regex_search(text, m, counter)) {
      q->lostPkts = std::stoull(m[1]);
      q->lostBytes = std::stoull(m[2]);
    }
  }
  q->t = bench::Now();
  return true;
}

// ---------------------------------------------------------------------------------------
// Time series

struct Point {
  double t, v;
};
using Series = std::vector<Point>;

// Linear between the points, held before the first and after the last. A step is two points
// at the same time.
double ValueAt(const Series& s, double t) {
  if (s.empty()) return 0;
  auto it =
      std::upper_bound(s.begin(), s.end(), t, [](double x, const Point& p) { return x < p.t; });
  if (it == s.begin()) return s.front().v;
  if (it == s.end()) return s.back().v;
  const Point& a = *(it - 1);
  const Point& b = *it;
  return a.v + (b.v - a.v) * (t - a.t) / (b.t - a.t);
}

// Bits per second over [a, b] of a series of cumulative bytes, or -1 where it has no data.
double RateIn(const Series& cum, double a, double b) {
  if (cum.size() < 2 || a < cum.front().t - 0.5 || b > cum.back().t + 0.5) return -1;
  return (ValueAt(cum, b) - ValueAt(cum, a)) * 8 / (b - a);
}

// Difference over [a, b] of a cumulative count, or -1 where it has no data.
double CountIn(const Series& cum, double a, double b) {
  if (cum.empty() || a < cum.front().t - 0.5 || b > cum.back().t + 0.5) return -1;
  return ValueAt(cum, b) - ValueAt(cum, a);
}

// Time-weighted mean over [a, b].
double MeanIn(const Series& s, double a, double b) {
  if (s.empty() || b <= a) return 0;
  const int n = 200;
  double sum = 0;
  for (int i = 0; i < n; i++) sum += ValueAt(s, a + (b - a) * (i + 0.5) / n);
  return sum / n;
}

// A step series from (time, value) changes.
void Step(Series* s, double t, double v) {
  if (!s->empty()) s->push_back({t, s->back().v});
  s->push_back({t, v});
}

// ---------------------------------------------------------------------------------------
// Scenarios and sides

struct Scenario {
  std::string name, what;
  int startKbit;
  // Changes of the cap at these fractions of the run. Two changes make a capped phase
  // between them: the figures are taken there, and the recovery after it.
  std::vector<std::pair<double, int>> changes;
  int lossPct;
  PathShape path = {};
  // A bulk TCP upload from the host's side over the same link from this fraction of the run
  // to its end (< 0: none). The figures are then taken from 5 s after it started.
  double tcpFrom = -1;
  int64_t tcpFlowBytes = 0;  // > 0: short flows of this size instead of one bulk flow ...
  double tcpMeanGapS = 0;    // ... starting this far apart on average (exponential)
  // Sessions of the same side on the link at once, each starting this long after the one
  // before; all end together, the last after the run's length.
  int sessions = 1;
  double sessionGapS = 20;
};

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> all = {
      {"S1", "2 Mbit/s from the start", 2000, {}, 0},
      {"S2",
       "10 Mbit/s, 2 Mbit/s from 1/3 of the run, 10 Mbit/s again from 2/3",
       10000,
       {{1.0 / 3, 2000}, {2.0 / 3, 10000}},
       0},
      {"S3", "4 Mbit/s with 2 % random loss", 4000, {}, 2},
      {"T1",
       "2 Mbit/s, a long TCP upload on the same link from 1/3 of the run",
       2000,
       {},
       0,
       {},
       1.0 / 3},
      {"T2",
       "2 Mbit/s, short TCP uploads (200 kB, one every 2 s on average) from 1/3 of the run",
       2000,
       {},
       0,
       {},
       1.0 / 3,
       200000,
       2.0},
      {"V1",
       "1 Mbit/s, 2.5 from 40 % of the run, 0.6 from 60 %, 1 from 80 %",
       1000,
       {{0.4, 2500}, {0.6, 600}, {0.8, 1000}},
       0},
      {"V2",
       "as V1 with 100 ms each way",
       1000,
       {{0.4, 2500}, {0.6, 600}, {0.8, 1000}},
       0,
       {.delayMs = 100}},
      {"J1",
       "4 Mbit/s, each packet's delay 50 +/- 20 ms, reordered",
       4000,
       {},
       0,
       {.jitterMs = 20, .reorder = true}},
      {"L1",
       "4 Mbit/s, 2 % loss towards the viewer in runs of 3 packets on average",
       4000,
       {},
       0,
       {.burstLossPct = 2, .burstLen = 3}},
      {"M1",
       "3.5 Mbit/s shared by three sessions of the same side, starting 20 s apart",
       3500,
       {},
       0,
       {},
       -1,
       0,
       0,
       3,
       20},
  };
  return all;
}

const std::vector<std::string> kSides = {"host", "chromium-motion", "chromium-detail"};

// Everything one run recorded, on this process's clock (bench::Now()).
struct RunData {
  std::string error;
  std::string notes;
  double t0 = -1;                               // the sender's first encoded frame
  Series encoded;                               // cumulative bytes out of the encoder
  Series target;                                // the encoder's target, bit/s
  Series offered;                               // cumulative bytes offered to the link
  Series dropped;                               // cumulative packets the shaper dropped
  Series lost;                                  // cumulative packets the loss rule dropped
  Series received;                              // cumulative bytesReceived in the receiving page
  Series decoded;                               // cumulative framesDecoded
  Series audioBytes;                            // cumulative bytesReceived of the sound
  Series audioSamples, audioConcealed;          // its samples played out, and concealed
  Series height;                                // decoded frameHeight (step)
  Series sentHeight;                            // frameHeight the Chromium sender encoded (step)
  Series cap;                                   // the shaper's rate, bit/s (step)
  Series tcp;                                   // cumulative bytes the TCP flow delivered
  double tcpStart = -1;                         // when it started
  Series queue;                                 // queueing delay on the path, ms (pings)
  double leastRtt = -1;                         // the pings' smallest round trip, ms
  std::vector<std::pair<double, double>> gaps;  // (time from t0 s, gap ms) over 200 ms
  double maxGap = 0, maxGapAt = 0;
  base::Json result;  // the receiving page's summary
};

// TCP uploads from the host's namespace to the viewer's over the shaped link, with the
// kernel's default (loss-based) congestion control: one bulk flow, or short flows of
// page-load size arriving at random (`flowBytes` > 0: each flow's size; a new one starts
// after an exponential pause of mean `meanGapS`, beside those still running). The goodput is
// counted where it arrives; the receiving thread moves itself into the viewer's namespace.
class TcpFlows {
 public:
  ~TcpFlows() { Stop(); }

  // Listens in the viewer's namespace; false when that fails.
  bool Listen() {
    std::promise<int> port;
    auto got = port.get_future();
    receiver_ = std::thread([this, &port] { Receive(&port); });
    port_ = got.get();
    return port_ > 0;
  }

  // Starts sending (from the calling thread's namespace: the host's).
  void Send(int64_t flowBytes, double meanGapS) {
    sender_ = std::thread([this, flowBytes, meanGapS] { SendLoop(flowBytes, meanGapS); });
  }

  void Stop() {
    stop_.Set();
    if (sender_.joinable()) sender_.join();
    if (receiver_.joinable()) receiver_.join();
  }

  Series Delivered() {
    std::lock_guard<std::mutex> lk(mu_);
    return delivered_;
  }
  int Flows() const { return flows_; }

 private:
  static constexpr size_t kMaxFlows = 16;

  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    inet_pton(AF_INET, kViewerAddr, &a.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
        errno != EINPROGRESS) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void SendLoop(int64_t flowBytes, double meanGapS) {
    struct Flow {
      int fd;
      int64_t left;  // < 0: no end
    };
    std::vector<Flow> flows;
    std::mt19937 rng(11);
    std::exponential_distribution<double> gap(meanGapS > 0 ? 1 / meanGapS : 1);
    double nextStart = bench::Now();
    std::vector<char> chunk(65536, 'x');
    while (!stop_.IsSet()) {
      if (bench::Now() >= nextStart && flows.size() < kMaxFlows &&
          (flowBytes > 0 || flows_ == 0)) {
        if (int fd = Connect(); fd >= 0) {
          flows.push_back({fd, flowBytes > 0 ? flowBytes : -1});
          flows_++;
        }
        nextStart = bench::Now() + gap(rng);
      }
      std::vector<pollfd> ps;
      for (auto& f : flows) ps.push_back({f.fd, POLLOUT, 0});
      if (ps.empty()) {
        stop_.Wait(base::After(10ms));
        continue;
      }
      if (poll(ps.data(), ps.size(), 10) <= 0) continue;
      for (size_t i = 0; i < flows.size(); i++) {
        if (!(ps[i].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        Flow& f = flows[i];
        size_t n = f.left < 0 ? chunk.size() : size_t(std::min<int64_t>(f.left, chunk.size()));
        ssize_t w = send(f.fd, chunk.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno != EAGAIN && errno != EINTR) f.left = 0;
        if (w > 0 && f.left > 0) f.left -= w;
      }
      std::erase_if(flows, [](const Flow& f) {
        if (f.left != 0) return false;
        close(f.fd);
        return true;
      });
    }
    for (auto& f : flows) close(f.fd);
  }

  void Receive(std::promise<int>* port) {
    int ls = -1;
    if (EnterNamespace(kViewerNS)) ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kViewerAddr, &a.sin_addr);
    socklen_t len = sizeof a;
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(ls, 16) != 0 || getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (ls >= 0) close(ls);
      port->set_value(0);
      return;
    }
    port->set_value(ntohs(a.sin_port));
    std::vector<int> conns;
    std::vector<char> buf(1 << 16);
    double total = 0, lastT = -1;
    while (!stop_.IsSet()) {
      // Counted every 100 ms, also while nothing arrives: short flows leave the link idle
      // between them, and a count that stopped with the last one left the steady state
      // without figures (a TCP share of 0).
      double t = bench::Now();
      if (t - lastT >= 0.1) {
        std::lock_guard<std::mutex> lk(mu_);
        delivered_.push_back({t, total});
        lastT = t;
      }
      std::vector<pollfd> ps{{ls, POLLIN, 0}};
      for (int fd : conns) ps.push_back({fd, POLLIN, 0});
      if (poll(ps.data(), ps.size(), 100) <= 0) continue;
      if ((ps[0].revents & POLLIN) && conns.size() < kMaxFlows) {
        int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) conns.push_back(fd);
      }
      for (size_t i = 1; i < ps.size(); i++) {
        if (!(ps[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        ssize_t n = recv(ps[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          close(ps[i].fd);
          std::erase(conns, ps[i].fd);
          continue;
        }
        if (n > 0) total += double(n);
      }
    }
    for (int fd : conns) close(fd);
    close(ls);
  }

  int port_ = 0;
  std::atomic<int> flows_{0};
  base::Event stop_;
  std::thread receiver_, sender_;
  std::mutex mu_;
  Series delivered_;
};

// The queueing delay packets meet on the way to the viewer: ten pings a second through the
// same shaper and delay line; the round trip over the smallest seen is queue (only the
// host's side is shaped).
class Pinger {
 public:
  void Start(int seconds) {
    thread_ = std::thread([this, seconds] {
      std::string cmd = std::string("ping -n -D -i 0.1 -W 2 -w ") + std::to_string(seconds) +
                        " " + kViewerAddr + " 2>/dev/null";
      FILE* p = popen(cmd.c_str(), "r");
      if (!p) return;
      static const std::regex line(R"(time=([0-9.]+) ms)");
      char buf[512];
      std::vector<Point> rtts;
      while (std::fgets(buf, sizeof buf, p)) {
        std::cmatch m;
        if (!std::regex_search(buf, m, line)) continue;
        std::lock_guard<std::mutex> lk(mu_);
        rtts_.push_back({bench::Now(), std::stod(m[1])});
        if (stop_) break;
      }
      pclose(p);
    });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
  }
  // Queueing delay (ms) per ping; `least`: the smallest round trip.
  Series Queue(double* least) {
    std::lock_guard<std::mutex> lk(mu_);
    double base = 1e18;
    for (auto& r : rtts_) base = std::min(base, r.v);
    *least = rtts_.empty() ? -1 : base;
    Series q;
    for (auto& r : rtts_) q.push_back({r.t, r.v - base});
    return q;
  }

 private:
  std::thread thread_;
  std::mutex mu_;
  bool stop_ = false;
  std::vector<Point> rtts_;
};

// Reads the link's counters four times a second and changes the cap on the scenario's
// schedule, counted from the first frame (firstFrame() returns it, or < 0 before).
class LinkWatch {
 public:
  LinkWatch(const Scenario& sc, int seconds, std::function<double()> firstFrame)
      : loss_(sc.lossPct > 0) {
    cap_.push_back({bench::Now(), sc.startKbit * 1000.0});
    sampler_ = std::thread([this] {
      do {
        LinkCounters q;
        if (ReadLink(loss_, &q)) {
          std::lock_guard<std::mutex> lk(mu_);
          readings_.push_back(q);
        }
      } while (!stop_.Wait(base::After(250ms)));
    });
    pinger_.Start(seconds + 70);
    if (sc.tcpFrom >= 0 && !tcp_.Listen())
      std::fprintf(stderr, "bitrate_bench: the TCP flow cannot listen\n");
    if (sc.changes.empty() && sc.tcpFrom < 0) return;
    scheduler_ = std::thread([this, sc, seconds, firstFrame] {
      double t0 = -1;
      while ((t0 = firstFrame()) < 0)
        if (stop_.Wait(base::After(5ms))) return;
      auto sleepUntil = [&](double when) {
        auto d = std::chrono::duration<double>(std::max(0.0, when - bench::Now()));
        return !stop_.Wait(base::After(std::chrono::duration_cast<base::Clock::duration>(d)));
      };
      std::vector<std::pair<double, int>> events = sc.changes;  // kbit < 0: the TCP flow
      if (sc.tcpFrom >= 0) events.push_back({sc.tcpFrom, -1});
      std::sort(events.begin(), events.end());
      for (auto [at, kbit] : events) {
        if (!sleepUntil(t0 + at * seconds)) return;
        std::lock_guard<std::mutex> lk(mu_);
        if (kbit < 0) {
          tcp_.Send(sc.tcpFlowBytes, sc.tcpMeanGapS);
          tcpStart_ = bench::Now();
          continue;
        }
        SetRate(kbit);
        Step(&cap_, bench::Now(), kbit * 1000.0);
      }
    });
  }
  ~LinkWatch() { Stop(); }
  void Stop() {
    stop_.Set();
    if (sampler_.joinable()) sampler_.join();
    if (scheduler_.joinable()) scheduler_.join();
    tcp_.Stop();
    pinger_.Stop();
  }

  // Offered bytes up to each reading: what the shaper sent, what it holds and what it
  // dropped (counted at the mean size of the packets sent meanwhile), and what the loss rule
  // dropped before it.
  void Fill(RunData* d) {
    std::lock_guard<std::mutex> lk(mu_);
    double mean = 1200, total = 0;
    for (size_t i = 0; i < readings_.size(); i++) {
      const LinkCounters& q = readings_[i];
      if (i > 0) {
        const LinkCounters& p = readings_[i - 1];
        if (q.pkts > p.pkts) mean = double(q.bytes - p.bytes) / double(q.pkts - p.pkts);
        total += double(q.bytes - p.bytes) + (double(q.backlog) - double(p.backlog)) +
                 double(q.dropped - p.dropped) * mean + double(q.lostBytes - p.lostBytes);
      } else {
        total = double(q.bytes) + double(q.backlog) + double(q.lostBytes);
      }
      d->offered.push_back({q.t, total});
      d->dropped.push_back({q.t, double(q.dropped)});
      d->lost.push_back({q.t, double(q.lostPkts)});
    }
    d->cap = cap_;
    d->tcp = tcp_.Delivered();
    d->tcpStart = tcpStart_;
    d->queue = pinger_.Queue(&d->leastRtt);
  }

 private:
  bool loss_;
  std::mutex mu_;
  std::vector<LinkCounters> readings_;
  Series cap_;
  base::Event stop_;
  std::thread sampler_, scheduler_;
  TcpFlows tcp_;
  double tcpStart_ = -1;
  Pinger pinger_;
};

// The screen source with every frame and every bitrate change recorded on the way.
class MeteredSource : public media::Source,
                      public media::RateController,
                      public media::PerfReporter {
 public:
  struct Event {
    double t;
    int64_t value;
  };

  // `bitrate`: what the source was opened at, the encoder's first target.
  MeteredSource(media::SourcePtr inner, int bitrate) : inner_(std::move(inner)) {
    rates_.push_back({bench::Now(), bitrate});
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
  double FirstFrame() {
    std::lock_guard<std::mutex> lk(mu_);
    return frames_.empty() ? -1 : frames_.front().t;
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

// The page's clock (performance.timeOrigin + now, in ms) to ours.
double FromWall(double wallMs) {
  static const double offset =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      bench::Now();
  return wallMs / 1000 - offset;
}

// BENCH_LOG also shows the pages' messages other than samples on standard error.
void Trace(const char* who, const base::Json& j) {
  static const bool on = [] {
    const char* l = std::getenv("BENCH_LOG");
    return l && *l;
  }();
  if (!on || j.value("type", "") == "sample") return;
  std::string s = j.dump();
  if (s.size() > 300) s = s.substr(0, 300) + "...";
  std::fprintf(stderr, "%s: %s\n", who, s.c_str());
}

// Starts a node script of bench/ in a namespace and waits for its "ready".
bool StartPage(bench::Viewer& v, const std::map<std::string, std::string>& env, const char* ns,
               const std::string& script, std::string* why) {
  if (!v.Start(env, {"/usr/sbin/ip", "netns", "exec", ns}, script)) {
    *why = "could not start " + script;
    return false;
  }
  auto ready = v.Next(60s);
  if (ready.value("type", "") != "ready") {
    *why = script + " did not start: " + ready.dump();
    return false;
  }
  return true;
}

// Handles the receiving page's lines until its result: samples are recorded, everything else
// goes to `other`. False (with d->error) when the page failed or went silent.
bool Receive(bench::Viewer& rx, int seconds, RunData* d,
             const std::function<void(const base::Json&)>& other) {
  for (;;) {
    auto j = rx.Next(std::chrono::seconds(seconds + 60));
    if (j.is_null()) {
      d->error = "the receiving page went silent";
      return false;
    }
    Trace("receiver", j);
    std::string type = j.value("type", "");
    if (type == "sample") {
      double t = FromWall(bench::Num(j, "wall"));
      d->received.push_back({t, bench::Num(j, "bytes")});
      d->decoded.push_back({t, bench::Num(j, "frames")});
      d->audioBytes.push_back({t, bench::Num(j, "audioBytes")});
      d->audioSamples.push_back({t, bench::Num(j, "audioSamples")});
      d->audioConcealed.push_back({t, bench::Num(j, "audioConcealed")});
      Step(&d->height, t, bench::Num(j, "height"));
    } else if (type == "error") {
      d->error = "receiving page: " + j.value("message", "");
      return false;
    } else if (type == "result") {
      d->result = j;
      d->maxGap = bench::Num(j, "maxGap");
      for (auto& g : j["gaps"])
        if (g.is_array() && g.size() >= 3 && g[1].is_number() && g[2].is_number())
          d->gaps.push_back({FromWall(g[2].get<double>()), g[1].get<double>()});
      // When the longest gap began (made absolute here, relative to t0 once that is known).
      d->maxGapAt = FromWall(bench::Num(j, "firstWall")) + bench::Num(j, "maxGapAt") / 1000;
      return true;
    } else {
      other(j);
    }
  }
}

struct HostEnv {
  int width, height;
  bool audio = false;   // the host shares its sound (a tone in a private sound server)
  bool animate = true;  // false: another run draws the screen meanwhile
};

// The host streaming its screen to the viewer page.
bool RunHost(const Scenario& sc, int seconds, const HostEnv& env, RunData* d) {
  bench::Animator anim;
  if (env.animate && !anim.Start(env.width, env.height, 30)) {
    d->error = "cannot draw on the display";
    return false;
  }
  const std::string password = "correct horse battery";
  host::Config cfg = bench::BaseConfig(password, 1000);
  cfg.LocalAddresses = {kHostAddr};
  cfg.Audio = env.audio;
  std::mutex srcMu;
  std::shared_ptr<MeteredSource> metered;
  cfg.NewSource = [&](int bitrate) -> base::Result<media::SourcePtr> {
    media::Options o;
    o.Bitrate = bitrate;
    auto s = media::OpenScreen(o);
    if (!s.ok()) return s.error();
    auto m = std::make_shared<MeteredSource>(*s, bitrate);
    std::lock_guard<std::mutex> lk(srcMu);
    metered = m;
    return media::SourcePtr(m);
  };
  auto source = [&] {
    std::lock_guard<std::mutex> lk(srcMu);
    return metered;
  };

  bench::Viewer viewer;
  std::string why;
  std::map<std::string, std::string> pageEnv{
      {"BENCH_MODE", "freeze"}, {"BENCH_SESSION", "bench-session"}, {"BENCH_PASSWORD", password}};
  if (env.audio) pageEnv["BENCH_AUDIO"] = "1";
  if (!StartPage(viewer, pageEnv, kViewerNS, "bench_viewer.js", &why)) {
    d->error = why;
    return false;
  }
  LinkWatch watch(sc, seconds, [&] {
    auto m = source();
    return m ? m->FirstFrame() : -1.0;
  });
  auto sig = std::make_shared<bench::PipeSignaling>(viewer, "bench-session", 1);
  bool ok;
  {
    bench::Session session(sig, cfg);
    viewer.SendJson(base::Json{{"type", "run"}, {"run", 1}, {"seconds", seconds}});
    ok = Receive(viewer, seconds, d, [&](const base::Json& j) {
      if (j.value("type", "") == "signal") sig->Signals().TryPush(j["payload"].dump());
    });
  }
  watch.Stop();
  if (env.animate) anim.Stop();
  watch.Fill(d);
  auto src = source();
  if (!ok) return false;
  if (!src || src->FrameLog().empty()) {
    d->error = "the host sent no frame";
    return false;
  }
  double cum = 0;
  for (auto& f : src->FrameLog()) {
    if (d->encoded.empty()) d->encoded.push_back({f.t, 0});
    cum += double(f.value);
    d->encoded.push_back({f.t, cum});
  }
  for (auto& r : src->RateLog()) Step(&d->target, r.t, double(r.value));
  d->t0 = src->FirstFrame();
  if (const char* l = std::getenv("BENCH_FRAMES"); l && *l) {
    // Every encoded frame and encoder rate, on the run's clock, to look into one moment.
    for (auto& f : src->FrameLog())
      std::fprintf(stderr, "frame %.3f %lld\n", f.t - d->t0, (long long)f.value);
    for (auto& r : src->RateLog())
      std::fprintf(stderr, "rate %.3f %lld\n", r.t - d->t0, (long long)r.value);
  }
  d->notes =
      "host::Serve, screen of Xvfb " + std::to_string(env.width) + "x" + std::to_string(env.height);
  return true;
}

// One Chromium sending the canvas to another.
bool RunChromium(const Scenario& sc, int seconds, const HostEnv& env, const std::string& hint,
                 RunData* d) {
  bench::Viewer rx, tx;
  std::string why;
  if (!StartPage(rx, {{"BENCH_MODE", "receive"}}, kViewerNS, "bench_viewer.js", &why) ||
      !StartPage(tx, {}, kHostNS, "bench_sender.js", &why)) {
    d->error = why;
    return false;
  }
  std::atomic<double> first{-1}, lastSample{-1};
  LinkWatch watch(sc, seconds, [&] { return first.load(); });

  // The sender's lines on a thread of their own; its figures are read only after the join.
  base::Event stopTx;
  std::string txError, codec, encoder;
  std::map<std::string, int> limited;  // qualityLimitationReason, samples of each
  std::thread fromTx([&] {
    while (!stopTx.IsSet()) {
      auto line = tx.Lines().Pop(base::Context::Background(), base::After(100ms));
      if (!line) {
        if (tx.Lines().Closed()) break;
        continue;
      }
      auto j = base::Json::parse(*line, nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;
      Trace("sender", j);
      std::string type = j.value("type", "");
      if (type == "signal") {
        rx.SendJson(j);
      } else if (type == "started") {
        codec = j.value("codec", "");
      } else if (type == "first") {
        double t = FromWall(bench::Num(j, "wall"));
        d->encoded.push_back({t, 0});
        first = t;
      } else if (type == "sample") {
        double t = FromWall(bench::Num(j, "wall"));
        d->encoded.push_back(
            {t, bench::Num(j, "bytesSent") - bench::Num(j, "retransmittedBytesSent")});
        d->target.push_back({t, bench::Num(j, "targetBitrate")});
        Step(&d->sentHeight, t, bench::Num(j, "frameHeight"));
        encoder = j.value("encoderImplementation", "");
        lastSample = t;
        limited[j.value("qualityLimitationReason", "?")]++;
      } else if (type == "error") {
        txError = j.value("message", "");
        // Ends the wait for the receiver's result at once.
        rx.Lines().TryPush(base::Json{{"type", "error"}, {"message", "the sender failed"}}.dump());
      }
    }
  });
  rx.SendJson(base::Json{{"type", "run"}, {"run", 1}, {"seconds", seconds}});
  bool ok = Receive(rx, seconds, d, [&](const base::Json& j) {
    std::string type = j.value("type", "");
    if (type == "listening")
      tx.SendJson(base::Json{{"type", "run"},
                             {"run", 1},
                             {"hint", hint},
                             {"width", env.width},
                             {"height", env.height}});
    else if (type == "signal")
      tx.SendJson(j);
  });
  // The sender's figures for the last second come once that second is over: wait for them
  // (the receiver started counting at its own first frame, a little after the sender's).
  for (int i = 0; ok && i < 300 && lastSample < first + seconds - 0.05; i++)
    std::this_thread::sleep_for(10ms);
  tx.SendJson(base::Json{{"type", "stop"}});
  stopTx.Set();
  fromTx.join();
  watch.Stop();
  watch.Fill(d);
  if (!txError.empty()) d->error = "sending page: " + txError;
  if (!ok || !txError.empty()) return false;
  if (first < 0) {
    d->error = "the sender encoded no frame";
    return false;
  }
  // The encoded bytes: bytesSent less retransmissions, i.e. what the encoder produced (in
  // payload bytes, like the host's frames). The first point carries no count: the byte
  // count at the first frame is taken as zero.
  // Polling the sender's statistics can notice its first frame a little late, later than
  // the receiver decoded it even; then the decoded one is the better mark.
  d->t0 = first;
  if (!d->decoded.empty() && d->decoded.front().t < d->t0) d->t0 = d->decoded.front().t;
  std::string lim;
  for (auto& [k, n] : limited) lim += (lim.empty() ? "" : ", ") + k + " " + std::to_string(n);
  d->notes = "Chromium, canvas " + std::to_string(env.width) + "x" + std::to_string(env.height) +
             ", contentHint \"" + hint + "\", H.264 " + codec +
             (encoder.empty() ? "" : ", encoder " + encoder) +
             "; qualityLimitationReason (seconds): " + lim;
  return true;
}

// Several sessions of one side on the link at once: session i starts i * sc.sessionGapS after
// the first and runs seconds + (n - 1 - i) * sc.sessionGapS, so that all end together. The
// host's sessions stream one screen, drawn once; each Chromium pair draws its own canvas.
bool RunMany(const Scenario& sc, const std::string& side, int seconds, const HostEnv& env,
             std::vector<RunData>* runs) {
  const int n = std::max(sc.sessions, 1);
  runs->assign(size_t(n), RunData{});
  bench::Animator anim;
  HostEnv each = env;
  if (side == "host") {
    if (!anim.Start(env.width, env.height, 30)) {
      (*runs)[0].error = "cannot draw on the display";
      return false;
    }
    each.animate = false;
  }
  const double start = bench::Now();
  std::vector<std::thread> threads;
  std::vector<char> ok(size_t(n), 0);
  for (int i = 0; i < n; i++) {
    threads.emplace_back([&, i] {
      double at = start + i * sc.sessionGapS;
      std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, at - bench::Now())));
      int len = seconds + int(std::lround((n - 1 - i) * sc.sessionGapS));
      RunData& d = (*runs)[size_t(i)];
      ok[size_t(i)] = side == "host" ? RunHost(sc, len, each, &d)
                                     : RunChromium(sc, len, each,
                                                   side == "chromium-detail" ? "detail" : "", &d);
    });
  }
  for (auto& t : threads) t.join();
  if (side == "host") anim.Stop();
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

// ---------------------------------------------------------------------------------------
// Figures

struct Figures {
  double settle = -1, freeze = -1, fps = -1, height = -1, util = -1, overshoot = -1, recover = -1;
  double steadyFrom = 0, steadyTo = 0, steadyCap = 0;
  double phaseFrom = 0, phaseTo = 0;      // where settle_s was measured
  double recoverRef = -1;                 // the rate recover_s waits for 80 % of
  bool settled = true, recovered = true;  // false: the figure is the rest of the phase
  double encoded = -1, target = -1, received = -1, offered = -1;
  // With a TCP flow: its share of the link in the steady state, and the longest gap between
  // presented frames from 5 s after it started (200 when none was longer).
  double tcpShare = -1, freezeCompeting = -1;
  double queueP50 = -1, queueP95 = -1;  // queueing delay in the steady state, ms
  // Several sessions: Jain's fairness index of their received rates in the steady state
  // (from 20 s after the last one started), and how long after the last start the index
  // over every two-second window stays at 0.9 or more (jainSettled false: not within the run).
  double jain = -1, jainSettle = -1;
  bool jainSettled = true;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

Figures Analyze(const Scenario& sc, int seconds, const RunData& d) {
  Figures f;
  const double t0 = d.t0, n = seconds;
  auto capAt = [&](double t) { return ValueAt(d.cap, t0 + t); };
  // Relative times of the cap changes as they happened (the schedule otherwise).
  std::vector<double> changes;
  for (size_t i = 0; i < sc.changes.size(); i++) {
    double planned = sc.changes[i].first * n;
    double actual = planned;
    if (d.cap.size() >= 2 * (i + 1) + 1) actual = d.cap[2 * (i + 1) - 1].t - t0;
    changes.push_back(actual);
  }
  if (changes.size() == 2) {
    f.phaseFrom = changes[0];
    f.phaseTo = changes[1];
    f.steadyFrom = (changes[0] + changes[1]) / 2;
    f.steadyTo = changes[1];
  } else if (changes.size() > 2) {
    // Many steps: the whole run after the start, against the mean cap.
    f.phaseFrom = 0;
    f.phaseTo = n;
    f.steadyFrom = std::min(5.0, n / 2);
    f.steadyTo = n;
  } else if (sc.tcpFrom >= 0 && d.tcpStart > 0) {
    f.phaseFrom = 0;
    f.phaseTo = n;
    f.steadyFrom = std::min(n - 1, d.tcpStart - t0 + 5);
    f.steadyTo = n;
  } else {
    f.phaseFrom = 0;
    f.phaseTo = n;
    f.steadyFrom = n / 2;
    f.steadyTo = n;
  }
  f.steadyCap = changes.size() > 2 ? MeanIn(d.cap, t0 + f.steadyFrom, t0 + f.steadyTo)
                                   : capAt((f.steadyFrom + f.steadyTo) / 2);
  const double sa = t0 + f.steadyFrom, sb = t0 + f.steadyTo;

  // settle: from the start of the phase until every one-second window (in steps of 250 ms)
  // offers at most the cap; the phase's length when the last window is still over it.
  double lastOver = -1;
  const double phaseCap = capAt((f.phaseFrom + f.phaseTo) / 2);
  for (double a = f.phaseFrom; a + 1 <= f.phaseTo + 1e-9; a += 0.25) {
    double off = RateIn(d.offered, t0 + a, t0 + a + 1);
    if (off > (changes.size() > 2 ? capAt(a + 0.5) : phaseCap)) lastOver = a + 1 - f.phaseFrom;
  }
  f.settle = lastOver < 0 ? 0 : lastOver;
  f.settled = lastOver < f.phaseTo - f.phaseFrom - 1e-6;

  f.freeze = d.maxGap;
  double frames = CountIn(d.decoded, sa, sb);
  if (frames >= 0) f.fps = frames / (sb - sa);
  std::vector<double> heights;
  for (double t = sa; t <= sb; t += 0.25) heights.push_back(ValueAt(d.height, t));
  f.height = bench::Median(heights);
  f.encoded = RateIn(d.encoded, sa, sb);
  f.target = MeanIn(d.target, sa, sb);
  if (f.encoded >= 0 && f.target > 0) f.overshoot = f.encoded / f.target;
  f.received = RateIn(d.received, sa, sb);
  if (f.received >= 0) f.util = f.received / f.steadyCap;
  f.offered = RateIn(d.offered, sa, sb);
  if (sc.tcpFrom >= 0) {
    double got = RateIn(d.tcp, sa, sb);
    f.tcpShare = got < 0 ? 0 : got / f.steadyCap;
    f.freezeCompeting = 200;
    for (auto& [at, ms] : d.gaps)
      if (at >= sa) f.freezeCompeting = std::max(f.freezeCompeting, ms);
  }
  std::vector<double> q;
  for (auto& p : d.queue)
    if (p.t >= sa && p.t <= sb) q.push_back(p.v);
  f.queueP50 = Percentile(q, 0.5);
  f.queueP95 = Percentile(q, 0.95);

  // recover: after the cap rises again, until a one-second window receives 80 % of what the
  // side used with that cap: its best window in the second half of the phase before the drop
  // or after the rise, the new cap at most. The remaining run when that never happens.
  if (changes.size() == 2) {
    double best = 0;
    auto scan = [&](double from, double to) {
      for (double a = from; a + 1 <= to + 1e-9; a += 0.25)
        best = std::max(best, RateIn(d.received, t0 + a, t0 + a + 1));
    };
    scan(changes[0] / 2, changes[0]);
    scan(changes[1], n);
    double newCap = capAt(changes[1] + 0.5);
    f.recoverRef = std::min(best, newCap);
    f.recover = n - changes[1];
    f.recovered = false;
    for (double a = changes[1]; a + 1 <= n + 1e-9; a += 0.25) {
      if (RateIn(d.received, t0 + a, t0 + a + 1) >= 0.8 * f.recoverRef) {
        f.recover = a + 1 - changes[1];
        f.recovered = true;
        break;
      }
    }
  }
  return f;
}

double Jain(const std::vector<double>& x) {
  double sum = 0, squares = 0;
  for (double v : x) {
    sum += v;
    squares += v * v;
  }
  return squares > 0 ? sum * sum / (double(x.size()) * squares) : -1;
}

// The figures of several sessions at once over the span they all ran in: from 20 s after the
// last one's first frame (or half way to the end, if sooner) to the first end. The longest
// gap and the lowest frame rate and height of any session, the sessions' received rates
// together against the cap, Jain's index of their rates; per session `each` gets its
// received rate, fps and height there.
Figures AnalyzeMany(const Scenario& sc, const std::vector<RunData>& runs,
                    std::vector<Figures>* each) {
  Figures f;
  double last = -1e18, end = 1e18;
  for (auto& d : runs) {
    last = std::max(last, d.t0);
    end = std::min(end, d.received.empty() ? d.t0 : d.received.back().t);
  }
  const double a = last + std::min(20.0, std::max(0.0, (end - last) / 2)), b = end;
  f.steadyFrom = a - last;
  f.steadyTo = b - last;
  f.steadyCap = ValueAt(runs[0].cap, (a + b) / 2);
  f.freeze = 0;
  f.fps = 1e18;
  f.height = 1e18;
  double total = 0;
  std::vector<double> rates;
  each->clear();
  for (auto& d : runs) {
    Figures e;
    e.received = RateIn(d.received, a, b);
    double frames = CountIn(d.decoded, a, b);
    e.fps = frames < 0 || b <= a ? -1 : frames / (b - a);
    std::vector<double> heights;
    for (double t = a; t <= b; t += 0.25) heights.push_back(ValueAt(d.height, t));
    e.height = bench::Median(heights);
    e.freeze = d.maxGap;
    each->push_back(e);
    rates.push_back(std::max(e.received, 0.0));
    total += std::max(e.received, 0.0);
    f.freeze = std::max(f.freeze, d.maxGap);
    f.fps = std::min(f.fps, e.fps);
    f.height = std::min(f.height, e.height);
  }
  f.received = total;
  f.util = f.steadyCap > 0 ? total / f.steadyCap : -1;
  f.jain = Jain(rates);
  // From the last start: the index over each two-second window, stepped by 250 ms.
  double lastBad = -1;
  for (double w = last; w + 2 <= end + 1e-9; w += 0.25) {
    std::vector<double> x;
    for (auto& d : runs) x.push_back(std::max(RateIn(d.received, w, w + 2), 0.0));
    if (Jain(x) < 0.9) lastBad = w + 2 - last;
  }
  f.jainSettle = lastBad < 0 ? 0 : lastBad;
  f.jainSettled = lastBad < end - last - 1e-6;
  std::vector<double> q;
  for (auto& p : runs[0].queue)
    if (p.t >= a && p.t <= b) q.push_back(p.v);
  f.queueP50 = Percentile(q, 0.5);
  f.queueP95 = Percentile(q, 0.95);
  (void)sc;
  return f;
}

std::string Kbps(double bps) {
  return bps < 0 ? "-" : std::to_string(std::lround(bps / 1000));
}

void PrintRun(const Scenario& sc, const std::string& side, int seconds, const RunData& d,
              const Figures& f) {
  const double t0 = d.t0;
  std::printf("-- %s, side=%s: %s\n", sc.name.c_str(), side.c_str(), d.notes.c_str());
  std::printf("%4s %7s %8s %8s %8s %8s %5s %5s %9s %5s %6s\n", "t s", "cap", "target", "encoded",
              "offered", "received", "drop", "lost", "fps", "height", "sent h");
  std::printf("%4s %7s %8s %8s %8s %8s %5s %5s %9s %5s %6s\n", "", "kbps", "kbps", "kbps", "kbps",
              "kbps", "pkts", "pkts", "decoded", "", "");
  for (int k = 0; k < seconds; k++) {
    double a = t0 + k, b = a + 1;
    double fr = CountIn(d.decoded, a, b);
    std::printf(
        "%4d %7s %8s %8s %8s %8s %5.0f %5.0f %9s %5.0f %6s\n", k,
        Kbps(ValueAt(d.cap, a + 0.5)).c_str(),
        Kbps(d.target.empty() ? -1 : ValueAt(d.target, b)).c_str(),
        Kbps(RateIn(d.encoded, a, b)).c_str(), Kbps(RateIn(d.offered, a, b)).c_str(),
        Kbps(RateIn(d.received, a, b)).c_str(), CountIn(d.dropped, a, b), CountIn(d.lost, a, b),
        fr < 0 ? "-" : std::to_string(std::lround(fr)).c_str(), ValueAt(d.height, b),
        d.sentHeight.empty() ? "-" : std::to_string(std::lround(ValueAt(d.sentHeight, b))).c_str());
  }
  std::printf("first decoded frame %.0f ms after the sender's first frame\n",
              d.decoded.empty() ? -1.0 : (d.decoded.front().t - t0) * 1000);
  std::printf("path: %d ms each way (+/- %d ms), smallest round trip of the pings %.0f ms\n",
              sc.path.delayMs, sc.path.jitterMs, d.leastRtt);
  std::printf(
      "settle_s measured over %.1f-%.1f s; steady state %.1f-%.1f s at %s kbit/s: "
      "encoded %s, target %s, offered %s, received %s kbit/s\n",
      f.phaseFrom, f.phaseTo, f.steadyFrom, f.steadyTo, Kbps(f.steadyCap).c_str(),
      Kbps(f.encoded).c_str(), Kbps(f.target).c_str(), Kbps(f.offered).c_str(),
      Kbps(f.received).c_str());
  if (f.recoverRef >= 0)
    std::printf("recover_s waits for 80 %% of %s kbit/s (the best second with the higher cap)\n",
                Kbps(f.recoverRef).c_str());
  std::printf("longest gap between presented frames %.0f ms at %.1f s; over 200 ms: ", d.maxGap,
              d.maxGapAt - t0);
  if (d.gaps.empty()) std::printf("none");
  for (size_t i = 0; i < d.gaps.size(); i++)
    std::printf("%s%.0f ms at %.1f s", i ? ", " : "", d.gaps[i].second, d.gaps[i].first - t0);
  std::printf("\n");
  const base::Json& r = d.result;
  if (!d.audioBytes.empty() && d.audioBytes.back().v > 0) {
    // The sound, second by second: what arrived and what share of what was played out the
    // receiver had to conceal (lost or late).
    std::printf("sound (kbit/s, concealed %%):");
    for (int i = 0; i < int(seconds); i++) {
      double a = d.t0 + i, b = a + 1;
      double kbps = RateIn(d.audioBytes, a, b) / 1000;
      double played = CountIn(d.audioSamples, a, b), hidden = CountIn(d.audioConcealed, a, b);
      std::printf(" %d:%.0f/%.1f", i, kbps, played > 0 ? 100 * hidden / played : -1.0);
    }
    double a = d.t0 + f.steadyFrom, b = d.t0 + f.steadyTo;
    double played = CountIn(d.audioSamples, a, b), hidden = CountIn(d.audioConcealed, a, b);
    std::printf("\nsound in the steady state: %.0f kbit/s received, %.2f %% of it concealed\n",
                RateIn(d.audioBytes, a, b) / 1000, played > 0 ? 100 * hidden / played : -1.0);
  }
  std::printf(
      "receiver: %d frames decoded, %d presented, %d dropped, %d packets lost, %d NACK, %d PLI; "
      "longest gap between framesDecoded increments seen through getStats %.0f ms\n\n",
      int(bench::Num(r, "frames")), int(bench::Num(r, "presented")),
      int(bench::Num(r, "framesDropped")), int(bench::Num(r, "packetsLost")),
      int(bench::Num(r, "nackCount")), int(bench::Num(r, "pliCount")),
      bench::Num(r, "statsMaxGap"));
  std::fflush(stdout);
}

struct Outcome {
  std::string scenario, side;
  bool ok;
  Figures f;
  int delayMs = 0;
};

std::string Num(double v, int decimals) {
  if (v == -1) return "-1";
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

void PrintTable(const Scenario& sc, const std::vector<Outcome>& outs, int seconds) {
  std::vector<const Outcome*> cols;
  for (auto& o : outs)
    if (o.scenario == sc.name) cols.push_back(&o);
  if (cols.empty()) return;
  std::printf("== %s: %s, %d s\n", sc.name.c_str(), sc.what.c_str(), seconds);
  std::printf("%-26s", "");
  for (auto* o : cols) std::printf(" %16s", o->side.c_str());
  std::printf("\n");
  auto row = [&](const char* name, const std::function<std::string(const Figures&)>& cell) {
    std::printf("%-26s", name);
    for (auto* o : cols) std::printf(" %16s", o->ok ? cell(o->f).c_str() : "failed");
    std::printf("\n");
  };
  // ">" marks a figure that is the rest of its phase: it did not happen within the run.
  row("settle_s", [](const Figures& f) { return (f.settled ? "" : ">") + Num(f.settle, 2); });
  row("freeze_ms", [](const Figures& f) { return Num(f.freeze, 0); });
  row("fps (steady)", [](const Figures& f) { return Num(f.fps, 1); });
  row("height (steady)", [](const Figures& f) { return Num(f.height, 0); });
  row("util (steady)", [](const Figures& f) { return Num(f.util, 2); });
  row("overshoot (steady)", [](const Figures& f) { return Num(f.overshoot, 2); });
  row("recover_s", [](const Figures& f) { return (f.recovered ? "" : ">") + Num(f.recover, 2); });
  row("encoded kbit/s (steady)", [](const Figures& f) { return Kbps(f.encoded); });
  row("target kbit/s (steady)", [](const Figures& f) { return Kbps(f.target); });
  row("offered kbit/s (steady)", [](const Figures& f) { return Kbps(f.offered); });
  row("received kbit/s (steady)", [](const Figures& f) { return Kbps(f.received); });
  row("queue p50 ms (steady)", [](const Figures& f) { return Num(f.queueP50, 0); });
  row("queue p95 ms (steady)", [](const Figures& f) { return Num(f.queueP95, 0); });
  if (sc.sessions > 1) {
    row("jain (steady)", [](const Figures& f) { return Num(f.jain, 3); });
    row("jain >= 0.9 after s",
        [](const Figures& f) { return (f.jainSettled ? "" : ">") + Num(f.jainSettle, 2); });
  }
  if (sc.tcpFrom >= 0) {
    row("tcp share (steady)", [](const Figures& f) { return Num(f.tcpShare, 2); });
    row("freeze_ms competing", [](const Figures& f) { return Num(f.freezeCompeting, 0); });
  }
  std::printf("\n");
  std::fflush(stdout);
}

int Usage() {
  std::fprintf(stderr,
               "usage: bitrate_bench [--scenario S1|S2|S3|T1|T2|V1|V2|J1|L1|M1|all] "
               "[--side host|chromium-motion|chromium-detail|all] [--seconds N] "
               "[--width W --height H] [--audio]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30, width = 1280, height = 720;
  bool audio = false;
  std::string scenarioArg = "all", sideArg = "all";
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
      seconds = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--scenario") && i + 1 < argc)
      scenarioArg = argv[++i];
    else if (!std::strcmp(argv[i], "--side") && i + 1 < argc)
      sideArg = argv[++i];
    else if (!std::strcmp(argv[i], "--width") && i + 1 < argc)
      width = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--height") && i + 1 < argc)
      height = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--audio"))
      audio = true;
    else
      return Usage();
  }
  std::vector<Scenario> scenarios;
  for (auto& s : Scenarios())
    if (scenarioArg == "all" ||
        ("," + scenarioArg + ",").find("," + s.name + ",") != std::string::npos)
      scenarios.push_back(s);
  std::vector<std::string> sides;
  for (auto& s : kSides)
    if (sideArg == "all" || sideArg == s) sides.push_back(s);
  if (scenarios.empty() || sides.empty()) return Usage();
  seconds = std::max(seconds, 6);
  width = std::max(width, 320);
  height = std::max(height, 240);

  if (!bench::ViewerAvailable()) return 1;
  if (geteuid() != 0) {
    std::fprintf(stderr, "bitrate_bench: needs root for ip netns, tc and nft\n");
    return 1;
  }
  bool needLoss = false;
  for (auto& s : scenarios) needLoss = needLoss || s.lossPct > 0;
  if (needLoss && !Sh("command -v nft", true)) {
    std::fprintf(stderr, "bitrate_bench: the loss scenario needs nft (scripts/install-deps.sh)\n");
    return 1;
  }
  if (!Sh("command -v vde_switch && command -v wirefilter", true)) {
    std::fprintf(stderr,
                 "bitrate_bench: the delay line needs vde_switch and wirefilter "
                 "(scripts/install-deps.sh)\n");
    return 1;
  }
  // The host's sound: a 440 Hz tone into a private sound server, started before any thread
  // (the host's capture finds it through PULSE_SERVER).
  e2e::SoundServer sound;
  if (audio) {
    std::string why;
    if (!sound.Start(&why) || !sound.PlayTone(440)) {
      std::fprintf(stderr, "bitrate_bench: no sound server: %s\n", why.c_str());
      return 1;
    }
    setenv("PULSE_SERVER", sound.Address().c_str(), 1);
  }
  std::atexit(RemoveNamespaces);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGHUP, OnSignal);
  signal(SIGABRT, OnSignal);
  signal(SIGSEGV, OnSignal);

  if (!SetUpNetwork()) return 1;
  // Every thread made from here on (ours, GStreamer's, the host's) lives in the host's
  // namespace; the Chromium processes are put in theirs with `ip netns exec`.
  if (!EnterNamespace(kHostNS)) {
    std::fprintf(stderr, "bitrate_bench: cannot enter %s: %s\n", kHostNS, std::strerror(errno));
    return 1;
  }
  bench::PrivateX x;
  bool hostSide = std::find(sides.begin(), sides.end(), "host") != sides.end();
  if (hostSide) {
    std::string why;
    if (!x.Start(width, height, &why)) {
      std::fprintf(stderr, "bitrate_bench: %s\n", why.c_str());
      return 1;
    }
    rtc::Prepare();
  }
  std::printf(
      "bitrate_bench: %dx%d picture changing 30 times a second, %s %s -> %s %s through %s: "
      "a delay line (vde_switch + wirefilter, both ways), then the shaper \"%s\" on %s, %d s "
      "per run\n\n",
      width, height, kHostNS, kHostAddr, kViewerNS, kViewerAddr, kMidNS,
      ("tbf rate <cap>kbit burst 10kb latency " + std::to_string(kQueueMs) + "ms").c_str(),
      kShapedDev, seconds);
  std::fflush(stdout);

  HostEnv env{width, height, audio};
  std::vector<Outcome> outs;
  for (auto& sc : scenarios) {
    for (auto& side : sides) {
      if (!ResetLink(sc.startKbit, sc.lossPct) || !StartDelay(sc.path)) return 1;
      std::this_thread::sleep_for(1s);
      if (sc.sessions > 1) {
        std::vector<RunData> runs;
        bool ok = RunMany(sc, side, seconds, env, &runs);
        Outcome o{sc.name, side, ok, {}, sc.path.delayMs};
        for (size_t i = 0; i < runs.size(); i++) {
          const RunData& d = runs[i];
          int len = seconds + int(std::lround((runs.size() - 1 - i) * sc.sessionGapS));
          std::string label = side + " #" + std::to_string(i + 1);
          if (d.error.empty() && d.t0 >= 0)
            PrintRun(sc, label, len, d, Analyze(sc, len, d));
          else
            std::printf("-- %s, side=%s: failed: %s\n\n", sc.name.c_str(), label.c_str(),
                        d.error.c_str());
        }
        if (ok) {
          std::vector<Figures> each;
          o.f = AnalyzeMany(sc, runs, &each);
          std::printf("%s, side=%s: from %.1f to %.1f s after the last session's first frame:",
                      sc.name.c_str(), side.c_str(), o.f.steadyFrom, o.f.steadyTo);
          for (size_t i = 0; i < each.size(); i++)
            std::printf(" #%zu %s kbit/s %.1f fps %.0f lines, longest gap %.0f ms;", i + 1,
                        Kbps(each[i].received).c_str(), each[i].fps, each[i].height,
                        each[i].freeze);
          std::printf(" Jain's index %.3f\n\n", o.f.jain);
        }
        std::fflush(stdout);
        outs.push_back(o);
        continue;
      }
      RunData d;
      bool ok = side == "host"
                    ? RunHost(sc, seconds, env, &d)
                    : RunChromium(sc, seconds, env, side == "chromium-detail" ? "detail" : "", &d);
      Outcome o{sc.name, side, ok, {}, sc.path.delayMs};
      if (ok) {
        o.f = Analyze(sc, seconds, d);
        PrintRun(sc, side, seconds, d, o.f);
      } else {
        std::printf("-- %s, side=%s: failed: %s\n\n", sc.name.c_str(), side.c_str(),
                    d.error.c_str());
        std::fflush(stdout);
      }
      outs.push_back(o);
    }
    PrintTable(sc, outs, seconds);
  }
  x.Stop();

  // The cores this process may run on, and the load when the runs ended.
  cpu_set_t set;
  std::string cores = "-";
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = std::to_string(CPU_COUNT(&set));
  std::string load = "-";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    double l1 = 0;
    if (std::fscanf(f, "%lf", &l1) == 1) load = Num(l1, 2);
    std::fclose(f);
  }
  int rc = 0;
  for (auto& o : outs) {
    if (!o.ok) {
      rc = 1;
      continue;
    }
    const Figures& f = o.f;
    std::printf(
        "RESULT bitrate scenario=%s side=%s freeze_ms=%s settle_s=%s fps=%s height=%s util=%s "
        "overshoot=%s recover_s=%s tcp_share=%s freeze_competing_ms=%s queue_p50_ms=%s "
        "queue_p95_ms=%s jain=%s jain_settle_s=%s delay_ms=%d cores=%s load=%s\n",
        o.scenario.c_str(), o.side.c_str(), Num(f.freeze, 0).c_str(), Num(f.settle, 2).c_str(),
        Num(f.fps, 1).c_str(), Num(f.height, 0).c_str(), Num(f.util, 2).c_str(),
        Num(f.overshoot, 2).c_str(), Num(f.recover, 2).c_str(), Num(f.tcpShare, 2).c_str(),
        Num(f.freezeCompeting, 0).c_str(), Num(f.queueP50, 0).c_str(), Num(f.queueP95, 0).c_str(),
        Num(f.jain, 3).c_str(),
        f.jainSettle < 0 ? "-1" : ((f.jainSettled ? "" : ">") + Num(f.jainSettle, 2)).c_str(),
        o.delayMs, cores.c_str(), load.c_str());
  }
  RemoveNamespaces();
  return rc;
}

// signal_load: many devices against one corvane-signal. Starts the server (a child process),
// signs N devices in from many loopback source addresses (127.10.x.y) through several client
// processes (each holds its share of the sockets, under the file-descriptor limit), keeps
// them connected, lets P pairs of them bounce signals through the server for a while, then
// lets everyone leave. The server's memory and threads come from /proc.
//
//   signal_load --server build/.../corvane-signal [--devices 10000] [--pairs 100]
//               [--seconds 10] [--procs 4] [--inflight 100] [--per-address 25]
//               [--threads N] [--warmup 200] [-- extra server flags]
//
// Idle memory is read after a small warm-up crowd (--warmup devices) has come and gone.
//
// --deployed: the server gets no flags but its address, as the self-hosting guide starts
// it (its default caps and rates), and the pairs send a signal every --pace-ms (25) only;
// a pair that has no session or loses it, or a device dropped, fails the run.
//
// --shared: shared mode instead (--redis): a redis-server of the bench's own and two
// instances on it, the devices spread over both, --pairs pairs on one instance and --pairs
// across the two bouncing signals at once; then the same crowd against one instance alone.
// Ends with: RESULT signal_shared ... and RESULT signal_shared_single ... (see README.md).
//
// Ends with: RESULT signal devices=... signin_per_s=... kb_per_device=... threads=...
//            relay_per_s=... rtt_p50_ms=... rtt_p99_ms=... idle_kb=... after_kb=...
//            idle_anon_kb=... after_anon_kb=... start_kb=... start_anon_kb=...
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/crypto.h"
#include "identity/identity.h"
#include "proto/proto.h"

#include "signal_load_worker.h"

namespace {

using namespace signal_load;

// VmRSS (KiB) and thread count of a process.
std::pair<long, long> ProcStat(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long rss = 0, threads = 0;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
  }
  return {rss, threads};
}

// RssAnon (KiB): the resident memory that is the process's own, without the pages of the
// program and its libraries that it has run (those count in VmRSS too).
long AnonRss(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  return 0;
}

// ---- the parent

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

struct Child {
  pid_t pid;
  int up, down;
};

// A client process for devices [first, first + count) with `pairs` of them bouncing signals.
Child SpawnWorker(const Opts& o, std::vector<int> ports, int first, int count, int pairs) {
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    Opts mine = o;
    mine.pairs = pairs;
    _exit(RunWorker(mine, ports, first, count, up[1], down[0]));
  }
  ::close(up[1]);
  ::close(down[0]);
  return {pid, up[0], down[1]};
}

// Starts the server on 127.0.0.1:port (with the caps the load needs, unless --deployed) and
// `more` flags.
pid_t StartServer(const Opts& o, int port, const std::vector<std::string>& more) {
  // Served as deployed, metrics included (on a free port).
  std::vector<std::string> args = {o.server, "--listen", "127.0.0.1:" + std::to_string(port),
                                   "--metrics", "127.0.0.1:0"};
  // Unless run as deployed, the caps are lifted to what the load needs.
  if (!o.deployed) {
    args.insert(args.end(), {"--max-conns", std::to_string(o.devices + 1000), "--max-conns-per-ip",
                             std::to_string(o.perAddress + 8), "--signin-burst-per-ip",
                             std::to_string(o.perAddress + 8), "--msg-rate", "100000",
                             "--msg-burst", "100000"});
  }
  if (o.threads > 0) {
    args.push_back("--threads");
    args.push_back(std::to_string(o.threads));
  }
  for (auto& x : o.extra) args.push_back(x);
  for (auto& x : more) args.push_back(x);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> av;
    for (auto& x : args) av.push_back(x.data());
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(127);
  }
  return pid;
}

double Load1() {
  double l[1] = {-1};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// The status line and body of GET path on 127.0.0.1:port ("200 ok\n"); empty when none.
std::string HttpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.size() < 12) return "";
  auto body = out.find("\r\n\r\n");
  return out.substr(9, 3) + " " + (body == std::string::npos ? "" : out.substr(body + 4));
}

struct Phase {
  long signedIn = 0, failed = 0;
  double signSecs = 0;
  std::vector<double> lat;
  long relayed = 0, relayedx = 0;
  long lost = 0;  // pairs without a session to the end, and devices dropped
  double relaySecs = 0;
  std::vector<double> rtt, rttx;
};

// The client processes, the devices and pairs shared out among them.
std::vector<Child> SpawnWorkers(const Opts& o, const std::vector<int>& ports) {
  std::vector<Child> kids;
  int per = (o.devices + o.procs - 1) / o.procs;
  for (int p = 0; p < o.procs; ++p) {
    int first = p * per, count = std::min(per, o.devices - first);
    if (count <= 0) break;
    kids.push_back(
        SpawnWorker(o, ports, first, count, o.pairs / o.procs + (p < o.pairs % o.procs)));
  }
  return kids;
}

// Each process's sign-in report: devices signed in, failed, and their latencies.
void ReadSignIns(std::vector<Child>& kids, long* signedIn, long* failed, std::vector<double>* lat) {
  for (auto& k : kids) {
    std::istringstream in(ReadLine(k.up));
    std::string tag;
    long ok = 0, bad = 0;
    double secs = 0;
    in >> tag >> ok >> bad >> secs;
    *signedIn += ok;
    *failed += bad;
    for (double x; in >> x;) lat->push_back(x);
  }
}

// Devices over the servers at `ports` (see RunWorker): sign-in, relay, leave.
Phase RunPhase(const Opts& o, const std::vector<int>& ports) {
  Phase r;
  std::vector<Child> kids = SpawnWorkers(o, ports);
  auto t0 = Clock::now();
  ReadSignIns(kids, &r.signedIn, &r.failed, &r.lat);
  r.signSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& k : kids) (void)!::write(k.down, "g", 1);
  for (auto& k : kids) {
    for (size_t kind = 0; kind < (ports.size() > 1 ? 2u : 1u); ++kind) {
      std::istringstream in(ReadLine(k.up));
      std::string tag;
      long n = 0, lost = 0;
      double secs = 0;
      in >> tag >> n >> secs >> lost;
      (kind ? r.relayedx : r.relayed) += n;
      r.lost += lost;
      r.relaySecs = std::max(r.relaySecs, secs);
      for (double x; in >> x;) (kind ? r.rttx : r.rtt).push_back(x);
    }
  }
  for (auto& k : kids) (void)!::write(k.down, "l", 1);
  for (auto& k : kids) ReadLine(k.up);
  for (auto& k : kids) {
    waitpid(k.pid, nullptr, 0);
    ::close(k.up);
    ::close(k.down);
  }
  return r;
}

// Shared mode against the single server of the same run: a redis-server of its own (free
// loopback port, no persistence, a temporary directory) and two instances on it; devices
// spread over both, --pairs pairs on one instance and --pairs pairs across the two at the
// same time, then the same crowd against one instance without Redis.
int RunShared(const Opts& o) {
  const double loadBefore = Load1();
  char dir[] = "/tmp/signal_load_redis.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const int rport = FreePort();
  pid_t redis = fork();
  if (redis == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string p = std::to_string(rport);
    execl(o.redisServer.c_str(), o.redisServer.c_str(), "--port", p.c_str(), "--bind", "127.0.0.1",
          "--save", "", "--appendonly", "no", "--dir", dir, nullptr);
    _exit(127);
  }
  for (int i = 0; i < 500 && !Listening(rport); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!Listening(rport)) {
    std::fprintf(stderr, "redis-server (%s) does not start\n", o.redisServer.c_str());
    return 1;
  }
  const std::string url = "redis://127.0.0.1:" + std::to_string(rport);
  std::vector<int> ports = {FreePort(), FreePort()};
  std::vector<pid_t> srvs;
  for (int p : ports) srvs.push_back(StartServer(o, p, {"--redis", url}));
  for (int p : ports) {
    for (int i = 0; i < 500 && HttpGet(p, "/healthz") != "200 ok\n"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (HttpGet(p, "/healthz") != "200 ok\n") {
      std::fprintf(stderr, "an instance does not reach Redis\n");
      return 1;
    }
  }
  Phase sh = RunPhase(o, ports);
  for (pid_t p : srvs) kill(p, SIGTERM);
  for (pid_t p : srvs) waitpid(p, nullptr, 0);
  kill(redis, SIGKILL);
  waitpid(redis, nullptr, 0);
  std::filesystem::remove_all(dir);

  // The yardstick: the same crowd and pairs against one instance on its own.
  const int port = FreePort();
  pid_t one = StartServer(o, port, {});
  for (int i = 0; i < 500 && !Listening(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Phase single = RunPhase(o, {port});
  kill(one, SIGTERM);
  waitpid(one, nullptr, 0);
  const double loadAfter = Load1();

  auto rate = [](const Phase& p) { return p.signSecs > 0 ? p.signedIn / p.signSecs : 0; };
  std::printf(
      "shared, 2 instances: sign-in %ld devices, %ld failed, %.0f/s, p50 %.1f ms p99 %.1f ms\n",
      sh.signedIn, sh.failed, rate(sh), Pct(sh.lat, 0.5), Pct(sh.lat, 0.99));
  std::printf("  same instance: %d pairs, %.0f relayed/s, round trip p50 %.2f ms p99 %.2f ms\n",
              o.pairs, sh.relayed / sh.relaySecs, Pct(sh.rtt, 0.5), Pct(sh.rtt, 0.99));
  std::printf("  across:        %d pairs, %.0f relayed/s, round trip p50 %.2f ms p99 %.2f ms\n",
              o.pairs, sh.relayedx / sh.relaySecs, Pct(sh.rttx, 0.5), Pct(sh.rttx, 0.99));
  std::printf("single instance: sign-in %ld devices, %ld failed, %.0f/s, p50 %.1f ms p99 %.1f ms\n",
              single.signedIn, single.failed, rate(single), Pct(single.lat, 0.5),
              Pct(single.lat, 0.99));
  std::printf("  %d pairs, %.0f relayed/s, round trip p50 %.2f ms p99 %.2f ms\n", o.pairs,
              single.relayed / single.relaySecs, Pct(single.rtt, 0.5), Pct(single.rtt, 0.99));
  std::printf("load average (1 min): %.2f before, %.2f after\n", loadBefore, loadAfter);
  std::printf(
      "RESULT signal_shared devices=%ld pairs=%d signin_per_s=%.0f signin_p99_ms=%.1f "
      "same_rtt_p50_ms=%.2f same_rtt_p99_ms=%.2f cross_rtt_p50_ms=%.2f cross_rtt_p99_ms=%.2f "
      "same_relay_per_s=%.0f cross_relay_per_s=%.0f failed=%ld load1=%.2f\n",
      sh.signedIn, o.pairs, rate(sh), Pct(sh.lat, 0.99), Pct(sh.rtt, 0.5), Pct(sh.rtt, 0.99),
      Pct(sh.rttx, 0.5), Pct(sh.rttx, 0.99), sh.relayed / sh.relaySecs, sh.relayedx / sh.relaySecs,
      sh.failed, loadAfter);
  std::printf(
      "RESULT signal_shared_single devices=%ld pairs=%d signin_per_s=%.0f signin_p99_ms=%.1f "
      "rtt_p50_ms=%.2f rtt_p99_ms=%.2f relay_per_s=%.0f failed=%ld load1=%.2f\n",
      single.signedIn, o.pairs, rate(single), Pct(single.lat, 0.99), Pct(single.rtt, 0.5),
      Pct(single.rtt, 0.99), single.relayed / single.relaySecs, single.failed, loadAfter);
  if (sh.lost || single.lost)
    std::printf("lost: %ld pairs or devices in shared mode, %ld alone\n", sh.lost, single.lost);
  return sh.failed || single.failed || sh.lost || single.lost ? 1 : 0;
}

// The server's resident memory once it has settled after a crowd left (no lower for 3 s,
// 15 s at most): it gives memory back a moment after most connections have gone.
std::pair<long, long> Settled(pid_t srv, bool debug) {
  auto until = Clock::now() + std::chrono::seconds(15);
  auto lastDrop = Clock::now();
  auto [low, threads] = ProcStat(srv);
  while (Clock::now() < until && Clock::now() - lastDrop < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto [rss, th] = ProcStat(srv);
    threads = th;
    if (debug) {
      int fds = 0;
      for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(srv) + "/fd"))
        fds += !e.is_directory();
      std::printf("  after leaving: %ld KiB, %d fds\n", rss, fds);
    }
    if (rss < low) {
      low = rss;
      lastDrop = Clock::now();
    }
  }
  return {low, threads};
}

int Usage() {
  std::fprintf(stderr,
               "usage: signal_load --server PATH [--devices N] [--pairs N] [--seconds N]\n"
               "                   [--procs N] [--inflight N] [--per-address N] [--threads N]\n"
               "                   [--warmup N] [--shared [--redis-server PATH]]\n"
               "                   [--deployed] [--pace-ms N]\n"
               "                   [-- server flags]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Opts o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto num = [&](int& out) {
      if (i + 1 >= argc) return false;
      out = std::atoi(argv[++i]);
      return true;
    };
    bool ok = true;
    if (a == "--") {
      for (++i; i < argc; ++i) o.extra.push_back(argv[i]);
    } else if (a == "--server" && i + 1 < argc) {
      o.server = argv[++i];
    } else if (a == "--devices") {
      ok = num(o.devices);
    } else if (a == "--pairs") {
      ok = num(o.pairs);
    } else if (a == "--seconds") {
      ok = num(o.seconds);
    } else if (a == "--procs") {
      ok = num(o.procs);
    } else if (a == "--inflight") {
      ok = num(o.inflight);
    } else if (a == "--per-address") {
      ok = num(o.perAddress);
    } else if (a == "--threads") {
      ok = num(o.threads);
    } else if (a == "--warmup") {
      ok = num(o.warmup);
    } else if (a == "--shared") {
      o.shared = true;
    } else if (a == "--deployed") {
      o.deployed = true;
    } else if (a == "--pace-ms") {
      ok = num(o.paceMs);
    } else if (a == "--redis-server" && i + 1 < argc) {
      o.redisServer = argv[++i];
    } else {
      ok = false;
    }
    if (!ok) return Usage();
  }
  if (o.server.empty() || o.devices < 2 || o.procs < 1) return Usage();
  // Within the default 100 messages a second of a device, with room to spare.
  if (o.deployed && o.paceMs == 0) o.paceMs = 25;
  std::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (o.shared) return RunShared(o);

  int port = FreePort();
  pid_t srv = StartServer(o, port, {});
  for (int i = 0; i < 500 && !Listening(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const bool debug = getenv("SIGNAL_LOAD_DEBUG") != nullptr;
  const long coldRss = ProcStat(srv).first, coldAnon = AnonRss(srv);
  std::printf("server started: %ld KiB (anonymous %ld KiB)\n", coldRss, coldAnon);
  // Idle is what the server holds once it has served someone: a small crowd signs in (from
  // addresses the measured one does not use), a few pairs bounce signals for a second, and
  // they leave. Read right after the start, idle would lack the code of sign-in and relay
  // that the first devices page in, which an operator's server has always run.
  if (o.warmup >= 2) {
    Opts w = o;
    w.seconds = 1;
    Child k = SpawnWorker(w, {port}, o.devices, o.warmup, std::min(10, o.warmup / 2));
    std::istringstream in(ReadLine(k.up));
    std::string tag;
    long ok = 0, bad = 0;
    in >> tag >> ok >> bad;
    (void)!::write(k.down, "g", 1);
    ReadLine(k.up);
    (void)!::write(k.down, "l", 1);
    ReadLine(k.up);
    waitpid(k.pid, nullptr, 0);
    ::close(k.up);
    ::close(k.down);
    if (bad) std::printf("warm-up: %ld of %d sign-ins failed\n", bad, o.warmup);
    Settled(srv, false);
  }
  auto [idleRss, idleThreads] = ProcStat(srv);
  long idleAnon = AnonRss(srv);
  std::printf(
      "server idle (after a warm-up crowd of %d): %ld KiB (anonymous %ld KiB), %ld threads\n",
      std::max(0, o.warmup), idleRss, idleAnon, idleThreads);

  std::vector<Child> kids = SpawnWorkers(o, {port});
  auto t0 = Clock::now();
  long signedIn = 0, failed = 0;
  std::vector<double> lat;
  ReadSignIns(kids, &signedIn, &failed, &lat);
  double signSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto [heldRss, heldThreads] = ProcStat(srv);
  double kbPer = signedIn ? static_cast<double>(heldRss - idleRss) / signedIn : 0;
  std::printf("sign-in: %ld devices, %ld failed, %.1f s, %.0f/s, latency p50 %.1f ms p99 %.1f ms\n",
              signedIn, failed, signSecs, signedIn / signSecs, Pct(lat, 0.5), Pct(lat, 0.99));
  std::printf("server held: %ld KiB (%.1f KiB per device), %ld threads\n", heldRss, kbPer,
              heldThreads);

  for (auto& k : kids) (void)!::write(k.down, "g", 1);
  long relayed = 0, lost = 0;
  double relaySecs = 0;
  std::vector<double> rtt;
  for (auto& k : kids) {
    std::istringstream in(ReadLine(k.up));
    std::string tag;
    long n = 0, l = 0;
    double secs = 0;
    in >> tag >> n >> secs >> l;
    relayed += n;
    lost += l;
    relaySecs = std::max(relaySecs, secs);
    for (double x; in >> x;) rtt.push_back(x);
  }
  auto [busyRss, busyThreads] = ProcStat(srv);
  double relayPer = relaySecs > 0 ? relayed / relaySecs : 0;
  std::printf(
      "relay: %d pairs, %ld messages in %.1f s (%.0f/s), round trip p50 %.2f ms "
      "p99 %.2f ms; server %ld KiB, %ld threads; %ld pairs or devices lost\n",
      o.pairs, relayed, relaySecs, relayPer, Pct(rtt, 0.5), Pct(rtt, 0.99), busyRss, busyThreads,
      lost);

  for (auto& k : kids) (void)!::write(k.down, "l", 1);
  for (auto& k : kids) ReadLine(k.up);
  for (auto& k : kids) waitpid(k.pid, nullptr, 0);
  auto [afterRss, afterThreads] = Settled(srv, debug);
  if (debug) {  // the server's mappings that hold more than 1 MB
    std::ifstream f("/proc/" + std::to_string(srv) + "/smaps");
    std::string line, name;
    while (std::getline(f, line)) {
      if (line.rfind("Rss:", 0) == 0) {
        if (std::atol(line.c_str() + 4) > 1024)
          std::printf("  %s\n    %s\n", name.c_str(), line.c_str());
      } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                 line.find(':') > line.find(' ')) {
        name = line;
      }
    }
  }
  long afterAnon = AnonRss(srv);
  std::printf(
      "after everyone left: %ld KiB (idle %ld KiB, %+.0f%%), anonymous %ld KiB (idle %ld KiB), "
      "%ld threads\n",
      afterRss, idleRss, idleRss ? 100.0 * (afterRss - idleRss) / idleRss : 0.0, afterAnon,
      idleAnon, afterThreads);
  kill(srv, SIGTERM);
  waitpid(srv, nullptr, 0);

  std::printf(
      "RESULT signal devices=%ld signin_per_s=%.0f kb_per_device=%.1f threads=%ld "
      "relay_per_s=%.0f rtt_p50_ms=%.2f rtt_p99_ms=%.2f idle_kb=%ld after_kb=%ld "
      "idle_anon_kb=%ld after_anon_kb=%ld start_kb=%ld start_anon_kb=%ld failed=%ld lost=%ld\n",
      signedIn, signedIn / signSecs, kbPer, heldThreads, relayPer, Pct(rtt, 0.5), Pct(rtt, 0.99),
      idleRss, afterRss, idleAnon, afterAnon, coldRss, coldAnon, failed, lost);
  return failed || lost ? 1 : 0;
}

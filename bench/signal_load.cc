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

namespace {

using Clock = std::chrono::steady_clock;

struct Opts {
  std::string server;
  int devices = 10000;
  int pairs = 100;
  int seconds = 10;
  int procs = 4;
  int inflight = 100;  // sign-ins under way at once, per process
  int perAddress = 25;
  int threads = 0;   // 0: the server's default
  int warmup = 200;  // devices of the crowd that comes and goes before idle is read
  std::vector<std::string> extra;
};

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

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

std::string SourceAddress(int device, int perAddress) {
  int a = device / perAddress;
  return "127.10." + std::to_string(a / 250) + "." + std::to_string(1 + a % 250);
}

// ---- one client process

struct Device {
  int fd = -1;
  int index = 0;
  enum State { kConnecting, kUpgrade, kChallenge, kWelcome, kOnline, kDead } state = kConnecting;
  identity::IdentityPtr id;
  std::string devID;
  std::string in, out, frag;
  Clock::time_point started;
  // Pairs: the caller bounces signals off its partner.
  int partner = -1;
  bool caller = false;
  std::string session;
  Clock::time_point sent;
};

class Worker {
 public:
  Worker(const Opts& o, int port, int first, int count, int toParent, int fromParent)
      : o_(o), port_(port), first_(first), count_(count), up_(toParent), down_(fromParent) {}

  int Run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    devs_.resize(count_);
    for (int i = 0; i < count_; ++i) {
      devs_[i].index = i;
      devs_[i].id = identity::Identity::Ephemeral();
    }
    // Sign-ins, at most `inflight` at once.
    auto t0 = Clock::now();
    int next = 0, done = 0, failed = 0;
    std::vector<double> lat;
    while (done + failed < count_) {
      while (next < count_ && next - done - failed < o_.inflight) Start(devs_[next++]);
      Poll(200, [&](Device& d, bool ok) {
        if (ok) {
          ++done;
          lat.push_back(Ms(Clock::now() - d.started));
        } else {
          ++failed;
        }
      });
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::ostringstream r;
    r << "signin " << done << " " << failed << " " << secs;
    for (double l : lat) r << " " << l;
    Report(r.str());

    // Pairs: this process's first 2 * pairs devices, caller and callee side by side.
    WaitParent();
    int pairs = std::min(o_.pairs, count_ / 2);
    for (int p = 0; p < pairs; ++p) {
      Device& a = devs_[2 * p];
      Device& b = devs_[2 * p + 1];
      a.partner = b.index;
      b.partner = a.index;
      a.caller = true;
      Send(a, *proto::Encode(proto::Message{.Type = "connect", .ReqID = "r", .Target = b.devID}));
    }
    std::vector<double> rtt;
    long relayed = 0;
    auto end = Clock::now() + std::chrono::seconds(o_.seconds);
    bool running = true;
    relayHook_ = [&](Device& d, const proto::Message& m) {
      if (m.Type == "incoming") {
        proto::Message r2;
        r2.Type = "respond";
        r2.Session = m.Session;
        r2.Accept = true;
        Send(d, *proto::Encode(r2));
      } else if (m.Type == "accepted") {
        d.session = m.Session;
        Ping(d);
      } else if (m.Type == "signal") {
        ++relayed;
        if (!d.caller) {
          Send(d, *proto::EncodeSignal(m.Session, m.Data));  // straight back
        } else {
          rtt.push_back(Ms(Clock::now() - d.sent));
          if (running) Ping(d);
        }
      }
    };
    auto r0 = Clock::now();
    while (Clock::now() < end) Poll(50, nullptr);
    running = false;
    double rsecs = std::chrono::duration<double>(Clock::now() - r0).count();
    Poll(200, nullptr);  // what is still on its way
    std::ostringstream rr;
    rr << "relay " << relayed << " " << rsecs;
    for (double x : rtt) rr << " " << x;
    Report(rr.str());

    WaitParent();
    for (auto& d : devs_)
      if (d.fd >= 0) ::close(d.fd);
    Report("left");
    return 0;
  }

 private:
  void Report(const std::string& line) {
    std::string l = line + "\n";
    const char* p = l.data();
    size_t n = l.size();
    while (n) {
      ssize_t w = ::write(up_, p, n);
      if (w <= 0) return;
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  void WaitParent() {
    char c;
    while (::read(down_, &c, 1) < 0 && errno == EINTR) {
    }
  }

  void Start(Device& d) {
    d.started = Clock::now();
    d.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(d.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(d.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, SourceAddress(first_ + d.index, o_.perAddress).c_str(), &src.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port_));
    ::bind(d.fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    ::connect(d.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(d.index);
    epoll_ctl(ep_, EPOLL_CTL_ADD, d.fd, &ev);
    d.out =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    d.state = Device::kConnecting;
  }

  static std::string Frame(std::string_view text, unsigned op = 1) {
    std::string f;
    f += static_cast<char>(0x80 | op);
    size_t n = text.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    }
    f.append("\0\0\0\0", 4);  // a zero mask leaves the payload as it is
    f.append(text);
    return f;
  }

  void Send(Device& d, const std::string& text, unsigned op = 1) {
    d.out += Frame(text, op);
    Flush(d);
  }

  void Ping(Device& d) {
    d.sent = Clock::now();
    Send(d, *proto::EncodeSignal(d.session, R"({"kind":"ping","t":1})"));
  }

  void Flush(Device& d) {
    if (d.state == Device::kConnecting || d.fd < 0) return;
    while (!d.out.empty()) {
      ssize_t n = ::send(d.fd, d.out.data(), d.out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      d.out.erase(0, static_cast<size_t>(n));
    }
  }

  template <class F>
  void Poll(int ms, F&& onSignedIn) {
    epoll_event evs[256];
    int n = epoll_wait(ep_, evs, 256, ms);
    for (int i = 0; i < n; ++i) {
      Device& d = devs_[evs[i].data.u32];
      if (d.state == Device::kDead) continue;
      if (evs[i].events & (EPOLLERR | EPOLLHUP)) {
        Kill(d, onSignedIn);
        continue;
      }
      if (d.state == Device::kConnecting && (evs[i].events & EPOLLOUT)) {
        d.state = Device::kUpgrade;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(d.index);
        epoll_ctl(ep_, EPOLL_CTL_MOD, d.fd, &ev);
        Flush(d);
      }
      if (evs[i].events & EPOLLIN) Read(d, onSignedIn);
    }
  }

  template <class F>
  void Kill(Device& d, F& onSignedIn) {
    bool wasSigningIn = d.state != Device::kOnline;
    d.state = Device::kDead;
    epoll_ctl(ep_, EPOLL_CTL_DEL, d.fd, nullptr);
    ::close(d.fd);
    d.fd = -1;
    if constexpr (!std::is_same_v<std::decay_t<F>, std::nullptr_t>)
      if (wasSigningIn) onSignedIn(d, false);
  }

  template <class F>
  void Read(Device& d, F& onSignedIn) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(d.fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return Kill(d, onSignedIn);
      if (n < 0) break;
      d.in.append(buf, static_cast<size_t>(n));
    }
    if (d.state == Device::kUpgrade) {
      size_t end = d.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (d.in.compare(0, 12, "HTTP/1.1 101") != 0) return Kill(d, onSignedIn);
      d.in.erase(0, end + 4);
      d.state = Device::kChallenge;
      proto::Message hello;
      hello.Type = "hello";
      hello.PubKey = d.id->PublicKey();
      hello.Version = proto::kVersion;
      Send(d, *proto::Encode(hello));
    }
    for (;;) {  // whole frames
      if (d.in.size() < 2) return;
      size_t len = static_cast<unsigned char>(d.in[1]) & 0x7f, hdr = 2;
      if (len >= 126) {
        hdr = len == 126 ? 4 : 10;
        if (d.in.size() < hdr) return;
        len = 0;
        for (size_t i = 2; i < hdr; ++i) len = len << 8 | static_cast<unsigned char>(d.in[i]);
      }
      if (d.in.size() < hdr + len) return;
      unsigned op = static_cast<unsigned char>(d.in[0]) & 0x0f;
      bool fin = static_cast<unsigned char>(d.in[0]) & 0x80;
      std::string payload = d.in.substr(hdr, len);
      d.in.erase(0, hdr + len);
      if (op == 9) {
        Send(d, payload, 10);  // pong
        continue;
      }
      if (op == 8) return Kill(d, onSignedIn);
      if (op >= 8) continue;
      d.frag += payload;
      if (!fin) continue;
      payload = std::move(d.frag);
      d.frag.clear();
      auto m = proto::Decode(payload);
      if (!m) continue;
      if (d.state == Device::kChallenge && m->Type == "challenge") {
        proto::Message auth;
        auth.Type = "auth";
        auth.Signature = base::Base64Encode(d.id->Sign(proto::AuthMessage(m->Nonce)));
        Send(d, *proto::Encode(auth));
        d.state = Device::kWelcome;
      } else if (d.state == Device::kWelcome && m->Type == "welcome") {
        d.devID = m->ID;
        d.state = Device::kOnline;
        if constexpr (!std::is_same_v<std::decay_t<F>, std::nullptr_t>) onSignedIn(d, true);
      } else if (d.state == Device::kOnline && relayHook_) {
        relayHook_(d, *m);
      } else if (m->Type == "error") {
        return Kill(d, onSignedIn);
      }
    }
  }

  const Opts& o_;
  int port_, first_, count_, up_, down_;
  int ep_ = -1;
  std::vector<Device> devs_;
  std::function<void(Device&, const proto::Message&)> relayHook_;
};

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
Child SpawnWorker(const Opts& o, int port, int first, int count, int pairs) {
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    Opts mine = o;
    mine.pairs = pairs;
    _exit(Worker(mine, port, first, count, up[1], down[0]).Run());
  }
  ::close(up[1]);
  ::close(down[0]);
  return {pid, up[0], down[1]};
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
               "                   [--warmup N]\n"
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
    } else {
      ok = false;
    }
    if (!ok) return Usage();
  }
  if (o.server.empty() || o.devices < 2 || o.procs < 1) return Usage();
  std::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  int port = FreePort();
  std::vector<std::string> args = {o.server,
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port),
                                   "--max-conns",
                                   std::to_string(o.devices + 1000),
                                   "--max-conns-per-ip",
                                   std::to_string(o.perAddress + 8),
                                   "--signin-burst-per-ip",
                                   std::to_string(o.perAddress + 8),
                                   "--msg-rate",
                                   "100000",
                                   "--msg-burst",
                                   "100000",
                                   "--metrics",  // served as deployed, on a free port
                                   "127.0.0.1:0"};
  if (o.threads > 0) {
    args.push_back("--threads");
    args.push_back(std::to_string(o.threads));
  }
  for (auto& x : o.extra) args.push_back(x);
  pid_t srv = fork();
  if (srv == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    std::vector<char*> av;
    for (auto& x : args) av.push_back(x.data());
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(127);
  }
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
    Child k = SpawnWorker(w, port, o.devices, o.warmup, std::min(10, o.warmup / 2));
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

  std::vector<Child> kids;
  int per = (o.devices + o.procs - 1) / o.procs;
  for (int p = 0; p < o.procs; ++p) {
    int first = p * per, count = std::min(per, o.devices - first);
    if (count <= 0) break;
    kids.push_back(SpawnWorker(o, port, first, count, o.pairs / o.procs + (p < o.pairs % o.procs)));
  }

  auto t0 = Clock::now();
  long signedIn = 0, failed = 0;
  std::vector<double> lat;
  for (auto& k : kids) {
    std::istringstream in(ReadLine(k.up));
    std::string tag;
    long ok = 0, bad = 0;
    double secs = 0;
    in >> tag >> ok >> bad >> secs;
    signedIn += ok;
    failed += bad;
    for (double x; in >> x;) lat.push_back(x);
  }
  double signSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto [heldRss, heldThreads] = ProcStat(srv);
  double kbPer = signedIn ? static_cast<double>(heldRss - idleRss) / signedIn : 0;
  std::printf("sign-in: %ld devices, %ld failed, %.1f s, %.0f/s, latency p50 %.1f ms p99 %.1f ms\n",
              signedIn, failed, signSecs, signedIn / signSecs, Pct(lat, 0.5), Pct(lat, 0.99));
  std::printf("server held: %ld KiB (%.1f KiB per device), %ld threads\n", heldRss, kbPer,
              heldThreads);

  for (auto& k : kids) (void)!::write(k.down, "g", 1);
  long relayed = 0;
  double relaySecs = 0;
  std::vector<double> rtt;
  for (auto& k : kids) {
    std::istringstream in(ReadLine(k.up));
    std::string tag;
    long n = 0;
    double secs = 0;
    in >> tag >> n >> secs;
    relayed += n;
    relaySecs = std::max(relaySecs, secs);
    for (double x; in >> x;) rtt.push_back(x);
  }
  auto [busyRss, busyThreads] = ProcStat(srv);
  double relayPer = relaySecs > 0 ? relayed / relaySecs : 0;
  std::printf(
      "relay: %d pairs, %ld messages in %.1f s (%.0f/s), round trip p50 %.2f ms "
      "p99 %.2f ms; server %ld KiB, %ld threads\n",
      o.pairs, relayed, relaySecs, relayPer, Pct(rtt, 0.5), Pct(rtt, 0.99), busyRss, busyThreads);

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
      "idle_anon_kb=%ld after_anon_kb=%ld start_kb=%ld start_anon_kb=%ld\n",
      signedIn, signedIn / signSecs, kbPer, heldThreads, relayPer, Pct(rtt, 0.5), Pct(rtt, 0.99),
      idleRss, afterRss, idleAnon, afterAnon, coldRss, coldAnon);
  return failed ? 1 : 0;
}

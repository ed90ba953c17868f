// Soak: the real service as host, many viewer sessions one after another and then several at
// once, and what the host keeps after each of them. The host is a process of its own (this
// program again, with --host) that shares the screen of a private Xvfb and signs in to a
// corvane-signal on loopback; a viewer service in this process connects to it by its ID and
// bridges each session to a page of one headless Chromium (soak_viewer.js). Every session
// connects, authenticates with the password, receives video for a few seconds, moves the
// mouse, copies a text both ways, downloads a small file and ends in one of three ways in
// turn: a clean close (the viewer ends the session), the page closed, or the viewer's
// network cut (every UDP and TCP path of its session dropped by nftables). At every idle
// point the host's RSS, threads, open descriptors, allocator figures and live GStreamer
// objects (the leaks tracer of the host process) are read; after the warm-up they are
// reported against the session number with their growth. Everything runs in a network
// namespace of our own with only loopback. The host process is in soak_host.cc, the
// sessions as the viewer side drives them in soak_session.cc.
//
//   soak_bench [--sessions N] [--concurrent M] [--rounds R] [--warmup W] [--video S]
//              [--netkill-wait S] [--no-netkill] [--ends clean,page,netkill] [--iterations N]
//              [--size WxH] [--no-gst-count] [--host-env KEY=VALUE] [--trim-idle]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "bench_util.h"
#include "server/server.h"
#include "service/service.h"
#include "soak_host.h"
#include "soak_session.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace soak;

namespace {

struct Sample {
  int session = 0;  // sessions done
  Proc p;
  long gst = -1, elements = 0, pads = 0;
  long inUseKB = 0, freeKB = 0, arenas = 0;  // the host's allocator
  double settle = 0;  // seconds from the host's last session end to these values
};

// Least-squares slope of y over x.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
  size_t n = x.size();
  if (n < 2) return 0;
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; i++) mx += x[i], my += y[i];
  mx /= double(n);
  my /= double(n);
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < n; i++) sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx);
  return sxx > 0 ? sxy / sxx : 0;
}

std::string EndsText(const std::vector<int>& ends) {
  std::string t;
  for (int e : ends) {
    if (!t.empty()) t += "/";
    t += EndName(End(e));
  }
  return t;
}

int Usage() {
  std::fprintf(stderr,
               "usage: soak_bench [--sessions N] [--concurrent M] [--rounds R] [--warmup W] "
               "[--video S] [--netkill-wait S] [--no-netkill] [--no-gst-count] "
               "[--host-env KEY=VALUE] [--trim-idle] [--ends clean,page,netkill] "
               "[--iterations N] [--size WxH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && !std::strcmp(argv[1], "--host")) return HostMain(argc, argv);
  Options o;
  for (int i = 1; i < argc; i++) {
    auto num = [&](int* v) {
      if (i + 1 >= argc) return false;
      *v = std::atoi(argv[++i]);
      return true;
    };
    bool ok = true;
    if (!std::strcmp(argv[i], "--sessions"))
      ok = num(&o.sessions);
    else if (!std::strcmp(argv[i], "--concurrent"))
      ok = num(&o.concurrent);
    else if (!std::strcmp(argv[i], "--rounds"))
      ok = num(&o.rounds);
    else if (!std::strcmp(argv[i], "--warmup"))
      ok = num(&o.warmup);
    else if (!std::strcmp(argv[i], "--video"))
      ok = num(&o.video);
    else if (!std::strcmp(argv[i], "--netkill-wait"))
      ok = num(&o.netkillWait);
    else if (!std::strcmp(argv[i], "--iterations"))
      ok = num(&o.iterations);
    else if (!std::strcmp(argv[i], "--no-netkill"))
      o.netkill = false;
    else if (!std::strcmp(argv[i], "--no-gst-count"))
      o.gstCount = false;
    else if (!std::strcmp(argv[i], "--trim-idle"))
      o.trimIdle = true;
    else if (!std::strcmp(argv[i], "--host-env") && i + 1 < argc)
      o.hostEnv.push_back(argv[++i]);
    else if (!std::strcmp(argv[i], "--ends") && i + 1 < argc) {
      o.ends.clear();
      std::string list = argv[++i];
      for (size_t a = 0; a <= list.size();) {
        size_t b = std::min(list.find(',', a), list.size());
        std::string e = list.substr(a, b - a);
        if (e == "clean" || e == "page" || e == "netkill")
          o.ends.push_back(e == "clean" ? 0 : e == "page" ? 1 : 2);
        else
          ok = false;
        a = b + 1;
      }
      ok = ok && !o.ends.empty();
    } else if (!std::strcmp(argv[i], "--size") && i + 1 < argc)
      ok = std::sscanf(argv[++i], "%dx%d", &o.width, &o.height) == 2;
    else
      ok = false;
    if (!ok) return Usage();
  }
  o.sessions = std::max(o.sessions, 0);
  o.concurrent = std::max(o.concurrent, 1);
  o.rounds = std::max(o.rounds, 0);
  o.warmup = std::max(o.warmup, 0);
  if (!bench::ViewerAvailable()) return 1;

  std::string why;
  bench::LoopbackNamespace ns("corvane-soak-" + std::to_string(getpid()));
  if (!ns.Enter(&why)) {
    std::fprintf(stderr, "soak_bench: %s\n", why.c_str());
    return 1;
  }
  if (o.netkill &&
      !(Nft(std::string("add table inet ") + kTable) &&
        Nft(std::string("add set inet ") + kTable + " dead '{ type ipv4_addr . inet_service; }'") &&
        Nft(std::string("add chain inet ") + kTable +
            " in '{ type filter hook input priority 0; policy accept; }'") &&
        Nft(std::string("add rule inet ") + kTable + " in ip saddr . udp sport @dead drop") &&
        Nft(std::string("add rule inet ") + kTable + " in ip daddr . udp dport @dead drop") &&
        Nft(std::string("add rule inet ") + kTable + " in ip saddr . tcp sport @dead drop") &&
        Nft(std::string("add rule inet ") + kTable + " in ip daddr . tcp dport @dead drop"))) {
    std::fprintf(stderr, "soak_bench: nftables unavailable; run with --no-netkill\n");
    return 1;
  }
  // A display of our own on the first free number.
  if (!std::getenv("BENCH_DISPLAY")) {
    for (int d = 70; d < 100; d++) {
      if (access(("/tmp/.X" + std::to_string(d) + "-lock").c_str(), F_OK) == 0 ||
          access(("/tmp/.X11-unix/X" + std::to_string(d)).c_str(), F_OK) == 0)
        continue;
      setenv("BENCH_DISPLAY", (":" + std::to_string(d)).c_str(), 1);
      break;
    }
  }
  bench::PrivateX x;
  if (!x.Start(o.width, o.height, &why)) {
    std::fprintf(stderr, "soak_bench: %s\n", why.c_str());
    return 1;
  }

  const fs::path tmp = fs::temp_directory_path() / ("corvane-soak-" + std::to_string(getpid()));
  const fs::path home = tmp / "home";
  fs::create_directories(home / "Downloads");
  fs::create_directories(tmp / "tmp");
  const std::string file = (home / "soak.bin").string();
  {
    std::ofstream f(file, std::ios::binary);
    std::mt19937 rng(21);
    for (int i = 0; i < kFileSize; i++) f.put(char(rng()));
  }
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{tmp};

  server::Config scfg;
  scfg.listen = "127.0.0.1:0";
  scfg.logger = std::make_shared<base::Logger>(nullptr);
  // Our own server: the caller limits are for strangers, not for this many planned sessions.
  scfg.maxSessions = 16;
  scfg.maxSessionsPerCaller = 16;
  scfg.connectBurst = 1000;
  scfg.connectBurstPerIP = 1000;
  auto srv = server::Server::Start(scfg);
  if (!srv.ok()) {
    std::fprintf(stderr, "soak_bench: signaling server: %s\n", srv.error().Message().c_str());
    return 1;
  }
  const std::string addr = "127.0.0.1:" + std::to_string((*srv)->Port());

  int status = 0;
  {
    HostProc host;
    std::vector<std::string> env = {
        "HOME=" + home.string(), "TMPDIR=" + (tmp / "tmp").string(),
        o.gstCount ? "GST_TRACERS=leaks(filters=\"GstObject\",stack-traces-flags=none)"
                   : "GST_TRACERS="};
    env.insert(env.end(), o.hostEnv.begin(), o.hostEnv.end());
    if (!host.Start(
            {"soak_bench", "--host", (tmp / "host").string(), addr, std::to_string(o.iterations)},
            env)) {
      std::fprintf(stderr, "soak_bench: could not start the host\n");
      return 1;
    }
    auto ready = host.Next("ready", 60s);
    if (ready.value("type", "") != "ready") {
      std::fprintf(stderr, "soak_bench: host did not start: %s\n", ready.dump().c_str());
      return 1;
    }
    const std::string hostID = ready.value("id", "");

    fs::create_directories(tmp / "viewer");
    (void)base::WriteFileAtomic(
        (tmp / "viewer/settings.json").string(),
        base::Json{{"server", addr}, {"lan", false}, {"auto_update", false}}.dump());
    service::Options vo;
    vo.Logger = std::make_shared<base::Logger>(nullptr);
    vo.DefaultServers = std::vector<std::string>{};
    auto vs = service::Service::Open((tmp / "viewer").string(), std::move(vo));
    if (!vs.ok()) {
      std::fprintf(stderr, "soak_bench: viewer service: %s\n", vs.error().Message().c_str());
      return 1;
    }
    auto viewerSvc = *vs;
    viewerSvc->SetApp("linux-x86_64", "1.0.0");
    viewerSvc->Start();
    for (int i = 0; i < 600 && viewerSvc->Status().ServerState != "online"; i++)
      std::this_thread::sleep_for(50ms);

    bench::Viewer viewer;
    if (!viewer.Start({{"BENCH_PASSWORD", kPassword}}, ns.Prefix(), "soak_viewer.js")) {
      std::fprintf(stderr, "soak_bench: could not start the viewer\n");
      return 1;
    }
    auto vready = viewer.Next(60s);
    if (vready.value("type", "") != "ready") {
      std::fprintf(stderr, "soak_bench: viewer did not start: %s\n", vready.dump().c_str());
      return 1;
    }

    const pid_t pid = host.Pid();
    std::printf(
        "soak_bench: host pid %d on %s %dx%d, PBKDF2 %d, %d sequential sessions, then %d "
        "rounds of %d at once; warm-up %d; ends %s; video %d s\n",
        int(pid), std::getenv("DISPLAY"), o.width, o.height, o.iterations, o.sessions, o.rounds,
        o.concurrent, o.warmup, EndsText(o.ends).c_str(), o.video);
    std::fflush(stdout);

    // Settles after a session: until threads and descriptors are back at the idle values
    // (once known), at most 5 s; then one sample.
    Sample idle;
    bool haveIdle = false;
    std::vector<Sample> samples;
    auto sample = [&](int done) {
      Sample s;
      s.session = done;
      auto t0 = bench::Now();
      for (;;) {
        s.p = ReadProc(pid);
        bool back = haveIdle && s.p.threads <= idle.p.threads && s.p.fds <= idle.p.fds;
        if (back || bench::Now() - t0 >= (haveIdle ? 5.0 : 1.0)) break;
        std::this_thread::sleep_for(100ms);
      }
      s.settle = bench::Now() - t0;
      if (o.trimIdle) {
        host.Ask("trim");
        s.p = ReadProc(pid);
      }
      auto g = host.Ask("gst");
      if (!g.is_object()) g = base::Json::object();  // the host is gone
      s.gst = g.value("objects", -1L);
      s.elements = g.value("elements", 0L);
      s.pads = g.value("pads", 0L);
      auto m = host.Ask("mem");
      if (m.is_object() && m["now"].is_object()) {
        s.inUseKB = m["now"].value("in_use_kb", 0L);
        s.freeKB = m["now"].value("free_kb", 0L);
        s.arenas = m["now"].value("arenas", 0L);
      }
      return s;
    };

    Soak soak(o, host, viewerSvc, viewer, hostID, file);
    std::vector<Outcome> failed;
    int done = 0;
    if (!o.netkill) std::erase(o.ends, int(End::kNetkill));
    if (o.ends.empty()) o.ends = {int(End::kClean)};
    auto endOf = [&](int n) { return End(o.ends[size_t(n - 1) % o.ends.size()]); };
    auto start = sample(0);
    std::printf("before any session: rss %ld kB, threads %d, fds %d, gst objects %ld\n",
                start.p.rssKB, start.p.threads, start.p.fds, start.gst);
    std::printf("\n%5s %-8s %-4s %6s %6s %8s %4s %4s %5s %5s %8s %8s %3s\n", "#", "end", "ok",
                "frames", "end_s", "rss_kB", "thr", "fds", "gst", "elem", "used_kB", "free_kB",
                "ar");
    auto report = [&](const Sample& s, const std::vector<Outcome>& outs) {
      for (auto& r : outs) {
        std::printf("%5d %-8s %-4s %6d %6.1f", r.n, EndName(r.end), r.ok ? "ok" : "FAIL", r.frames,
                    r.endSeconds);
        if (&r == &outs.back())
          std::printf(" %8ld %4d %4d %5ld %5ld %8ld %8ld %3ld%s", s.p.rssKB, s.p.threads, s.p.fds,
                      s.gst, s.elements, s.inUseKB, s.freeKB, s.arenas,
                      s.settle > 1.5 ? "  (slow to settle)" : "");
        std::printf("\n");
        if (!r.ok) std::printf("      failed: %s\n", r.why.c_str());
      }
      std::fflush(stdout);
    };
    auto afterSessions = [&](std::vector<Outcome> outs) {
      for (auto& r : outs)
        if (!r.ok) failed.push_back(r);
      if (!soak.WaitHostIdle(60s)) std::printf("      the host did not become idle within 60 s\n");
      auto s = sample(done);
      samples.push_back(s);
      report(s, outs);
      if (!haveIdle && done >= o.warmup) {
        idle = s;
        haveIdle = true;
        std::printf("      -- warm-up done: idle threads %d, fds %d, gst objects %ld --\n",
                    idle.p.threads, idle.p.fds, idle.gst);
      }
    };

    for (int i = 0; i < o.sessions; i++) {
      done++;
      afterSessions({soak.RunOne(done, endOf(done))});
    }
    const size_t seqEnd = samples.size();
    for (int round = 0; round < o.rounds; round++) {
      std::vector<Outcome> outs(size_t(o.concurrent));
      std::vector<std::thread> ts;
      for (int k = 0; k < o.concurrent; k++) {
        int n = done + k + 1;
        ts.emplace_back([&, k, n] { outs[size_t(k)] = soak.RunOne(n, endOf(n)); });
      }
      for (auto& t : ts) t.join();
      done += o.concurrent;
      afterSessions(outs);
    }

    // Figures after the warm-up.
    std::vector<const Sample*> after;
    for (auto& s : samples)
      if (haveIdle && s.session >= idle.session) after.push_back(&s);
    auto fit = [&](size_t from, size_t to, long Sample::*f) {
      std::vector<double> xs, ys;
      for (size_t i = from; i < to; i++) {
        if (!haveIdle || samples[i].session < idle.session) continue;
        xs.push_back(samples[i].session);
        ys.push_back(double(samples[i].*f));
      }
      return Slope(xs, ys);
    };
    auto fitInt = [&](size_t from, size_t to, int Proc::*f) {
      std::vector<double> xs, ys;
      for (size_t i = from; i < to; i++) {
        if (!haveIdle || samples[i].session < idle.session) continue;
        xs.push_back(samples[i].session);
        ys.push_back(double(samples[i].p.*f));
      }
      return Slope(xs, ys);
    };
    double rssSlope = 0;
    int threadsAfter = 0, fdsAfter = 0;
    if (!after.empty()) {
      const Sample& last = *after.back();
      int notBackThreads = 0, notBackFds = 0;
      for (auto* s : after) {
        notBackThreads += s->p.threads != idle.p.threads;
        notBackFds += s->p.fds != idle.p.fds;
      }
      std::vector<double> xs, ys;
      for (auto* s : after) xs.push_back(s->session), ys.push_back(double(s->p.rssKB));
      rssSlope = Slope(xs, ys);
      threadsAfter = last.p.threads;
      fdsAfter = last.p.fds;
      auto rssFit = [&](size_t a, size_t b) {
        std::vector<double> x2, y2;
        for (size_t i = a; i < b; i++)
          if (samples[i].session >= idle.session)
            x2.push_back(samples[i].session), y2.push_back(double(samples[i].p.rssKB));
        return Slope(x2, y2);
      };
      int span = last.session - idle.session;
      std::printf("\nafter warm-up (session %d to %d, %zu idle points):\n", idle.session,
                  last.session, after.size());
      std::printf(
          "  rss:     %ld -> %ld kB; %.2f kB/session (fit), %.2f (last-first); sequential "
          "%.2f, concurrent %.2f\n",
          idle.p.rssKB, last.p.rssKB, rssSlope,
          span > 0 ? double(last.p.rssKB - idle.p.rssKB) / span : 0.0, rssFit(0, seqEnd),
          rssFit(seqEnd, samples.size()));
      std::printf(
          "  threads: idle %d, last %d, %.4f/session; %d idle points not at the idle value\n",
          idle.p.threads, last.p.threads, fitInt(0, samples.size(), &Proc::threads),
          notBackThreads);
      std::printf(
          "  fds:     idle %d, last %d, %.4f/session; %d idle points not at the idle value\n",
          idle.p.fds, last.p.fds, fitInt(0, samples.size(), &Proc::fds), notBackFds);
      std::printf(
          "  gst:     objects idle %ld, last %ld, %.3f/session (elements %ld -> %ld, pads "
          "%ld -> %ld)\n",
          idle.gst, last.gst, fit(0, samples.size(), &Sample::gst), idle.elements, last.elements,
          idle.pads, last.pads);
      if (last.gst > idle.gst) {
        auto g = host.Ask("gst");
        if (!g.is_object()) g = base::Json::object();
        std::printf("  gst objects alive now by type:");
        for (auto& [k, v] : g["types"].items()) std::printf(" %s=%d", k.c_str(), v.get<int>());
        std::printf("\n");
      }
    }
    std::printf("  host %s\n", ProcShape(pid).c_str());
    if (auto t = host.Ask("trim"); t.is_object() && t["now"].is_object()) {
      auto& b = t["before"];
      auto& a = t["now"];
      std::printf(
          "  host allocator: %ld kB in use, %ld kB free in %ld arenas, rss %ld kB; after "
          "malloc_trim(0): %ld kB free, rss %ld kB\n",
          b.value("in_use_kb", 0L), b.value("free_kb", 0L), b.value("arenas", 0L),
          b.value("rss_kb", 0L), a.value("free_kb", 0L), a.value("rss_kb", 0L));
    }
    std::printf("failed sessions: %zu of %d\n", failed.size(), done);
    for (auto& f : failed) std::printf("  #%d (%s): %s\n", f.n, EndName(f.end), f.why.c_str());
    std::printf(
        "RESULT soak sessions=%d failed=%zu rss_kb_per_session=%.2f threads_after=%d fds_after=%d "
        "threads_idle=%d fds_idle=%d gst_objects_idle=%ld gst_objects_after=%ld\n",
        done, failed.size(), rssSlope, threadsAfter, fdsAfter, idle.p.threads, idle.p.fds, idle.gst,
        after.empty() ? -1 : after.back()->gst);
    std::fflush(stdout);
    status = failed.empty() ? 0 : 1;
    viewerSvc->Close();
    host.Stop();
  }
  (*srv)->Close();
  if (o.netkill) Nft(std::string("delete table inet ") + kTable);
  return status;
}

// The web viewer from a fresh browser profile: from opening the signaling server's address to
// the first decoded frame, as a person does it (the page makes its device key and signs in,
// the host's ID is typed, then its code). The server is corvane-signal's own, in this
// process, serving the page at http://localhost (a secure context without TLS); the host is
// host::Serve signed in to it as a device of its own, streaming a private Xvfb with moving
// content. Everything runs in a network namespace of its own with only loopback up.
//
//   web_bench [--runs N] [--iterations N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auth/verifier.h"
#include "bench_util.h"
#include "media/source.h"
#include "rtc/rtc.h"
#include "server/server.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  int runs = 5;
  int iterations = auth::DefaultIterations;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--iterations") && i + 1 < argc) {
      iterations = std::max(100000, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: web_bench [--runs N] [--iterations N]\n");
      return 2;
    }
  }
  if (!bench::ViewerAvailable()) return 1;
  std::string why;
  bench::LoopbackNamespace ns("corvane-web");
  if (!ns.Enter(&why)) {
    std::fprintf(stderr, "web_bench: %s\n", why.c_str());
    return 1;
  }
  bench::PrivateX x;
  if (!x.Start(1920, 1080, &why)) {
    std::fprintf(stderr, "web_bench: %s\n", why.c_str());
    return 1;
  }
  bench::Animator anim;
  anim.Start(1920, 1080, 30);
  rtc::Prepare();

  server::Config scfg;
  scfg.listen = "127.0.0.1:0";
  scfg.metrics = "";
  scfg.logger = std::make_shared<base::Logger>(nullptr);
  auto srv = server::Server::Start(scfg);
  if (!srv) {
    std::fprintf(stderr, "web_bench: server: %s\n", srv.error().Message().c_str());
    return 1;
  }
  const std::string port = std::to_string((*srv)->Port());
  const std::string code = "4711-2358";
  host::Config cfg = bench::BaseConfig(code, iterations);
  cfg.LocalAddresses = {"127.0.0.1"};
  cfg.NewSource = [](int bitrate) { return media::OpenScreen({.Bitrate = bitrate}); };
  bench::SignedInHost host;
  if (!host.Start("ws://127.0.0.1:" + port + "/ws", cfg, &why)) {
    std::fprintf(stderr, "web_bench: %s\n", why.c_str());
    return 1;
  }

  bench::Viewer viewer;
  if (!viewer.Start({}, ns.Prefix(), "web_viewer.js")) {
    std::fprintf(stderr, "web_bench: could not start the viewer\n");
    return 1;
  }
  auto ready = viewer.Next(60s);
  if (ready.value("type", "") != "ready") {
    std::fprintf(stderr, "web_bench: viewer did not start: %s\n", ready.dump().c_str());
    return 1;
  }
  std::printf(
      "web_bench: first picture from a fresh profile, %d runs, PBKDF2 %d iterations, screen "
      "1920x1080 (moving), loopback only\n\n",
      runs, iterations);
  std::vector<double> times;
  for (int run = 1; run <= runs; run++) {
    viewer.SendJson(base::Json{{"type", "run"},
                               {"run", run},
                               {"url", "http://localhost:" + port + "/"},
                               {"id", host.ID()},
                               {"code", code}});
    base::Json j;
    for (;;) {
      j = viewer.Next(90s);
      if (j.is_null() || j.value("run", -1) == run) break;
    }
    if (j.value("type", "") != "result") {
      std::fprintf(stderr, "run %d: %s\n", run, j.is_null() ? "no answer" : j.dump().c_str());
      return 1;
    }
    const auto& st = j["steps"];
    double ms = bench::Num(j, "ms");
    times.push_back(ms);
    std::printf(
        "  run %d: %6.0f ms  (page %.0f, signed in %.0f, host's hello %.0f, code typed %.0f, "
        "granted %.0f)\n",
        run, ms, bench::Num(st, "loaded"), bench::Num(st, "signedIn"), bench::Num(st, "dialog"),
        bench::Num(st, "codeSent"), bench::Num(st, "granted"));
    std::fflush(stdout);
  }
  std::printf("\nRESULT web_first_picture browser=chromium runs=%d p50_ms=%.0f min_ms=%.0f max_ms=%.0f\n",
              runs, bench::Median(times), *std::min_element(times.begin(), times.end()),
              *std::max_element(times.begin(), times.end()));
  host.Stop();
  (void)(*srv)->Close();
  return 0;
}

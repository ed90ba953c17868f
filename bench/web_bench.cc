// The web viewer from a fresh browser profile: from opening the signaling server's address to
// the first decoded frame, as a person does it (the page makes its device key and signs in,
// the host's ID is typed, then its code). The server is corvane-signal's own, in this
// process, serving the page at http://localhost (a secure context without TLS); the host is
// host::Serve signed in to it as a device of its own, streaming a private Xvfb with moving
// content. Everything runs in a network namespace of its own with only loopback up.
//
// Chromium first, then Debian's Firefox ESR (over WebDriver BiDi) when it is installed; the
// host sends VP8 to Firefox, which has no H.264.
//
//   web_bench [--runs N] [--iterations N] [--size WxH] [--browsers chromium,firefox]
#include <unistd.h>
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
  int width = 1920, height = 1080;
  std::vector<std::string> browsers = {"chromium"};
  if (access("/usr/bin/firefox-esr", X_OK) == 0) browsers.push_back("firefox");
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--iterations") && i + 1 < argc) {
      iterations = std::max(100000, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 320 || height < 240)
        return 2;
    } else if (!std::strcmp(argv[i], "--browsers") && i + 1 < argc) {
      browsers.clear();
      std::string list = argv[++i];
      for (size_t p = 0; p <= list.size();) {
        size_t e = list.find(',', p);
        if (e == std::string::npos) e = list.size();
        if (e > p) browsers.push_back(list.substr(p, e - p));
        p = e + 1;
      }
    } else {
      std::fprintf(stderr,
                   "usage: web_bench [--runs N] [--iterations N] [--size WxH] "
                   "[--browsers chromium,firefox]\n");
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
  if (!x.Start(width, height, &why)) {
    std::fprintf(stderr, "web_bench: %s\n", why.c_str());
    return 1;
  }
  bench::Animator anim;
  anim.Start(width, height, 30);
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
  // In the codec the viewer's offer takes: H.264 for Chromium, VP8 for Firefox.
  cfg.NewVideoSource = [](const media::Options& o) { return media::OpenScreen(o); };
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
      "%dx%d (moving), loopback only\n\n",
      runs, iterations, width, height);
  int next = 1;
  std::vector<std::string> results;
  for (const std::string& browser : browsers) {
    std::printf("%s:\n", browser.c_str());
    std::vector<double> times;
    for (int i = 0; i < runs; i++) {
      const int run = next++;
      viewer.SendJson(base::Json{{"type", "run"},
                                 {"run", run},
                                 {"browser", browser},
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
          i + 1, ms, bench::Num(st, "loaded"), bench::Num(st, "signedIn"), bench::Num(st, "dialog"),
          bench::Num(st, "codeSent"), bench::Num(st, "granted"));
      std::fflush(stdout);
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  "RESULT web_first_picture browser=%s runs=%d p50_ms=%.0f min_ms=%.0f "
                  "max_ms=%.0f",
                  browser.c_str(), runs, bench::Median(times),
                  *std::min_element(times.begin(), times.end()),
                  *std::max_element(times.begin(), times.end()));
    results.push_back(line);
  }
  std::printf("\n");
  for (auto& r : results) std::printf("%s\n", r.c_str());
  host.Stop();
  (void)(*srv)->Close();
  return 0;
}

// Offer to first decoded frame: headless Chromium offers, host::Serve answers, the viewer
// authenticates with a password proof and waits for the first frame it decodes. Measured in
// the page from just before createOffer to the first inbound-rtp statistics report with
// framesDecoded > 0 (polled every 5 ms). Runs with the test pattern and with the screen of a
// private Xvfb, in a network namespace of our own with only loopback.
//
//   offer_bench [--runs N] [--iterations N] [--no-screen]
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

using namespace std::chrono_literals;

namespace {

// The marks of one run in milliseconds, as the page reports them, and the size of the picture it
// decoded. Mark() puts -1 where the page sent no number, so a missing mark differs from a true 0.
struct Run {
  double frame = 0, answer = 0, connected = 0, hello = 0, derive = 0, proof = 0;
  int width = 0, height = 0;
};

double Mark(const base::Json& marks, const char* k) {
  auto it = marks.find(k);
  return it != marks.end() && it->is_number() ? it->get<double>() : -1;
}

// One viewer session per run; false when the viewer failed.
bool Measure(bench::Viewer& viewer, const host::Config& cfg, int run, Run* r) {
  // The session name has to match BENCH_SESSION in main, and the run number tells this run's
  // messages from those of its neighbours.
  auto sig = std::make_shared<bench::PipeSignaling>(viewer, "bench-session", run);
  // The host session is set up before the page is told to run, so there is an end to answer when
  // the offer arrives. It lives for this call only, which gives each run a fresh connection.
  bench::Session session(sig, cfg);
  viewer.SendJson(base::Json{{"type", "run"}, {"run", run}});
  for (;;) {
    // The 60 s limit is for each message, not for the run: whatever arrives, even a message that
    // is then skipped, starts it again.
    auto j = viewer.Next(60s);
    if (j.is_null()) {
      std::fprintf(stderr, "run %d: the viewer went silent\n", run);
      return false;
    }
    if (j.value("run", -1) != run) continue;  // a late signal of an earlier run
    std::string type = j.value("type", "");
    if (type == "signal") {
      // The payload goes to the host as JSON text; the host's own signals take the other way,
      // through PipeSignaling and the viewer.
      sig->Signals().TryPush(j["payload"].dump());
    } else if (type == "error") {
      std::fprintf(stderr, "run %d: viewer: %s\n", run, j.value("message", "").c_str());
      return false;
    } else if (type == "result") {
      auto& m = j["marks"];
      r->frame = Mark(m, "frame");
      r->answer = Mark(m, "answer");
      r->connected = Mark(m, "connected");
      r->hello = Mark(m, "hello");
      r->derive = Mark(m, "derive");
      r->proof = Mark(m, "proof");
      r->width = j.value("width", 0);
      r->height = j.value("height", 0);
      return true;
    }
  }
}

// Runs one source several times and prints each run, then the medians. The counter behind next is
// shared by all series, so no run number comes twice: with 5 runs the pattern takes 1 to 5 and the
// screen 6 to 10, though the printed lines count from 1 each time.
void Series(bench::Viewer& viewer, host::Config cfg, const char* name, int runs, int* next) {
  std::vector<Run> rs;
  std::printf("%s:\n", name);
  for (int i = 0; i < runs; i++) {
    Run r;
    // A failed run uses up its number and is not repeated, so the medians may rest on fewer runs
    // than asked for.
    if (!Measure(viewer, cfg, (*next)++, &r)) continue;
    std::printf(
        "  run %d: first frame %7.1f ms  (answer %.1f, connected %.1f, hello %.1f, key derivation "
        "%.1f, proof sent %.1f; %dx%d)\n",
        i + 1, r.frame, r.answer, r.connected, r.hello, r.derive, r.proof, r.width, r.height);
    std::fflush(stdout);
    rs.push_back(r);
  }
  // min_element and max_element below are dereferenced, which needs at least one run.
  if (rs.empty()) {
    std::printf("  no run succeeded\n");
    return;
  }
  auto col = [&](double Run::*f) {
    std::vector<double> v;
    for (auto& r : rs) v.push_back(r.*f);
    return v;
  };
  auto frames = col(&Run::frame);
  double lo = *std::min_element(frames.begin(), frames.end());
  double hi = *std::max_element(frames.begin(), frames.end());
  // The difference is taken within each run before the median. Frames at 300, 400, 500 with proofs
  // at 250, 100, 200 give 50, 300, 300 and so a median of 300, while the medians subtracted would
  // give 200.
  std::vector<double> afterProof;
  for (auto& r : rs) afterProof.push_back(r.frame - r.proof);
  std::printf("  offer -> first decoded frame: median %.1f ms, min %.1f, max %.1f (%zu runs)\n",
              bench::Median(frames), lo, hi, rs.size());
  std::printf(
      "  medians: answer %.1f ms, connected %.1f ms, key derivation in the page %.1f ms, proof "
      "sent -> first frame %.1f ms\n",
      bench::Median(col(&Run::answer)), bench::Median(col(&Run::connected)),
      bench::Median(col(&Run::derive)), bench::Median(afterProof));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int iterations = auth::DefaultIterations;
  bool screen = true;
  for (int i = 1; i < argc; i++) {
    // An option that lacks its value as the last argument falls through to the usage text and exit
    // code 2.
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--iterations") && i + 1 < argc)
      iterations = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--no-screen"))
      screen = false;
    else {
      std::fprintf(stderr, "usage: offer_bench [--runs N] [--iterations N] [--no-screen]\n");
      return 2;
    }
  }
  // atoi makes 0 of text that is no number, so "--runs x" ends up as one run.
  if (runs < 1) runs = 1;
  if (!bench::ViewerAvailable()) return 1;
  std::string why;
  // This comes before Xvfb and the viewer are started, because child processes inherit the network
  // namespace.
  if (!bench::EnterPrivateNetwork(&why)) {
    std::fprintf(stderr, "offer_bench: %s\n", why.c_str());
    return 1;
  }
  bench::PrivateX x;
  if (screen && !x.Start(1920, 1080, &why)) {
    std::fprintf(stderr, "offer_bench: %s\n", why.c_str());
    return 1;
  }
  // As the service does at start: the DTLS certificate is made before the first viewer.
  rtc::Prepare();

  const std::string password = "correct horse battery";
  host::Config cfg = bench::BaseConfig(password, iterations);
  if (!cfg.Verifier) {
    std::fprintf(stderr, "offer_bench: no verifier\n");
    return 1;
  }
  cfg.LocalAddresses = {"127.0.0.1"};

  // One viewer serves both series, so the browser's start is in no measurement.
  bench::Viewer viewer;
  if (!viewer.Start({{"BENCH_MODE", "first-frame"},
                     {"BENCH_SESSION", "bench-session"},
                     {"BENCH_PASSWORD", password}})) {
    std::fprintf(stderr, "offer_bench: could not start the viewer\n");
    return 1;
  }
  auto ready = viewer.Next(60s);
  if (ready.value("type", "") != "ready") {
    std::fprintf(stderr, "offer_bench: viewer did not start: %s\n", ready.dump().c_str());
    return 1;
  }
  std::printf("offer_bench: %d runs per source, PBKDF2 %d iterations, loopback only\n\n", runs,
              iterations);
  int next = 1;
  // Each series gets its own copy of the base configuration, differing only in the source it
  // opens.
  host::Config pattern = cfg;
  pattern.NewSource = [](int bitrate) { return media::OpenTestPattern({.Bitrate = bitrate}); };
  Series(viewer, pattern, "test pattern (640x360)", runs, &next);
  if (screen) {
    host::Config scr = cfg;
    scr.NewSource = [](int bitrate) { return media::OpenScreen({.Bitrate = bitrate}); };
    Series(viewer, scr, "screen (Xvfb 1920x1080, static)", runs, &next);
  }
  return 0;
}

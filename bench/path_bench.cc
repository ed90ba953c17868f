// path_bench: how long the picture is gone when the path changes under a running session.
// The host runs Serve with a test pattern; the viewer is the host tests' scriptable page in
// headless Chromium, reconnecting as the viewer page does (a lost path is noticed after 700 ms
// without the host's beat, the first new connection 1 s later, then one every 2.5 s while none
// connects). For each case, N runs of a fresh session each, the time from the change (for the
// cut: from its end) to the first frame decoded after it:
//   udp     UDP dropped between the two ends (nftables), TCP still open
//   move    the viewer's address changes (a network namespace of its own, a veth link; the
//           address is moved to a second link)
//   cut     everything dropped for 10 s, then restored
//   relay   direct paths dropped, a local TURN server (coturn) still in reach
// Each case but the move is also run between two Chromium ends (bench/path_pages.js) as the
// yardstick. Ends with one line per case and side:
//   RESULT path case=… side=host|chromium gap_ms=<p50> gap_max_ms=… ended=<sessions that
//   ended> runs=… failed=…
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/verifier.h"
#include "bench_util.h"
#include "e2e/fixture.h"
#include "e2e/host_rig.h"
#include "media/source.h"

namespace {

using namespace std::chrono_literals;
using host::rig::Cut;
using host::rig::Session;
using host::rig::Viewer;

const std::string kPassword = "correct horse battery";

double Ms(base::Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

host::Config HostConfig(bool everyInterface) {
  host::Config cfg = bench::BaseConfig(kPassword, 1000);
  cfg.NewSource = [](int bitrate) -> base::Result<media::SourcePtr> {
    media::Options o;
    o.MaxWidth = 1280;
    o.Bitrate = bitrate;
    return media::OpenTestPattern(o);
  };
  if (!everyInterface) cfg.LocalAddresses = {"127.0.0.1"};
  return cfg;
}

struct Outcome {
  bool ok = false;
  double gapMs = -1;
  bool ended = false;
};

// The viewer page's reconnecting, from `since` on, until the picture is back: the first frame
// decoded after the frames stopped (on whichever connection is the page's by then), or
// `since` itself when they never stopped (the change did not touch the path; `stalled` says
// they stopped before already). False after `limit`.
bool Reconnect(Viewer& v, const std::string& session, const std::string& more,
               base::Clock::time_point since, base::Clock::duration limit,
               base::Clock::time_point* frameAt, bool stalled = false) {
  const auto end = since + limit;
  std::optional<base::Clock::time_point> noticed, lastAttempt;
  double frames = -1;
  auto framesSince = since;
  while (base::Clock::now() < end) {
    auto st = v.TryEval("snapshot()", 5s);
    const auto now = base::Clock::now();
    if (st.is_object()) {
      const double f = bench::Num(st, "framesDecoded");
      if (f > frames) {
        if (stalled && frames >= 0) {
          *frameAt = now;
          return true;
        }
        frames = f;
        framesSince = now;
      }
      if (!stalled && now - framesSince >= 300ms) stalled = true;
      if (!stalled && now - since >= 6s) {
        *frameAt = since;
        return true;
      }
      if (!noticed && bench::Num(st, "beatAge", 0) > 700) noticed = now;
      const bool connected = st.value("connectionState", "") == "connected";
      if (noticed) {
        auto wait = !lastAttempt ? 1000ms : connected ? 8000ms : 2500ms;
        auto from = lastAttempt ? *lastAttempt : *noticed;
        if (now - from >= wait) {
          v.TryEval("connect({session: '" + session + "', auth: 'resume'" + more + "})", 10s);
          lastAttempt = base::Clock::now();
          frames = 0;  // a new connection counts from nothing
        }
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool StartSession(Viewer& v, const std::string& session, const std::string& more) {
  v.TryEval("connect({session: '" + session + "', auth: 'password', password: '" + kPassword + "'" +
                more + "})",
            30s);
  auto st = v.TryEval("until(c => c.framesDecoded > 10 && c.beats > 2, 30000)", 40s);
  return st.is_object() && !st.empty();
}

Outcome RunCase(const std::string& name, int run, Viewer& v, host::rig::ViewerNet* net,
                const e2e::TurnServer* turn) {
  Outcome out;
  const std::string id = "path-" + name + "-" + std::to_string(run);
  std::vector<rtc::ICEServer> ice;
  std::string more;
  if (turn) {
    ice = {{{turn->URL()}, e2e::TurnServer::kUser, e2e::TurnServer::kPassword}};
    more = ", iceServers: " + base::DumpJson(turn->BrowserICEServers());
  }
  auto cfg = HostConfig(net != nullptr);
  cfg.ViewerSilence = 60s;
  if (net) {
    // Each run starts on link 1 with the first address.
    net->Clear();
    if (!net->Link(1, "10.99.1.2")) return out;
  }
  Session s(v, id, cfg, ice);
  if (!StartSession(v, id, more)) {
    std::fprintf(stderr, "path_bench: %s run %d: no picture at the start\n", name.c_str(), run);
    return out;
  }
  std::this_thread::sleep_for(1s);
  base::Clock::time_point from, frameAt;
  std::unique_ptr<Cut> cut;
  if (name == "udp") {
    from = base::Clock::now();
    cut = std::make_unique<Cut>(Cut::Drop("udp"));
  } else if (name == "move") {
    from = base::Clock::now();
    if (!net->Link(2, "10.99.2.2") || !net->Unlink(1)) return out;
  } else if (name == "cut") {
    // The viewer goes on trying as the page does, through the cut and after it; the gap
    // counts from the restore.
    cut = std::make_unique<Cut>(Cut::Drop("udp, tcp"));
    if (!cut->Ok()) return out;
    const auto cutAt = base::Clock::now();
    std::thread lifter([&] {
      std::this_thread::sleep_for(10s);
      cut->Lift();
      from = base::Clock::now();
    });
    out.ok = Reconnect(v, id, more, cutAt, 50s, &frameAt);
    lifter.join();
    if (out.ok) out.gapMs = std::max(0.0, Ms(frameAt - from));
    out.ended = s.Ended(0s);
    cut.reset();
    s.HangUp();
    return out;
  } else if (name == "relay") {
    const std::string p = std::to_string(turn->Port());
    from = base::Clock::now();
    cut = std::make_unique<Cut>("udp dport " + p + " accept\n udp sport " + p +
                                " accept\n"
                                "udp dport 50000-50200 accept\n udp sport 50000-50200 accept\n" +
                                Cut::Drop("udp, tcp"));
  }
  if (cut && !cut->Ok()) return out;
  out.ok = Reconnect(v, id, more, from, 40s, &frameAt, name == "cut");
  if (out.ok) out.gapMs = Ms(frameAt - from);
  out.ended = s.Ended(0s);
  cut.reset();
  s.HangUp();
  return out;
}

// Now as the page's Date.now().
double WallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The same change between two ends of Chromium (bench/path_pages.js): the time from the
// change (from the end of the cut) to the first frame presented after the pause it caused.
Outcome RunPages(const std::string& name, const e2e::TurnServer* turn) {
  Outcome out;
  e2e::Browser b;
  if (!b.Start(e2e::SourceDir() / "bench/path_pages.js")) return out;
  base::Json ice = turn ? turn->BrowserICEServers() : base::Json::array();
  auto started = b.Eval("start({iceServers: " + base::DumpJson(ice) + "})", 30s);
  if (!started.ok() || !started->is_number() || started->get<int>() < 30) {
    std::fprintf(stderr, "path_bench: the pages did not connect\n");
    return out;
  }
  std::this_thread::sleep_for(1s);
  std::unique_ptr<Cut> cut;
  const double changed = WallMs();
  double from = changed;
  if (name == "udp") {
    cut = std::make_unique<Cut>(Cut::Drop("udp"));
  } else if (name == "cut") {
    cut = std::make_unique<Cut>(Cut::Drop("udp, tcp"));
    std::this_thread::sleep_for(10s);
    cut->Lift();
    from = WallMs();
  } else if (name == "relay") {
    const std::string p = std::to_string(turn->Port());
    cut = std::make_unique<Cut>("udp dport " + p + " accept\n udp sport " + p +
                                " accept\n"
                                "udp dport 50000-50200 accept\n udp sport 50000-50200 accept\n" +
                                Cut::Drop("udp, tcp"));
  }
  if (cut && !cut->Ok()) return out;
  const auto end = base::Clock::now() + 40s;
  while (base::Clock::now() < end) {
    auto g = b.Eval("gapAfter(" + std::to_string(int64_t(changed)) + ")", 10s);
    if (g.ok() && g->is_object()) {
      out.ok = true;
      out.gapMs = std::max(0.0, (*g)["to"].get<double>() - from);
      return out;
    }
    // Frames that never stopped: the change did not touch the path.
    auto last = b.Eval("lastFrame()", 10s);
    if (last.ok() && last->is_number() && last->get<double>() - from > 8000) {
      out.ok = true;
      out.gapMs = 0;
      return out;
    }
    std::this_thread::sleep_for(50ms);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<std::string> cases = {"udp", "move", "cut", "relay"};
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--case") && i + 1 < argc) {
      cases = {argv[++i]};
    } else {
      std::fprintf(stderr, "usage: path_bench [--runs N] [--case udp|move|cut|relay]\n");
      return 2;
    }
  }
  if (!bench::ViewerAvailable()) return 1;
  // The pages live for the whole run (the drivers' own limit is for tests).
  setenv("E2E_TIMEOUT_MS", "7200000", 1);
  std::string why;
  if (!bench::EnterPrivateNetwork(&why)) {
    std::fprintf(stderr, "path_bench: %s\n", why.c_str());
    return 1;
  }
  // Sockets bound to port 0 get ports below the relay's range, so the relay case's rules can
  // tell the two apart.
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "w")) {
    std::fputs("40000 49999\n", f);
    std::fclose(f);
  }
  rtc::Prepare();
  e2e::TurnServer turn;
  if (!turn.Start()) {
    std::fprintf(stderr, "path_bench: turnserver (coturn) did not start\n");
    return 1;
  }
  Viewer local;
  if (!local.Start()) return 1;
  Viewer moving;
  std::unique_ptr<host::rig::ViewerNet> net;

  std::vector<std::string> results;
  for (const auto& name : cases) {
    Viewer* v = &local;
    if (name == "move") {
      if (!net) {
        if (!moving.Start({"/usr/bin/unshare", "--net", "--"})) return 1;
        net = std::make_unique<host::rig::ViewerNet>(moving.Pid());
        if (!net->Ready()) return 1;
      }
      v = &moving;
    }
    std::printf("%s:\n", name.c_str());
    std::vector<double> gaps;
    int ended = 0, failed = 0;
    for (int r = 1; r <= runs; r++) {
      auto o = RunCase(name, r, *v, name == "move" ? net.get() : nullptr,
                       name == "relay" ? &turn : nullptr);
      ended += o.ended;
      if (!o.ok) {
        failed++;
        std::printf("  run %d: no picture after the change\n", r);
      } else {
        gaps.push_back(o.gapMs);
        std::printf("  run %d: picture back after %.0f ms%s\n", r, o.gapMs,
                    o.ended ? " (session ended)" : "");
      }
      std::fflush(stdout);
    }
    char line[256];
    if (gaps.empty()) {
      std::snprintf(line, sizeof line,
                    "RESULT path case=%s side=host gap_ms=none gap_max_ms=none ended=%d runs=%d "
                    "failed=%d",
                    name.c_str(), ended, runs, failed);
    } else {
      std::snprintf(line, sizeof line,
                    "RESULT path case=%s side=host gap_ms=%.0f gap_max_ms=%.0f ended=%d runs=%d "
                    "failed=%d",
                    name.c_str(), bench::Median(gaps), *std::max_element(gaps.begin(), gaps.end()),
                    ended, runs, failed);
    }
    results.push_back(line);

    // The yardstick, where the same change applies to two Chromium ends on their own (a move
    // needs an end in another network, which one page cannot be).
    if (name == "move") continue;
    std::printf("%s, Chromium page to page:\n", name.c_str());
    std::vector<double> pageGaps;
    int pageFailed = 0;
    for (int r = 1; r <= runs; r++) {
      auto o = RunPages(name, name == "relay" ? &turn : nullptr);
      if (!o.ok) {
        pageFailed++;
        std::printf("  run %d: no picture after the change\n", r);
      } else {
        pageGaps.push_back(o.gapMs);
        std::printf("  run %d: picture back after %.0f ms\n", r, o.gapMs);
      }
      std::fflush(stdout);
    }
    if (pageGaps.empty()) {
      std::snprintf(line, sizeof line,
                    "RESULT path case=%s side=chromium gap_ms=none gap_max_ms=none ended=0 "
                    "runs=%d failed=%d",
                    name.c_str(), runs, pageFailed);
    } else {
      std::snprintf(line, sizeof line,
                    "RESULT path case=%s side=chromium gap_ms=%.0f gap_max_ms=%.0f ended=0 "
                    "runs=%d failed=%d",
                    name.c_str(), bench::Median(pageGaps),
                    *std::max_element(pageGaps.begin(), pageGaps.end()), runs, pageFailed);
    }
    results.push_back(line);
  }
  for (auto& l : results) std::printf("%s\n", l.c_str());
  return 0;
}

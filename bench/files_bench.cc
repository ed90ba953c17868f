// Download throughput over the "files" channel: headless Chromium authenticates with the
// host, asks for one large file with "get" and counts the bytes of the data frames, from
// the request to the "end" message. In the same run and page, the same amount goes through a
// data channel between two Chromium peer connections over the same loopback, in the host's
// frames (4 + 32768 bytes), held back above 4 MiB of Chromium's bufferedAmount until below
// 1 MiB (it counts only what Chromium's SCTP stack has not taken yet, so its send queue never
// runs dry). Both in a network namespace of our own with only loopback; the host's video
// source stays idle so that only the channel is measured.
//
//   files_bench [--mib N] [--rounds N]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "media/source.h"
#include "rtc/rtc.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

#define LOCAL_ADDR "10.231.78.1"

// A source that never produces a frame: the session runs, the link carries no video.
class IdleSource : public media::Source {
 public:
  base::Error Close() override {
    frames_->Close();
    return {};
  }
  base::Error Err() const override { return {}; }
  std::shared_ptr<base::Queue<media::Frame>> Frames() override { return frames_; }
  void RequestKeyframe() override {}

 private:
  std::shared_ptr<base::Queue<media::Frame>> frames_ =
      std::make_shared<base::Queue<media::Frame>>(1);
};

// Runs one measurement in the viewer; the result line, or null on failure.
base::Json Ask(bench::Viewer& viewer, bench::PipeSignaling* sig, base::Json req) {
  int run = req["run"].get<int>();
  viewer.SendJson(req);
  for (;;) {
    auto j = viewer.Next(300s);
    if (j.is_null()) {
      std::fprintf(stderr, "run %d: the viewer went silent\n", run);
      return nullptr;
    }
    if (j.value("run", -1) != run) continue;
    std::string type = j.value("type", "");
    if (type == "signal" && sig) {
      sig->Signals().TryPush(j["payload"].dump());
    } else if (type == "error") {
      std::fprintf(stderr, "run %d: viewer: %s\n", run, j.value("message", "").c_str());
      return nullptr;
    } else if (type == "result") {
      return j;
    }
  }
}

double MBps(const base::Json& r) {
  double ms = r.value("ms", 0.0);
  return ms > 0 ? r.value("bytes", 0.0) / 1e6 / (ms / 1000) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int mib = 64, rounds = 1;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--mib") && i + 1 < argc)
      mib = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: files_bench [--mib N] [--rounds N]\n");
      return 2;
    }
  }
  if (mib < 1) mib = 1;
  if (rounds < 1) rounds = 1;
  if (!bench::ViewerAvailable()) return 1;
  std::string why;
  if (!bench::EnterPrivateNetwork(&why)) {
    std::fprintf(stderr, "files_bench: %s\n", why.c_str());
    return 1;
  }
  // Chromium gathers candidates only on the interface of the default route, and never on
  // loopback alone: a veth pair inside our namespace gives it one. Traffic between two
  // local addresses still goes through loopback.
  if (std::system("ip link add cvbf-a type veth peer name cvbf-b && "
                  "ip addr add " LOCAL_ADDR
                  "/24 dev cvbf-a && ip addr add 10.231.78.2/24 dev cvbf-b && "
                  "ip link set cvbf-a up && ip link set cvbf-b up && "
                  "ip route add default via 10.231.78.2 dev cvbf-a") != 0) {
    std::fprintf(stderr, "files_bench: could not set up the local interface\n");
    return 1;
  }
  rtc::Prepare();

  const fs::path home =
      fs::temp_directory_path() / ("corvane-files-bench-" + std::to_string(getpid()));
  fs::create_directories(home);
  const fs::path file = home / "blob.bin";
  const uint64_t size = uint64_t(mib) << 20;
  {
    // Random bytes: nothing on the way may profit from compressible data.
    std::ofstream f(file, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t done = 0; done < size; done += block.size() * 8) {
      for (auto& w : block) w = rng();
      f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
    }
  }

  const std::string password = "correct horse battery";
  host::Config cfg = bench::BaseConfig(password, 1000);
  cfg.NewSource = [](int) -> base::Result<media::SourcePtr> {
    return media::SourcePtr(std::make_shared<IdleSource>());
  };
  cfg.LocalAddresses = {LOCAL_ADDR};
  cfg.FilesUser = [home]() -> base::Result<files::User> {
    files::User u;
    u.Run = [](const files::Op& op) { return op(); };
    u.Home = home.string();
    u.Downloads = (home / "Downloads").string();
    u.ClipDir = (home / "clip").string();
    return u;
  };

  int status = 0;
  {
    bench::Viewer viewer;
    if (!viewer.Start({{"BENCH_MODE", "files"},
                       {"BENCH_SESSION", "bench-session"},
                       {"BENCH_PASSWORD", password}})) {
      std::fprintf(stderr, "files_bench: could not start the viewer\n");
      fs::remove_all(home);
      return 1;
    }
    auto ready = viewer.Next(60s);
    if (ready.value("type", "") != "ready") {
      std::fprintf(stderr, "files_bench: viewer did not start: %s\n", ready.dump().c_str());
      fs::remove_all(home);
      return 1;
    }
    std::printf(
        "files_bench: %d MiB per transfer, %d round(s), all on loopback (MB = 10^6 bytes)\n\n", mib,
        rounds);
    std::vector<double> hostRates, pageRates;
    int run = 1;
    for (int round = 0; round < rounds; round++) {
      auto sig = std::make_shared<bench::PipeSignaling>(viewer, "bench-session", run);
      base::Json got;
      {
        bench::Session session(sig, cfg);
        got = Ask(viewer, sig.get(),
                  base::Json{{"type", "run"}, {"run", run++}, {"path", file.string()}});
      }
      if (got.is_null() || got.value("bytes", uint64_t(0)) != size) {
        std::fprintf(stderr, "files_bench: download failed: %s\n", got.dump().c_str());
        status = 1;
        break;
      }
      auto ref =
          Ask(viewer, nullptr,
              base::Json{{"type", "run"}, {"run", run++}, {"loopback", true}, {"bytes", size}});
      if (ref.is_null()) {
        status = 1;
        break;
      }
      hostRates.push_back(MBps(got));
      pageRates.push_back(MBps(ref));
      std::printf(
          "  round %d: host \"files\" channel %.1f MB/s (%.0f ms); Chromium to Chromium %.1f MB/s "
          "(%.0f ms)\n",
          round + 1, hostRates.back(), got.value("ms", 0.0), pageRates.back(),
          ref.value("ms", 0.0));
      std::fflush(stdout);
    }
    if (!hostRates.empty()) {
      double h = bench::Median(hostRates), p = bench::Median(pageRates);
      std::printf("\nhost \"files\" download:          %.1f MB/s\n", h);
      std::printf("Chromium-to-Chromium channel:    %.1f MB/s\n", p);
      std::printf("ratio host / Chromium:           %.2f\n", p > 0 ? h / p : 0);
    }
  }
  fs::remove_all(home);
  return status;
}

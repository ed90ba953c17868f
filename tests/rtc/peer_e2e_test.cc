// End to end with real headless Chromium as the viewer, inside a private network namespace
// that has only loopback: Chromium offers (recvonly video + a data channel), the host side
// answers through the rtc layer, streams H.264 RTP from a test encoder, and both sides
// check what arrived. The stream starts without its key frame, so the picture can only
// appear after Chromium's key-frame request has come back through ReadKeyframeRequest.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/queue.h"
#include "rtc/rtc.h"
#include "rtc/rtp.h"

extern char** environ;

namespace rtc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Moves this (still single-threaded) process into a network namespace of its own with
// loopback up, so Chromium and the stack see nothing but 127.0.0.1.
bool EnterPrivateNetwork(std::string* why) {
  // Once per process: threads the stack started earlier stay in the namespace they were
  // born in, so a second move would split it.
  static bool entered = false;
  if (entered) return true;
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    *why = "socket failed";
    return false;
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  if (!ok) *why = "bringing lo up failed";
  entered = ok;
  return ok;
}

// A TURN server on 127.0.0.1:3478 inside the test's namespace.
class TurnServer {
 public:
  static constexpr const char* kUser = "corvane";
  static constexpr const char* kPassword = "p@ss:w/rd";  // needs escaping in the stack's URI

  bool Start() {
    std::string user = std::string("--user=") + kUser + ":" + kPassword;
    const char* argv[] = {"turnserver",
                          "-n",
                          "--listening-ip=127.0.0.1",
                          "--relay-ip=127.0.0.1",
                          "--listening-port=3478",
                          "--min-port=50000",
                          "--max-port=50200",
                          user.c_str(),
                          "--realm=corvane.test",
                          "--lt-cred-mech",
                          "--allow-loopback-peers",
                          "--no-tls",
                          "--no-dtls",
                          "--no-cli",
                          "--log-file=stdout",
                          "--simple-log",
                          nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, getenv("TURN_LOG") ? getenv("TURN_LOG") : "/dev/null",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc =
        posix_spawn(&pid_, "/usr/bin/turnserver", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = 0;
      return false;
    }
    // Ready once the UDP port is bound (/proc/net/udp lists this namespace's sockets).
    for (int i = 0; i < 100; i++) {
      std::ifstream udp("/proc/net/udp");
      std::string text((std::istreambuf_iterator<char>(udp)), std::istreambuf_iterator<char>());
      if (text.find("0100007F:0D96") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  ~TurnServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = 0;
};

// The Node driver with its stdin and stdout as pipes; stdout lines go to a queue.
class Driver {
 public:
  bool Start(const std::string& script) {
    int in[2], outp[2];
    if (pipe(in) != 0 || pipe(outp) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, outp[0]);
    const char* argv[] = {"node", script.c_str(), nullptr};
    int rc = posix_spawn(&pid_, "/usr/bin/node", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(outp[1]);
    if (rc != 0) return false;
    to_ = in[1];
    reader_ = std::thread([this, fd = outp[0]] {
      std::string buf;
      char chunk[65536];
      for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, size_t(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          lines_.TryPush(buf.substr(0, nl));
          buf.erase(0, nl + 1);
        }
      }
      close(fd);
      lines_.Close();
    });
    return true;
  }

  void Send(const base::Json& j) {
    std::string line = base::DumpJson(j) + "\n";
    std::lock_guard<std::mutex> lk(mu_);
    if (to_ >= 0) (void)!write(to_, line.data(), line.size());
  }

  std::optional<std::string> Next(base::Clock::duration timeout) {
    return lines_.Pop(base::Context::Background(), base::After(timeout));
  }

  ~Driver() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (to_ >= 0) close(to_);
      to_ = -1;
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);  // playwright closes the browser on SIGTERM
      for (int i = 0; i < 50; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = 0;
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1;
  std::mutex mu_;
  std::thread reader_;
  base::Queue<std::string> lines_{1024};
};

// H.264 RTP from a live test source, for writing into the track.
class TestEncoder {
 public:
  bool Start() {
    gst_init(nullptr, nullptr);
    GError* err = nullptr;
    pipe_ = gst_parse_launch(
        "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1"
        " ! videoconvert ! openh264enc gop-size=100000 bitrate=500000"
        " ! video/x-h264,profile=constrained-baseline ! h264parse config-interval=-1"
        " ! rtph264pay mtu=1200 config-interval=-1 aggregate-mode=zero-latency"
        " ! appsink name=sink sync=false max-buffers=300 drop=true",
        &err);
    if (!pipe_) {
      if (err) g_error_free(err);
      return false;
    }
    sink_ = gst_bin_get_by_name(GST_BIN(pipe_), "sink");
    return gst_element_set_state(pipe_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }

  std::optional<std::vector<uint8_t>> Pull() {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 100 * GST_MSECOND);
    if (!s) return std::nullopt;
    GstBuffer* b = gst_sample_get_buffer(s);
    GstMapInfo mi;
    std::vector<uint8_t> out;
    if (gst_buffer_map(b, &mi, GST_MAP_READ)) {
      out.assign(mi.data, mi.data + mi.size);
      gst_buffer_unmap(b, &mi);
    }
    gst_sample_unref(s);
    return out;
  }

  void ForceKeyframe() {
    gst_element_send_event(
        sink_, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  }

  ~TestEncoder() {
    if (pipe_) {
      gst_element_set_state(pipe_, GST_STATE_NULL);
      gst_object_unref(sink_);
      gst_object_unref(pipe_);
    }
  }

 private:
  GstElement* pipe_ = nullptr;
  GstElement* sink_ = nullptr;
};

// Whether an RTP packet carries part of a key frame or its parameter sets.
bool IsKeyframePacket(const std::vector<uint8_t>& p) {
  if (p.size() < 14) return false;
  size_t off = 12 + 4 * (p[0] & 0x0F);
  if (p[0] & 0x10) {
    if (p.size() < off + 4) return false;
    off += 4 + 4 * size_t(p[off + 2] << 8 | p[off + 3]);
  }
  if (p.size() <= off + 1) return false;
  uint8_t nal = p[off] & 0x1F;
  if (nal == 28) nal = p[off + 1] & 0x1F;  // FU-A: the fragmented unit's type
  return nal == 5 || nal == 7 || nal == 8 || nal == 24;
}

struct SessionOptions {
  bool relay = false;  // host side relay-only through the local TURN server
};

void RunViewerSession(const SessionOptions& opt) {
  const fs::path root = CORVANE_SOURCE_DIR;
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no node";
  if (!fs::exists(root / "node_modules/playwright-core"))
    GTEST_SKIP() << "playwright-core not installed (scripts/install-deps.sh)";
  std::string why;
  if (!EnterPrivateNetwork(&why)) GTEST_SKIP() << "no private network namespace: " << why;

  Prepare();
  auto host = HostAPI();
  ASSERT_TRUE(host.ok()) << host.error().Message();
  EXPECT_EQ(host->estimator(), nullptr);  // nothing created from this API yet

  Configuration cfg;
  cfg.local_addresses = {"127.0.0.1"};
  std::optional<TurnServer> turn;
  if (opt.relay) {
    if (!fs::exists("/usr/bin/turnserver")) GTEST_SKIP() << "no turnserver (coturn)";
    turn.emplace();
    ASSERT_TRUE(turn->Start()) << "turnserver did not start";
    cfg.ice_transport_policy = ICETransportPolicy::kRelay;
    cfg.ice_servers = {
        {{"turn:127.0.0.1:3478?transport=udp"}, TurnServer::kUser, TurnServer::kPassword}};
    base::Json servers = base::Json::array();
    servers.push_back({{"urls", "turn:127.0.0.1:3478?transport=udp"},
                       {"username", TurnServer::kUser},
                       {"credential", TurnServer::kPassword}});
    setenv("E2E_ICE_SERVERS", base::DumpJson(servers).c_str(), 1);
  } else {
    unsetenv("E2E_ICE_SERVERS");
  }
  auto pcr = host->api->NewPeerConnection(cfg);
  ASSERT_TRUE(pcr.ok()) << pcr.error().Message();
  std::shared_ptr<PeerConnection> pc = *pcr;
  auto bwe = host->estimator();
  ASSERT_NE(bwe, nullptr);
  EXPECT_EQ(bwe, pc->Estimator());
  EXPECT_EQ(bwe->TargetBitrate(), kInitialBitrate);

  auto trackr = pc->AddVideoTrack("screen", "Corvane");
  ASSERT_TRUE(trackr.ok()) << trackr.error().Message();
  std::shared_ptr<VideoTrack> track = *trackr;
  EXPECT_FALSE(track->WriteRTP(std::vector<uint8_t>(20, 0x80)).ok()) << "written before answer";

  Driver driver;
  ASSERT_TRUE(driver.Start((root / "tests/rtc/e2e_driver.js").string()));

  base::Event connected, channel_open, channel_low, channel_closed;
  std::atomic<int> local_candidates{0};
  std::atomic<bool> non_relay{false};
  std::atomic<bool> big_ok{false}, too_big_refused{false};
  std::mutex echo_mu;
  std::string echoed;
  pc->OnICECandidate([&](const ICECandidateInit& c) {
    local_candidates++;
    if (getenv("E2E_DUMP")) std::fprintf(stderr, "local: %s\n", c.candidate.c_str());
    if (opt.relay && c.candidate.find(" typ relay") == std::string::npos) non_relay = true;
    driver.Send({{"type", "candidate"}, {"candidate", base::Json::parse(CandidateToJSON(c))}});
  });
  auto t0 = base::Clock::now();
  auto stamp = [&](const char* what) {
    std::fprintf(stderr, "%6.0f ms  %s\n",
                 std::chrono::duration<double, std::milli>(base::Clock::now() - t0).count(), what);
  };
  pc->OnConnectionStateChange([&](PeerConnectionState s) {
    stamp(std::string(ToString(s)).c_str());
    if (s == PeerConnectionState::kConnected) connected.Set();
  });
  std::shared_ptr<DataChannel> echo;
  pc->OnDataChannel([&](std::shared_ptr<DataChannel> dc) {
    EXPECT_EQ(dc->Label(), "echo");
    echo = dc;
    DataChannel* raw = dc.get();
    dc->OnOpen([&, raw] {
      channel_open.Set();
      raw->SetBufferedAmountLowThreshold(1024);
      too_big_refused = !raw->Send(std::vector<uint8_t>(kMaxMessageSize + 1, 1)).ok();
      big_ok = raw->Send(std::vector<uint8_t>(kMaxMessageSize, 2)).ok();
    });
    dc->OnBufferedAmountLow([&] { channel_low.Set(); });
    dc->OnClose([&] { channel_closed.Set(); });
    dc->OnMessage([&, raw](DataChannel::Message m) {
      if (!m.is_string) return;
      {
        std::lock_guard<std::mutex> lk(echo_mu);
        echoed = m.data;
      }
      EXPECT_TRUE(raw->SendText("echo:" + m.data).ok());
    });
  });

  // Signaling: offer in, answer and trickled candidates both ways.
  std::optional<base::Json> result;
  std::string failure;
  std::atomic<bool> stop{false};
  std::thread media;
  std::atomic<int> keyframe_requests{0};
  base::Event keyframe_requested;
  auto [kctx, kcancel] = base::WithCancel(base::Context::Background());
  std::thread rtcp([&, kctx = kctx] {
    while (!track->ReadKeyframeRequest(kctx)) {
      keyframe_requests++;
      stamp("key-frame request");
      keyframe_requested.Set();
    }
  });

  TestEncoder enc;  // outlives the media thread, which the cleanup below joins
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    pc->Close();
    stop = true;
    if (media.joinable()) media.join();
    kcancel();
    if (rtcp.joinable()) rtcp.join();
  }};

  ASSERT_TRUE(enc.Start()) << "test encoder pipeline (openh264enc, rtph264pay) unavailable";

  auto started = base::Clock::now();
  auto deadline = started + 90s;
  while (!result && base::Clock::now() < deadline) {
    auto line = driver.Next(1s);
    if (!line) {
      if (!failure.empty()) break;
      continue;
    }
    if (getenv("E2E_DUMP")) std::fprintf(stderr, "from viewer: %.200s\n", line->c_str());
    auto j = base::ParseJson(*line);
    ASSERT_TRUE(j.ok()) << *line;
    std::string type = base::GetString(*j, "type").value_or("");
    if (type == "offer") {
      stamp("offer");
      auto answer = pc->Answer(base::GetString(*j, "sdp").value_or(""));
      ASSERT_TRUE(answer.ok()) << answer.error().Message();
      EXPECT_EQ(answer->find("a=candidate"), std::string::npos);
      EXPECT_NE(answer->find("a=sendonly"), std::string::npos);
      ASSERT_TRUE(pc->LocalDescription().has_value());
      ASSERT_TRUE(pc->RemoteDescription().has_value());
      EXPECT_NE(track->TransportCCID(), 0);
      EXPECT_NE(track->PlayoutDelayID(), 0);
      EXPECT_NE(track->SSRC(), 0u);
      if (getenv("E2E_DUMP")) std::fprintf(stderr, "%s\n", answer->c_str());
      driver.Send({{"type", "answer"}, {"sdp", *answer}});
      media = std::thread([&] {
        // Until the viewer asks, hold back key frames: the picture then depends on the
        // key-frame request making the round trip.
        bool asked = false;
        const uint8_t zeros[3] = {0, 0, 0};
        while (!stop) {
          if (!asked && keyframe_requested.IsSet()) {
            asked = true;
            enc.ForceKeyframe();
          }
          auto pkt = enc.Pull();
          if (!pkt) continue;
          if (!asked && IsKeyframePacket(*pkt)) continue;
          if (uint8_t id = track->PlayoutDelayID()) {
            (void)SetHeaderExtension(*pkt, id, zeros);
          }
          auto err = track->WriteRTP(*pkt);
          if (base::Is(err, ErrClosedPipe())) return;
        }
      });
    } else if (type == "candidate") {
      const base::Json* c = base::GetField(*j, "candidate");
      ASSERT_NE(c, nullptr);
      auto cand = CandidateFromJSON(base::DumpJson(*c));
      ASSERT_TRUE(cand.ok()) << cand.error().Message();
      EXPECT_TRUE(pc->AddICECandidate(*cand).ok());
    } else if (type == "result") {
      result = *base::GetField(*j, "state");
      std::fprintf(stderr, "viewer result after %.1f s: %s\n",
                   std::chrono::duration<double>(base::Clock::now() - started).count(),
                   base::DumpJson(*result).c_str());
    } else if (type == "error") {
      failure = *line;
      break;
    }
  }
  ASSERT_TRUE(result.has_value()) << "no result from the viewer: " << failure;

  EXPECT_TRUE(connected.IsSet());
  EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::kConnected);
  EXPECT_TRUE(channel_open.IsSet());
  EXPECT_GT(local_candidates.load(), 0);
  EXPECT_FALSE(non_relay) << "relay-only connection offered a non-relay candidate";
  EXPECT_GT(base::GetInt(*result, "framesDecoded").value_or(0), 0);
  EXPECT_EQ(base::GetInt(*result, "frameWidth").value_or(0), 320);
  EXPECT_NE(base::GetString(*result, "codec").value_or("").find("video/H264"), std::string::npos);
  EXPECT_EQ(base::GetBool(*result, "echo"), true);
  EXPECT_EQ(base::GetInt(*result, "bigBinary").value_or(0), int64_t(kMaxMessageSize));
  EXPECT_TRUE(big_ok);
  EXPECT_TRUE(channel_low.Wait(base::After(10s))) << "no buffered-amount-low after draining";
  EXPECT_TRUE(channel_closed.Wait(base::After(10s))) << "the viewer's close was not seen";
  EXPECT_EQ(echo->ReadyState(), DataChannelState::kClosed);
  EXPECT_TRUE(too_big_refused);
  {
    std::lock_guard<std::mutex> lk(echo_mu);
    EXPECT_EQ(echoed, "hello from chromium");
  }
  EXPECT_GE(keyframe_requests.load(), 1);

  // Congestion feedback flows (the placeholder extension works) into the estimator.
  for (int i = 0; i < 50 && bwe->GetStats().packets == 0; i++) std::this_thread::sleep_for(100ms);
  EXPECT_GT(bwe->GetStats().packets, 0u);
  EXPECT_GE(bwe->TargetBitrate(), kMinBitrate);

  auto route = pc->SelectedRoute();
  if (route.ok()) {
    EXPECT_EQ(route->local_type, opt.relay ? "relay" : "host");
    EXPECT_EQ(route->local_address, "127.0.0.1");
    EXPECT_NE(route->remote_type, "unknown");
    EXPECT_EQ(route->remote_address, "127.0.0.1");
  } else {
    ADD_FAILURE() << route.error().Message();
  }

  cleanup.fn();
  EXPECT_TRUE(base::Is(track->WriteRTP(std::vector<uint8_t>(20, 0x80)), ErrClosedPipe()));
  EXPECT_TRUE(base::Is(echo->SendText("late"), ErrClosedPipe()) || !echo->SendText("late").ok());
  pc->Close();  // idempotent
}

TEST(PeerE2E, ChromiumDecodesVideoAndEchoesOverADataChannel) {
  RunViewerSession({});
}

TEST(PeerE2E, RelayOnlyThroughALocalTurnServer) {
  RunViewerSession({.relay = true});
}

}  // namespace
}  // namespace rtc

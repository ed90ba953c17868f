// End to end with real headless Chromium as the viewer, inside a private network namespace
// that has only loopback: Chromium offers (recvonly video + a data channel), the host side
// answers through the rtc layer, streams H.264 RTP from a test encoder, and both sides
// check what arrived. The stream starts without its key frame, so the picture can only
// appear after Chromium's key-frame request has come back through ReadKeyframeRequest.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/queue.h"
#include "channel_stream.h"
#include "e2e/fixture.h"
#include "rtc/rtc.h"
#include "rtc/rtp.h"

namespace rtc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// The stream the page asks for once the echo worked (channel_stream.h); the page checks
// every frame's number and bytes.
constexpr uint32_t kStreamFrames = 256;  // 8 MiB

struct SessionOptions {
  bool relay = false;  // host side relay-only through the local TURN server
};

void RunViewerSession(const SessionOptions& opt) {
  if (auto why = e2e::MissingBrowser(); !why.empty()) GTEST_SKIP() << why;
  std::string why;
  if (!e2e::EnterPrivateNetwork(&why)) GTEST_SKIP() << "no private network namespace: " << why;

  Prepare();
  auto host = HostAPI();
  ASSERT_TRUE(host.ok()) << host.error().Message();
  EXPECT_EQ(host->estimator(), nullptr);  // nothing created from this API yet

  Configuration cfg;
  cfg.local_addresses = {"127.0.0.1"};
  std::optional<e2e::TurnServer> turn;
  if (opt.relay) {
    if (!fs::exists("/usr/bin/turnserver")) GTEST_SKIP() << "no turnserver (coturn)";
    turn.emplace();
    ASSERT_TRUE(turn->Start()) << "turnserver did not start";
    cfg.ice_transport_policy = ICETransportPolicy::kRelay;
    cfg.ice_servers = {{{turn->URL()}, e2e::TurnServer::kUser, e2e::TurnServer::kPassword}};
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

  e2e::Browser driver;
  ASSERT_TRUE(
      driver.Start(e2e::SourceDir() / "tests/rtc/e2e_driver.js",
                   {{"E2E_ICE_SERVERS", turn ? base::DumpJson(turn->BrowserICEServers()) : "[]"}}));

  base::Event connected, channel_open, channel_low, channel_closed;
  std::atomic<int> local_candidates{0};
  std::atomic<bool> non_relay{false};
  std::atomic<bool> big_ok{false}, too_big_refused{false};
  std::mutex echo_mu;
  std::string echoed;
  StreamSender stream;
  std::string stream_err;  // written by the streamer, read after it was joined
  std::thread streamer;
  bool streaming = false;  // on the dispatch thread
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
    dc->OnBufferedAmountLow([&] {
      if (!streaming) channel_low.Set();  // the first message's drain, at 1024 bytes
      stream.Low();
    });
    dc->OnClose([&] { channel_closed.Set(); });
    dc->OnMessage([&, raw](DataChannel::Message m) {
      if (!m.is_string) return;
      if (m.data == "stream") {
        streaming = true;
        // Off the dispatch thread, which delivers the low events the sender waits for.
        streamer = std::thread([&, raw] {
          stream_err = stream.Send(*raw, 0, kStreamFrames);
          if (stream_err.empty()) {
            if (auto err = raw->SendText("stream-end")) stream_err = err.Message();
          }
        });
        return;
      }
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
    stream.Stop();
    if (media.joinable()) media.join();
    if (streamer.joinable()) streamer.join();
    kcancel();
    if (rtcp.joinable()) rtcp.join();
  }};

  ASSERT_TRUE(enc.Start()) << "test encoder pipeline (openh264enc, rtph264pay) unavailable";

  auto started = base::Clock::now();
  auto deadline = started + 90s;
  while (!result && base::Clock::now() < deadline) {
    auto j = driver.Next(1s);
    if (!j) {
      if (!failure.empty()) break;
      continue;
    }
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
      failure = base::DumpJson(*j);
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
  // The stream arrived whole and in order, the sender waited for the channel to drain, and
  // what the channel held for it (until the peer acknowledged it) stayed bounded.
  EXPECT_EQ(base::GetInt(*result, "streamFrames").value_or(-1), int64_t(kStreamFrames));
  EXPECT_EQ(base::GetString(*result, "streamBad").value_or("?"), "");
  if (streamer.joinable()) streamer.join();
  EXPECT_EQ(stream_err, "");
  EXPECT_GT(stream.waits.load(), 0);
  EXPECT_LE(stream.max_buffered.load(), kStreamHigh + 4 + kStreamFrame);
  // Every byte gets acknowledged: the count drains to nothing.
  for (int i = 0; i < 50 && echo->BufferedAmount() > 0; i++) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(echo->BufferedAmount(), 0u);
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

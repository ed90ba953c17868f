// The host's data channels against a second GStreamer stack in the same process (no
// browser, so it also runs under the sanitizers): a bare webrtcbin offers recvonly H.264 and
// one channel over loopback, the host answers through the rtc layer and streams numbered
// frames. While the offerer's SCTP input is held, nothing gets acknowledged and the channel
// keeps counting what it sent, although the SCTP stack has long taken it; released, the
// stream arrives whole and in order and the count drains to nothing.
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "channel_stream.h"
#include "glib_lsan.h"
#include "rtc/gst_linux.h"
#include "rtc/rtc.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

// The remote side: webrtcbin as a viewer would use it, receiving and checking the stream.
class Offerer {
 public:
  Offerer() {
    pipe_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipe_), webrtc_);
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);  // borrowed, as the host does
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
    g_object_unref(ice);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(OnCandidate), this);
    gst_element_set_state(pipe_, GST_STATE_PLAYING);

    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f");
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                          caps, &trans);
    gst_caps_unref(caps);
    if (trans) gst_object_unref(trans);
    g_signal_emit_by_name(webrtc_, "create-data-channel", "stream", nullptr, &dc_);
    if (dc_) g_signal_connect(dc_, "on-message-data", G_CALLBACK(OnData), this);
  }

  ~Offerer() {
    if (dc_) {
      g_signal_handlers_disconnect_by_data(dc_, this);
      g_object_unref(dc_);
    }
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    gst_element_set_state(pipe_, GST_STATE_NULL);
    gst_object_unref(pipe_);
  }

  bool HasChannel() const { return dc_ != nullptr; }

  std::string Offer() {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* offer = nullptr;
    if (const GstStructure* r = gst_promise_get_reply(p))
      gst_structure_get(r, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(p);
    if (!offer) return "";
    g_signal_emit_by_name(webrtc_, "set-local-description", offer, nullptr);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(offer);
    return sdp;
  }

  bool SetAnswer(const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK) return false;
    auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    return true;
  }

  void AddCandidate(guint mline, const std::string& c) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, c.c_str());
  }

  // Candidates gathered since the last call.
  std::vector<std::pair<guint, std::string>> TakeCandidates() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::move(candidates_);
  }

  // Holds (or releases) every packet on its way into this side's SCTP stack: it then
  // acknowledges nothing.
  void HoldSctpInput(bool hold) {
    GstElement* dec = FindChild(webrtc_, "sctpdec");
    ASSERT_NE(dec, nullptr);
    GstPad* sink = gst_element_get_static_pad(dec, "sink");
    if (hold) {
      held_ = gst_pad_add_probe(
          sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
          [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
    } else if (held_) {
      gst_pad_remove_probe(sink, held_);
      held_ = 0;
    }
    gst_object_unref(sink);
    gst_object_unref(dec);
  }

  uint32_t Frames() const { return frames_.load(); }
  std::string Bad() {
    std::lock_guard<std::mutex> lk(mu_);
    return bad_;
  }

 private:
  static void OnCandidate(GstElement*, guint mline, gchar* cand, Offerer* self) {
    std::lock_guard<std::mutex> lk(self->mu_);
    self->candidates_.push_back({mline, cand});
  }
  static void OnData(GstWebRTCDataChannel*, GBytes* data, Offerer* self) {
    gsize n = 0;
    auto* p = data ? static_cast<const uint8_t*>(g_bytes_get_data(data, &n)) : nullptr;
    std::string why = CheckStreamFrame(std::span<const uint8_t>(p, n), self->frames_.load());
    if (!why.empty()) {
      std::lock_guard<std::mutex> lk(self->mu_);
      if (self->bad_.empty()) self->bad_ = why;
    }
    self->frames_++;
  }

  GstElement* pipe_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstWebRTCDataChannel* dc_ = nullptr;
  gulong held_ = 0;
  std::mutex mu_;
  std::vector<std::pair<guint, std::string>> candidates_;
  std::string bad_;
  std::atomic<uint32_t> frames_{0};
};

TEST(DataChannel, CountsBytesUntilThePeerAcknowledgesThemAndStreamsInOrder) {
  constexpr uint32_t kHeld = 16, kFrames = 128;  // 512 KiB while held, 4 MiB in all
  constexpr uint64_t kHeldBytes = kHeld * (4 + kStreamFrame);

  auto host = HostAPI();
  ASSERT_TRUE(host.ok());
  Configuration cfg;
  cfg.local_addresses = {"127.0.0.1"};
  auto pcr = host->api->NewPeerConnection(cfg);
  ASSERT_TRUE(pcr.ok()) << pcr.error().Message();
  std::shared_ptr<PeerConnection> pc = *pcr;
  ASSERT_TRUE(pc->AddVideoTrack("screen", "Corvane").ok());

  Offerer viewer;
  ASSERT_TRUE(viewer.HasChannel());
  std::mutex mu;
  std::vector<ICECandidateInit> host_candidates;
  pc->OnICECandidate([&](const ICECandidateInit& c) {
    std::lock_guard<std::mutex> lk(mu);
    host_candidates.push_back(c);
  });
  StreamSender stream;
  std::shared_ptr<DataChannel> channel;
  base::Event open;
  pc->OnDataChannel([&](std::shared_ptr<DataChannel> dc) {
    {
      std::lock_guard<std::mutex> lk(mu);
      channel = dc;
    }
    dc->OnOpen([&] { open.Set(); });
    dc->OnBufferedAmountLow([&] { stream.Low(); });
  });
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    stream.Stop();
    pc->Close();
  }};

  std::string offer = viewer.Offer();
  ASSERT_FALSE(offer.empty());
  auto answer = pc->Answer(offer);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  ASSERT_TRUE(viewer.SetAnswer(*answer));

  // Trickle both ways until the channel is open.
  auto deadline = base::After(30s);
  while (!open.IsSet() && base::Clock::now() < deadline) {
    for (auto& [mline, c] : viewer.TakeCandidates())
      EXPECT_TRUE(pc->AddICECandidate({c, std::nullopt, uint16_t(mline), std::nullopt}).ok());
    std::vector<ICECandidateInit> mine;
    {
      std::lock_guard<std::mutex> lk(mu);
      mine.swap(host_candidates);
    }
    for (auto& c : mine) viewer.AddCandidate(c.sdp_mline_index.value_or(0), c.candidate);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(open.IsSet()) << "the channel did not open";
  std::shared_ptr<DataChannel> dc;
  {
    std::lock_guard<std::mutex> lk(mu);
    dc = channel;
  }
  ASSERT_TRUE(dc);
  EXPECT_EQ(dc->Label(), "stream");

  // The channel counts through the ledger once the peer has acknowledged a chunk the ledger
  // saw go out. The opening's own acknowledgement may have left before the ledger was
  // watching, so one frame goes first and the count must come back to nothing on its own.
  ASSERT_FALSE(dc->Send(StreamFrame(0)));
  for (int i = 0; i < 1000 && (viewer.Frames() < 1 || dc->BufferedAmount() > 0); i++)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(viewer.Frames(), 1u);
  ASSERT_EQ(dc->BufferedAmount(), 0u);

  // Held: the SCTP stack takes all of it (it buffers 1 MiB) but the peer acknowledges
  // none, so the channel still counts it.
  viewer.HoldSctpInput(true);
  for (uint32_t i = 1; i <= kHeld; i++) ASSERT_FALSE(dc->Send(StreamFrame(i)));
  // The frames reach the channel's count through the stack's thread; under load the first
  // look may come before the last of them.
  for (int i = 0; i < 500 && dc->BufferedAmount() < kHeldBytes; i++)
    std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 30; i++) {
    uint64_t b = dc->BufferedAmount();
    ASSERT_LE(b, kHeldBytes);
    ASSERT_GE(b, kHeldBytes - 1);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(viewer.Frames(), 1u);

  // Released: the acknowledgements bring the count down through the low threshold.
  uint64_t lows = stream.Lows();
  dc->SetBufferedAmountLowThreshold(kStreamLow);
  viewer.HoldSctpInput(false);
  for (int i = 0; i < 1000 && stream.Lows() == lows; i++) std::this_thread::sleep_for(10ms);
  EXPECT_GT(stream.Lows(), lows) << "no buffered-amount-low once the peer acknowledged";

  std::string err;
  std::thread sender([&] { err = stream.Send(*dc, kHeld + 1, kFrames - kHeld - 1); });
  sender.join();
  EXPECT_EQ(err, "");
  EXPECT_GT(stream.waits.load(), 0);
  EXPECT_LE(stream.max_buffered.load(), kStreamHigh + 4 + kStreamFrame);
  for (int i = 0; i < 1000 && viewer.Frames() < kFrames; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(viewer.Frames(), kFrames);
  EXPECT_EQ(viewer.Bad(), "");
  for (int i = 0; i < 500 && dc->BufferedAmount() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dc->BufferedAmount(), 0u);
}

}  // namespace
}  // namespace rtc

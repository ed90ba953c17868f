// The video track's retransmission gate in a real GStreamer pipeline with the stack's own
// retransmission sender: what a viewer's request brings back, and when.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "glib_lsan.h"
#include "rtc/video_linux.h"

namespace rtc {
namespace {

constexpr uint32_t kSSRC = 0x1234, kRtxSSRC = 0x5678;
constexpr uint8_t kPT = 96, kRtxPT = 97;

struct Packet {
  std::vector<uint8_t> bytes;
  std::chrono::steady_clock::time_point at;
  uint32_t SSRC() const {
    return uint32_t(bytes[8]) << 24 | uint32_t(bytes[9]) << 16 | uint32_t(bytes[10]) << 8 |
           bytes[11];
  }
  uint16_t Seq() const { return uint16_t(bytes[2] << 8 | bytes[3]); }
  // The original sequence number a retransmission carries first in its payload.
  uint16_t OSN() const { return uint16_t(bytes[12] << 8 | bytes[13]); }
};

class TrackRig {
 public:
  TrackRig() {
    gst_init(nullptr, nullptr);
    track = NewGstVideoTrack("v", "s", nullptr);
    pipeline = gst_pipeline_new(nullptr);
    src = gst_element_factory_make("appsrc", nullptr);
    rtx = gst_element_factory_make("rtprtxsend", nullptr);
    GstElement* gate = track->NewRetransmissionGate();
    sink = gst_element_factory_make("appsink", nullptr);
    GstCaps* caps =
        gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "clock-rate",
                            G_TYPE_INT, 90000, "encoding-name", G_TYPE_STRING, "H264", "payload",
                            G_TYPE_INT, int(kPT), "ssrc", G_TYPE_UINT, kSSRC, nullptr);
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
    gst_caps_unref(caps);
    GstStructure* pts =
        gst_structure_new("application/x-rtp-pt-map", "96", G_TYPE_UINT, guint(kRtxPT), nullptr);
    GstStructure* ssrcs =
        gst_structure_new("application/x-rtp-ssrc-map", "4660", G_TYPE_UINT, kRtxSSRC, nullptr);
    g_object_set(rtx, "payload-type-map", pts, "ssrc-map", ssrcs, nullptr);
    gst_structure_free(pts);
    gst_structure_free(ssrcs);
    g_object_set(sink, "sync", FALSE, "emit-signals", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, rtx, gate, sink, nullptr);
    EXPECT_TRUE(gst_element_link_many(src, rtx, gate, sink, nullptr));
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    track->Bind(src, kPT, kSSRC, 0, 0);
  }
  ~TrackRig() {
    track->Close();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }

  // Writes one media packet through the pacer and returns it as it left the gate.
  Packet Send(uint16_t n, size_t size = 1000) {
    std::vector<uint8_t> p(size, uint8_t(n));
    p[0] = 0x80, p[1] = kPT, p[2] = 0, p[3] = 0;
    for (int i = 4; i < 12; ++i) p[i] = 0;
    p[12] = 0x41;
    EXPECT_FALSE(track->WriteRTP(p));
    auto got = Next(std::chrono::seconds(2));
    EXPECT_TRUE(got);
    return got ? *got : Packet{};
  }

  // The viewer asks for `seq` again (the event the session sends on a NACK).
  void Request(uint16_t seq) {
    GstStructure* s = gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT,
                                        guint(seq), "ssrc", G_TYPE_UINT, kSSRC, nullptr);
    gst_element_send_event(sink, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
  }

  std::optional<Packet> Next(std::chrono::milliseconds wait) {
    GstSample* sample =
        gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GstClockTime(wait.count()) * GST_MSECOND);
    if (!sample) return std::nullopt;
    GstBuffer* b = gst_sample_get_buffer(sample);
    Packet p;
    p.at = std::chrono::steady_clock::now();
    p.bytes.resize(gst_buffer_get_size(b));
    gst_buffer_extract(b, 0, p.bytes.data(), p.bytes.size());
    gst_sample_unref(sample);
    return p;
  }

  std::shared_ptr<GstVideoTrack> track;
  GstElement *pipeline, *src, *rtx, *sink;
};

// One request brings the packet back twice, the second copy a few milliseconds after the
// first, and neither is repeated again; a request for a packet long gone brings nothing.
TEST(VideoTrack, EveryRetransmissionIsSentTwiceApart) {
  TrackRig r;
  r.track->SetTargetBitrate(2000000);
  auto a = r.Send(1);
  r.Send(2);
  ASSERT_EQ(a.SSRC(), kSSRC);

  auto t0 = std::chrono::steady_clock::now();
  r.Request(a.Seq());
  std::vector<Packet> got;
  while (auto p = r.Next(std::chrono::milliseconds(300))) got.push_back(*p);
  ASSERT_EQ(got.size(), 2u);
  for (auto& p : got) {
    EXPECT_EQ(p.SSRC(), kRtxSSRC);
    EXPECT_EQ(p.OSN(), a.Seq());
  }
  EXPECT_NE(got[0].Seq(), got[1].Seq());  // each copy is a packet of the repair stream
  EXPECT_GE(got[1].at - got[0].at, std::chrono::milliseconds(5));
  EXPECT_LT(got[0].at - t0, std::chrono::milliseconds(100));

  r.Request(uint16_t(a.Seq() - 1000));  // never sent
  EXPECT_FALSE(r.Next(std::chrono::milliseconds(200)));
}

// The copies take from the retransmission budget like the first ones. A copy that does not
// fit is not sent and asks for no key frame (its first copy went out); a first copy that does
// not fit leaves the viewer without the packet and does.
TEST(VideoTrack, ARefusedRepeatAsksForNoKeyFrame) {
  TrackRig r;
  r.track->SetTargetBitrate(250000);  // a retransmission budget of about 3.9 KB
  std::vector<Packet> sent;
  for (uint16_t i = 1; i <= 5; ++i) sent.push_back(r.Send(i, 1200));
  for (int i = 0; i < 3; ++i) r.Request(sent[i].Seq());  // 3.6 KB: the first copies fit
  int n = 0;
  while (r.Next(std::chrono::milliseconds(200))) ++n;
  EXPECT_GE(n, 3);
  EXPECT_LT(n, 6);  // the budget refills slowly: not every copy fits
  auto quiet = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  EXPECT_TRUE(r.track->ReadKeyframeRequest(quiet.first));  // timed out: none asked for

  for (auto& p : sent) r.Request(p.Seq());  // asked for again: 6 KB, more than the budget
  auto wait = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  EXPECT_FALSE(r.track->ReadKeyframeRequest(wait.first));
}

// With a round trip known, the viewer's repeated requests for a packet (a browser asks every
// 100 ms or so however long the round trip) bring it back once per round trip, not once per
// request; a packet sent again and again and still asked for costs a key frame. (The round
// trip here is longer than the ledger holds requests for: it holds 0.9 s at most.)
TEST(VideoTrack, RepeatedRequestsWithinTheRoundTripAreAnsweredOnce) {
  using namespace std::chrono_literals;
  TrackRig r;
  r.track->SetTargetBitrate(2000000);
  r.track->SetRoundTrip(5s);
  auto a = r.Send(1);
  r.Send(2);
  auto copies = [&] {
    int n = 0;
    while (auto p = r.Next(300ms)) {
      EXPECT_EQ(p->OSN(), a.Seq());
      ++n;
    }
    return n;
  };
  auto keyframe = [&](std::chrono::milliseconds wait) {
    auto ctx = base::WithTimeout(base::Context::Background(), wait);
    return !r.track->ReadKeyframeRequest(ctx.first);
  };
  auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) r.Request(a.Seq());
  EXPECT_EQ(copies(), 2);  // the copy and its repeat
  EXPECT_FALSE(keyframe(100ms));

  std::this_thread::sleep_until(first + 1s);
  auto second = std::chrono::steady_clock::now();
  r.Request(a.Seq());
  r.Request(a.Seq());
  EXPECT_EQ(copies(), 2);
  EXPECT_FALSE(keyframe(100ms));

  std::this_thread::sleep_until(second + 1s);
  r.Request(a.Seq());  // sent twice before and still missing
  EXPECT_EQ(copies(), 2);
  EXPECT_TRUE(keyframe(2000ms));
}

}  // namespace
}  // namespace rtc

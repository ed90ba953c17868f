// The webrtcbin connection against a recorded Chromium offer, without a browser: the answer
// it produces, trickled local candidates, track parameters, failures and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "base/strings.h"
#include "base/sync.h"
#include "glib_lsan.h"
#include "rtc/gst_linux.h"
#include "rtc/peer_internal_linux.h"
#include "rtc/rtc.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

// chromium_offer.sdp: video and data channels; chromium_av_offer.sdp: video, audio (both
// receive-only) and data channels.
std::string ReadOffer(const char* name = "chromium_offer.sdp") {
  std::ifstream f(std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/rtc/testdata" / name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::shared_ptr<PeerConnection> NewPeer(HostAPIResult* out = nullptr) {
  auto host = HostAPI();
  EXPECT_TRUE(host.ok());
  Configuration cfg;
  cfg.local_addresses = {"127.0.0.1"};
  auto pc = host->api->NewPeerConnection(cfg);
  EXPECT_TRUE(pc.ok()) << pc.error().Message();
  if (out) *out = *host;
  return pc.ok() ? *pc : nullptr;
}

TEST(Peer, AnswersARecordedChromiumOffer) {
  const std::string offer = ReadOffer();
  ASSERT_FALSE(offer.empty());
  HostAPIResult host;
  auto pc = NewPeer(&host);
  ASSERT_TRUE(pc);
  EXPECT_EQ(host.estimator(), pc->Estimator());
  EXPECT_EQ(host.estimator(), host.estimator());

  std::mutex mu;
  std::vector<ICECandidateInit> cands;
  base::Event got_candidate;
  pc->OnICECandidate([&](const ICECandidateInit& c) {
    std::lock_guard<std::mutex> lk(mu);
    cands.push_back(c);
    got_candidate.Set();
  });
  auto track = pc->AddVideoTrack("screen", "Corvane");
  ASSERT_TRUE(track.ok());
  EXPECT_FALSE(pc->AddVideoTrack("again", "Corvane").ok());
  EXPECT_EQ((*track)->ID(), "screen");
  EXPECT_EQ((*track)->StreamID(), "Corvane");
  EXPECT_FALSE(pc->LocalDescription().has_value());

  auto answer = pc->Answer(offer);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  // The offer's first packetization-mode=1 variant from our list (42001f is PT 102 there),
  // with its extension IDs, sending only, bundled, no candidates inline.
  EXPECT_NE(answer->find("a=rtpmap:102 H264/90000"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("a=sendonly"), std::string::npos);
  EXPECT_NE(answer->find("a=group:BUNDLE 0 1"), std::string::npos);
  EXPECT_NE(
      answer->find(
          "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"),
      std::string::npos);
  EXPECT_NE(answer->find("a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"),
            std::string::npos);
  EXPECT_NE(answer->find("a=fingerprint:sha-256 "), std::string::npos);
  EXPECT_NE(answer->find("m=application"), std::string::npos);
  EXPECT_NE(answer->find(" msid:Corvane "), std::string::npos);
  EXPECT_NE(answer->find("a=rtpmap:103 rtx/90000"), std::string::npos) << "no retransmission";
  EXPECT_EQ(answer->find("a=candidate"), std::string::npos);
  EXPECT_EQ(pc->LocalDescription(), *answer);
  EXPECT_EQ(pc->RemoteDescription(), offer);
  EXPECT_EQ((*track)->PayloadType(), 102);
  EXPECT_EQ((*track)->TransportCCID(), 4);
  EXPECT_EQ((*track)->PlayoutDelayID(), 5);
  EXPECT_NE((*track)->SSRC(), 0u);

  ASSERT_TRUE(got_candidate.Wait(base::After(10s))) << "no local candidate trickled";
  {
    std::lock_guard<std::mutex> lk(mu);
    const auto& c = cands.front();
    EXPECT_TRUE(c.candidate.starts_with("candidate:")) << c.candidate;
    EXPECT_NE(c.candidate.find("127.0.0.1"), std::string::npos) << c.candidate;
    EXPECT_EQ(c.sdp_mid, "0");
    EXPECT_EQ(c.sdp_mline_index, 0);
    ASSERT_TRUE(c.username_fragment.has_value());
    EXPECT_NE(answer->find("a=ice-ufrag:" + *c.username_fragment), std::string::npos);
  }

  // Writes queue into the pipeline even before anyone is connected.
  std::vector<uint8_t> pkt = {0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0x65, 1, 2, 3};
  EXPECT_TRUE((*track)->WriteRTP(pkt).ok());
  EXPECT_FALSE((*track)->WriteRTP(std::vector<uint8_t>{1, 2, 3}).ok());

  EXPECT_FALSE(pc->Answer(offer).ok()) << "a second answer";
  EXPECT_TRUE(pc->AddICECandidate({"", std::nullopt, std::nullopt, std::nullopt}).ok());
  EXPECT_FALSE(pc->AddICECandidate({"bogus", std::string("0"), 0, std::nullopt}).ok());
  EXPECT_FALSE(pc->AddICECandidate({"candidate:1 1 UDP 1 127.0.0.1 9 typ host", std::string("zz"),
                                    std::nullopt, std::nullopt})
                   .ok());
  EXPECT_TRUE(pc->AddICECandidate({"candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host",
                                   std::string("0"), 0, std::nullopt})
                  .ok());
  EXPECT_FALSE(pc->SelectedRoute().ok()) << "nothing is connected";

  pc->Close();
  EXPECT_TRUE(base::Is((*track)->WriteRTP(pkt), ErrClosedPipe()));
  EXPECT_TRUE(
      base::Is((*track)->ReadKeyframeRequest(base::Context::Background()), ErrClosedPipe()));
  EXPECT_TRUE(base::Is(pc->AddICECandidate({"candidate:x", std::nullopt, 0, std::nullopt}),
                       ErrClosedPipe()));
}

// The audio section of the answer: Opus on the offer's payload type with congestion control
// and the video's stream ID when a track was added; inactive without a track; absent when the
// offer has none.
TEST(Peer, AnswersTheOffersAudioOnlyWithATrack) {
  const std::string av = ReadOffer("chromium_av_offer.sdp");
  ASSERT_FALSE(av.empty());
  struct Case {
    const char* name;
    std::string offer;
    bool add_track;
    std::string direction;  // of the answer's audio section, "" = none
  } cases[] = {
      {"audio offered, track", av, true, "sendonly"},
      {"audio offered, no track", av, false, "inactive"},
      {"video-only offer, track", ReadOffer(), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pc = NewPeer();
    ASSERT_TRUE(pc);
    ASSERT_TRUE(pc->AddVideoTrack("screen", "Corvane").ok());
    std::shared_ptr<AudioTrack> audio;
    if (c.add_track) {
      auto t =
          pc->AddAudioTrack("sound", "Corvane", AudioOptions{"audiotestsrc is-live=true freq=440"});
      ASSERT_TRUE(t.ok()) << t.error().Message();
      audio = *t;
      EXPECT_FALSE(pc->AddAudioTrack("again", "Corvane", {}).ok());
      EXPECT_FALSE(audio->Negotiated());
    }
    auto answer = pc->Answer(c.offer);
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    int mline = FindSection(*answer, "audio");
    if (c.direction.empty()) {
      EXPECT_EQ(mline, -1) << *answer;
    } else {
      ASSERT_GE(mline, 0) << *answer;
      EXPECT_EQ(Direction(*answer, mline), c.direction) << *answer;
    }
    if (c.direction == "sendonly") {
      auto f = MediaFormats(*answer, mline);
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->payload_types.front(), 111);
      EXPECT_EQ(ExtensionID(*answer, mline, kTransportCCURI), 4);
      EXPECT_NE(answer->find("a=rtpmap:111 OPUS/48000/2"), std::string::npos) << *answer;
      // Both tracks in one stream, which the viewer plays in step.
      size_t at = answer->find("m=audio");
      EXPECT_NE(answer->find(" msid:Corvane ", at), std::string::npos) << *answer;
      EXPECT_NE(answer->find("a=group:BUNDLE 0 1 2"), std::string::npos);
    }
    if (audio) {
      EXPECT_EQ(audio->Negotiated(), c.direction == "sendonly");
      auto err = audio->Start();
      EXPECT_EQ(bool(err), c.direction != "sendonly") << err.Message();
      EXPECT_EQ(audio->Bitrate(), AudioBitrate(kInitialBitrate));
    }
    pc->Close();
    if (audio) {
      EXPECT_TRUE(base::Is(audio->Start(), ErrClosedPipe()));
    }
  }
}

// The offer without the lines for which drop(line) holds.
std::string OfferWithout(const std::string& offer,
                         const std::function<bool(const std::string&)>& drop) {
  std::string out;
  std::istringstream in(offer);
  for (std::string line; std::getline(in, line);)
    if (!drop(line)) out += line + "\n";
  return out;
}

// An offer whose H.264 is gone (a browser without it) is answered in VP8; one with only
// Constrained Baseline at a level of its own is answered in it, with that level.
TEST(Peer, AnswersTheCodecTheOfferTakes) {
  const std::string offer = ReadOffer();
  std::string no_h264 = OfferWithout(offer, [](const std::string& l) {
    return l.find("packetization-mode") != std::string::npos;
  });
  std::string cb_only = OfferWithout(offer, [](const std::string& l) {
    return l.find("packetization-mode") != std::string::npos &&
           l.find("42e01f") == std::string::npos;
  });
  size_t at = cb_only.find("profile-level-id=42e01f");
  cb_only.replace(at, 23, "profile-level-id=42e034");
  struct Case {
    const char* name;
    std::string offer;
    VideoCodec codec;
    std::string rtpmap;
    std::string fmtp;  // part of the answer's format parameters, "" = none to look for
  } cases[] = {
      {"no H.264", no_h264, VideoCodec::kVP8, "a=rtpmap:96 VP8/90000", ""},
      {"Constrained Baseline only", cb_only, VideoCodec::kH264, "a=rtpmap:108 H264/90000",
       "profile-level-id=42e034"},
  };
  for (const auto& c : cases) {
    auto pc = NewPeer();
    ASSERT_TRUE(pc);
    auto track = pc->AddVideoTrack("screen", "Corvane");
    ASSERT_TRUE(track.ok());
    auto answer = pc->Answer(c.offer);
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error().Message();
    EXPECT_EQ((*track)->Codec(), c.codec) << c.name;
    EXPECT_NE(answer->find(c.rtpmap), std::string::npos) << c.name << "\n" << *answer;
    if (!c.fmtp.empty()) {
      EXPECT_NE(answer->find(c.fmtp), std::string::npos) << *answer;
    }
    // One codec in the answer's video section (and its retransmissions).
    auto f = MediaFormats(*answer, FindSection(*answer, "video"));
    ASSERT_TRUE(f.has_value());
    for (const auto& [pt, enc] : f->rtpmap) {
      std::string e = base::ToLower(enc);
      EXPECT_TRUE(e.starts_with(base::ToLower(ToString(c.codec))) || e.starts_with("rtx/"))
          << c.name << ": " << enc;
    }
    pc->Close();
  }
}

TEST(Peer, RefusesOffersItCannotAnswer) {
  std::string offer = ReadOffer();
  // Keep only VP9/AV1: drop every H.264 format parameter line and VP8.
  std::string nothing = OfferWithout(offer, [](const std::string& l) {
    return l.find("packetization-mode") != std::string::npos || l.find("VP8/") != std::string::npos;
  });
  struct Case {
    std::string offer;
    bool with_track;
    std::string want;
  } cases[] = {
      {nothing, true, "rtc: offer has no video codec we can send"},
      {"not an sdp", false, "rtc: unreadable offer SDP"},
  };
  for (const auto& c : cases) {
    auto pc = NewPeer();
    ASSERT_TRUE(pc);
    if (c.with_track) {
      ASSERT_TRUE(pc->AddVideoTrack("screen", "Corvane").ok());
    }
    auto answer = pc->Answer(c.offer);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().Message().starts_with(c.want)) << answer.error().Message();
    EXPECT_FALSE(pc->LocalDescription().has_value());
    pc->Close();
  }
}

TEST(Peer, CloseFromInsideACallbackAndFromTheDestructor) {
  auto pc = NewPeer();
  ASSERT_TRUE(pc);
  base::Event closed;
  PeerConnection* raw = pc.get();
  pc->OnICECandidate([&, raw](const ICECandidateInit&) {
    raw->Close();  // must not wait for itself
    closed.Set();
  });
  ASSERT_TRUE(pc->Answer(ReadOffer()).ok());
  ASSERT_TRUE(closed.Wait(base::After(10s)));
  pc.reset();

  auto other = NewPeer();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Answer(ReadOffer()).ok());
  other.reset();  // closes on the way out
}

// Threads of this process whose name starts with `prefix`.
int ThreadsNamed(const std::string& prefix) {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name.rfind(prefix, 0) == 0) n++;
  }
  return n;
}

// A closed connection leaves nothing running: its pipeline is freed with everything in it,
// so webrtcbin's own threads end too (they live as long as the element), and so does the
// sound's capture thread of a connection that sent sound.
TEST(Peer, ClosedConnectionsLeaveNoThreadsBehind) {
  const int before = ThreadsNamed("webrtcbin");
  const int captures = ThreadsNamed("audiotestsrc");
  for (int i = 0; i < 4; i++) {
    const bool sound = i % 2 == 1;
    auto pc = NewPeer();
    ASSERT_TRUE(pc);
    ASSERT_TRUE(pc->AddVideoTrack("screen", "Corvane").ok());
    std::shared_ptr<AudioTrack> audio;
    if (sound) {
      auto t = pc->AddAudioTrack("sound", "Corvane", AudioOptions{"audiotestsrc is-live=true"});
      ASSERT_TRUE(t.ok());
      audio = *t;
    }
    ASSERT_TRUE(pc->Answer(ReadOffer(sound ? "chromium_av_offer.sdp" : "chromium_offer.sdp")).ok());
    EXPECT_GT(ThreadsNamed("webrtcbin"), before);
    if (audio) {
      ASSERT_FALSE(audio->Start());
      for (int k = 0; k < 200 && ThreadsNamed("audiotestsrc") == captures; k++)
        std::this_thread::sleep_for(10ms);
      EXPECT_GT(ThreadsNamed("audiotestsrc"), captures) << "the capture did not start";
    }
    pc->Close();
  }
  for (int i = 0;
       i < 500 && (ThreadsNamed("webrtcbin") > before || ThreadsNamed("audiotestsrc") > captures);
       i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ThreadsNamed("webrtcbin"), before);
  EXPECT_EQ(ThreadsNamed("audiotestsrc"), captures);
}

// The ICE agent asks no router to open ports: libnice's UPnP port mapping is on by default and
// would forward a public port to each local candidate of every session.
TEST(Peer, TheICEAgentMapsNoPortsOnTheRouter) {
  StartPrepare();
  WaitPrepared();
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  ASSERT_TRUE(webrtc);
  gst_object_ref_sink(webrtc);
  ConfigureICE(webrtc, Configuration{}, std::make_shared<base::Logger>(nullptr));
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  ASSERT_TRUE(ice);
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  ASSERT_TRUE(agent);
  gboolean upnp = TRUE;
  g_object_get(agent, "upnp", &upnp, nullptr);
  EXPECT_FALSE(upnp);
  g_object_unref(agent);
  g_object_unref(ice);
  gst_object_unref(webrtc);
}

// The connection's events are never dropped silently: when they arrive faster than they are
// handled, what was queued still runs in order, nothing after it runs, and then the overflow
// handler ends the connection.
TEST(Dispatcher, OverflowRunsWhatWasQueuedThenEndsInsteadOfDropping) {
  auto d = std::make_shared<Dispatcher>(base::Default(), 4);
  std::mutex mu;
  std::vector<int> ran;
  int overflows = 0;
  base::Event release, done;
  d->OnOverflow([&] {
    std::lock_guard lk(mu);
    overflows++;
    done.Set();
  });
  d->Start(d);
  d->Post([&] { release.Wait(); });
  // The first task may not have been taken off the queue yet: fill it for sure.
  for (int i = 0; i < 8; i++)
    d->Post([&, i] {
      std::lock_guard lk(mu);
      ran.push_back(i);
    });
  release.Set();
  ASSERT_TRUE(done.Wait(base::After(5s)));
  d->Post([&] {
    std::lock_guard lk(mu);
    ran.push_back(100);
  });
  d->Stop();
  std::lock_guard lk(mu);
  EXPECT_EQ(overflows, 1);
  ASSERT_FALSE(ran.empty());
  EXPECT_LT(ran.size(), 8u);
  for (size_t i = 0; i < ran.size(); i++) EXPECT_EQ(ran[i], int(i));  // in order, no gap
}

}  // namespace
}  // namespace rtc

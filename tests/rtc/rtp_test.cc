// The pure pieces of the WebRTC layer: RTP header extensions, offer parsing, the direct
// pacer, ICE server conversion and candidate records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/ice_url.h"
#include "rtc/pacer.h"
#include "rtc/rtc.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"

namespace rtc {
namespace {

std::vector<uint8_t> Packet(std::vector<uint8_t> payload, uint8_t csrc = 0) {
  std::vector<uint8_t> p = {
      uint8_t(0x80 | csrc), 0x80 | 96, 0x12, 0x34, 0, 0, 0x10, 0, 0xAA, 0xBB, 0xCC, 0xDD};
  for (int i = 0; i < csrc; i++) p.insert(p.end(), {1, 2, 3, 4});
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

TEST(RTP, AddsReplacesAndKeepsExtensions) {
  auto p = Packet({0x65, 1, 2, 3}, 1);
  const uint8_t twcc[2] = {0, 0};
  const uint8_t playout[3] = {0, 0, 0};
  ASSERT_TRUE(SetHeaderExtension(p, 7, playout).ok());
  ASSERT_TRUE(SetHeaderExtension(p, 3, twcc).ok());
  EXPECT_TRUE(p[0] & 0x10);
  // Fixed header + CSRC, then 0xBEDE, length 2 words: [7|2] 0 0 0 [3|1] 0 0 pad.
  std::vector<uint8_t> ext(p.begin() + 16, p.begin() + 28);
  EXPECT_EQ(ext, (std::vector<uint8_t>{0xBE, 0xDE, 0, 2, 0x72, 0, 0, 0, 0x31, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(p.end() - 4, p.end()), (std::vector<uint8_t>{0x65, 1, 2, 3}));
  EXPECT_EQ(GetHeaderExtension(p, 7), (std::vector<uint8_t>{0, 0, 0}));

  const uint8_t other[3] = {1, 2, 3};
  ASSERT_TRUE(SetHeaderExtension(p, 7, other).ok());
  EXPECT_EQ(GetHeaderExtension(p, 7), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(GetHeaderExtension(p, 3), (std::vector<uint8_t>{0, 0}));
  EXPECT_FALSE(GetHeaderExtension(p, 5).has_value());
  EXPECT_EQ(p.size(), Packet({0x65, 1, 2, 3}, 1).size() + 12);
}

TEST(RTP, TwoByteBlocksKeepTheirForm) {
  auto p = Packet({9});
  p[0] |= 0x10;
  std::vector<uint8_t> block = {0x10, 0x00, 0, 1, 5, 1, 0xEE, 0};
  p.insert(p.begin() + 12, block.begin(), block.end());
  const uint8_t twcc[2] = {0, 0};
  ASSERT_TRUE(SetHeaderExtension(p, 3, twcc).ok());
  EXPECT_EQ(p[12], 0x10);
  EXPECT_EQ(GetHeaderExtension(p, 5), (std::vector<uint8_t>{0xEE}));
  EXPECT_EQ(GetHeaderExtension(p, 3), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(p.back(), 9);
}

TEST(RTP, RefusesWhatDoesNotFit) {
  auto p = Packet({1});
  const uint8_t d[2] = {0, 0};
  EXPECT_FALSE(SetHeaderExtension(p, 15, d).ok());
  EXPECT_FALSE(SetHeaderExtension(p, 0, d).ok());
  std::vector<uint8_t> shortp = {0x80, 0x60, 0};
  EXPECT_FALSE(SetHeaderExtension(shortp, 1, d).ok());
  auto lying = Packet({});
  lying[0] |= 0x10;  // claims an extension it does not have
  EXPECT_FALSE(SetHeaderExtension(lying, 1, d).ok());
}

TEST(RTP, SetsPayloadTypeAndSSRCKeepingTheMarker) {
  auto p = Packet({1});
  ASSERT_TRUE(SetPayloadTypeAndSSRC(p, 102, 0x01020304));
  EXPECT_EQ(p[1], 0x80 | 102);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 8, p.begin() + 12),
            (std::vector<uint8_t>{1, 2, 3, 4}));
}

// Trimmed from a Chromium offer: several H.264 variants, both packetization modes.
constexpr const char* kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 103 104 107 108 109 114 115\r\n"
    "a=ice-ufrag:abcd\r\na=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=extmap:6/recvonly http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
    "a=rtpmap:103 H264/90000\r\n"
    "a=fmtp:103 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:104 H264/90000\r\n"
    "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
    "a=rtpmap:107 H264/90000\r\n"
    "a=fmtp:107 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:108 h264/90000\r\n"
    "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4D001F\r\n"
    "a=rtpmap:109 H264/90000\r\n"
    "a=fmtp:109 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640034\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n"
    "a=sctp-port:5000\r\n";

TEST(SDP, PicksThePreferredPacketizationMode1Variant) {
  auto vo = ParseVideoOffer(kOffer);
  ASSERT_TRUE(vo.ok()) << vo.error().Message();
  EXPECT_EQ(vo->mline, 0);
  EXPECT_EQ(vo->mid, "0");
  EXPECT_EQ(vo->payload_type, 107);  // 42001f beats 42e01f; 104 is mode 0
  EXPECT_EQ(vo->profile_level_id, "42001f");
  EXPECT_EQ(vo->transport_cc_id, 3);
  EXPECT_EQ(vo->playout_delay_id, 6);
}

TEST(SDP, FallsBackThroughThePreferenceList) {
  struct Case {
    std::string remove;  // fmtp line dropped from the offer
    int pt;
  } cases[] = {{"a=fmtp:107", 103}, {"", 107}};
  for (const auto& c : cases) {
    std::string offer = kOffer;
    if (!c.remove.empty()) {
      size_t at = offer.find(c.remove);
      offer.erase(at, offer.find("\r\n", at) + 2 - at);
    }
    auto vo = ParseVideoOffer(offer);
    ASSERT_TRUE(vo.ok());
    EXPECT_EQ(vo->payload_type, c.pt) << c.remove;
  }
  std::string only_main = kOffer;
  for (const char* drop : {"a=fmtp:107", "a=fmtp:103"}) {
    size_t at = only_main.find(drop);
    only_main.erase(at, only_main.find("\r\n", at) + 2 - at);
  }
  auto vo = ParseVideoOffer(only_main);
  ASSERT_TRUE(vo.ok());
  EXPECT_EQ(vo->payload_type, 108);  // 4D001F matches 4d001f regardless of case
  EXPECT_EQ(vo->profile_level_id, "4d001f");
}

// A video section with these rtpmap/fmtp lines ("<pt> <encoding>[ <fmtp>]").
std::string VideoSection(const std::vector<std::string>& formats) {
  std::string pts, lines;
  for (const auto& f : formats) {
    std::string pt = f.substr(0, f.find(' '));
    std::string rest = f.substr(f.find(' ') + 1);
    std::string enc = rest.substr(0, rest.find(' '));
    pts += " " + pt;
    lines += "a=rtpmap:" + pt + " " + enc + "\r\n";
    if (rest.find(' ') != std::string::npos)
      lines += "a=fmtp:" + pt + " " + rest.substr(rest.find(' ') + 1) + "\r\n";
  }
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF" + pts +
         "\r\na=mid:v\r\na=recvonly\r\n" + lines;
}

// What each kind of browser offers and what the host sends it.
TEST(SDP, ChoosesACodecForEveryBrowser) {
  struct Case {
    const char* name;
    std::string offer;
    VideoCodec codec;
    int pt;
    std::string plid;
  } cases[] = {
      {"Chromium's full offer", kOffer, VideoCodec::kH264, 107, "42001f"},
      {"Constrained Baseline at another level only",
       VideoSection({"96 VP8/90000", "97 rtx/90000 apt=96",
                     "102 H264/90000 level-asymmetry-allowed=1;packetization-mode=1;"
                     "profile-level-id=42e034"}),
       VideoCodec::kH264, 102, "42e034"},
      {"Constrained Baseline (42c0) only, upper case",
       VideoSection({"100 H264/90000 profile-level-id=42C028;packetization-mode=1"}),
       VideoCodec::kH264, 100, "42c028"},
      {"Constrained Baseline beats High at other levels",
       VideoSection({"100 H264/90000 profile-level-id=640032;packetization-mode=1",
                     "101 H264/90000 profile-level-id=42e02a;packetization-mode=1"}),
       VideoCodec::kH264, 101, "42e02a"},
      {"High only, another level: it decodes Constrained Baseline",
       VideoSection({"100 H264/90000 profile-level-id=640032;packetization-mode=1"}),
       VideoCodec::kH264, 100, "640032"},
      {"H.264 in packetization mode 0 only, and VP8",
       VideoSection({"126 H264/90000 profile-level-id=42e01f;packetization-mode=0",
                     "120 VP8/90000 max-fs=12288;max-fr=60"}),
       VideoCodec::kVP8, 120, ""},
      {"Firefox ESR without OpenH264: VP8, VP9, AV1",
       VideoSection({"120 VP8/90000 max-fs=12288;max-fr=60", "124 rtx/90000 apt=120",
                     "121 VP9/90000 max-fs=12288;max-fr=60", "125 rtx/90000 apt=121",
                     "99 AV1/90000", "100 rtx/90000 apt=99"}),
       VideoCodec::kVP8, 120, ""},
      {"an H.264 profile we cannot serve (High 4:4:4 Predictive), and VP8",
       VideoSection(
           {"100 H264/90000 profile-level-id=f4001f;packetization-mode=1", "101 vp8/90000"}),
       VideoCodec::kVP8, 101, ""},
  };
  for (const auto& c : cases) {
    auto vo = ParseVideoOffer(c.offer);
    ASSERT_TRUE(vo.ok()) << c.name << ": " << vo.error().Message();
    EXPECT_EQ(vo->codec, c.codec) << c.name;
    EXPECT_EQ(vo->payload_type, c.pt) << c.name;
    EXPECT_EQ(vo->profile_level_id, c.plid) << c.name;
  }
  // Nothing we can send: a clear error rather than an answer in another codec.
  for (const auto& offer :
       {VideoSection({"121 VP9/90000", "99 AV1/90000", "100 rtx/90000 apt=99"}),
        VideoSection({"126 H264/90000 profile-level-id=42e01f;packetization-mode=0"}),
        VideoSection({"100 H264/90000 profile-level-id=f4001f;packetization-mode=1"})}) {
    auto vo = ParseVideoOffer(offer);
    ASSERT_FALSE(vo.ok()) << offer;
    EXPECT_EQ(vo.error().Message(),
              "rtc: offer has no video codec we can send (H.264 packetization-mode=1 or VP8)");
  }
  EXPECT_EQ(ToString(VideoCodec::kVP8), "VP8");
  EXPECT_EQ(ToString(VideoCodec::kH264), "H264");
}

TEST(SDP, ErrorsAndSectionHelpers) {
  EXPECT_EQ(ParseVideoOffer("v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n")
                .error()
                .Message(),
            "rtc: offer has no video section");
  EXPECT_EQ(ParseVideoOffer("v=0\nm=video 9 RTP/AVP 98\na=rtpmap:98 VP9/90000\n").error().Message(),
            "rtc: offer has no video codec we can send (H.264 packetization-mode=1 or VP8)");
  EXPECT_EQ(SectionMids(kOffer), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(ExtensionID(kOffer, 0, kPlayoutDelayURI), 6);
  EXPECT_EQ(ExtensionID(kOffer, 1, kPlayoutDelayURI), 0);
  EXPECT_EQ(ExtensionID(kOffer, 5, kPlayoutDelayURI), 0);
  EXPECT_EQ(ExtensionID("m=video 9 RTP/AVP 96\na=extmap:15 " + std::string(kPlayoutDelayURI) + "\n",
                        0, kPlayoutDelayURI),
            0);  // IDs above 14 need the two-byte form: unusable
  auto f = MediaFormats(kOffer, 0);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->media, "video");
  EXPECT_EQ(f->payload_types.size(), 9u);
  EXPECT_EQ(IceUfrag(kOffer, 0), "abcd");
}

TEST(SDP, FindsTheOffersOpusAndSectionDirections) {
  const std::string av =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=recvonly\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9\r\na=mid:1\r\n"
      "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=recvonly\r\n"
      "a=rtpmap:111 OPUS/48000/2\r\na=rtpmap:63 red/48000/2\r\na=rtpmap:9 G722/8000\r\n"
      "m=audio 0 UDP/TLS/RTP/SAVPF 112\r\na=mid:2\r\na=rtpmap:112 opus/48000/2\r\n";
  auto ao = ParseAudioOffer(av);
  ASSERT_TRUE(ao.has_value());
  EXPECT_EQ(ao->mline, 1);
  EXPECT_EQ(ao->mid, "1");
  EXPECT_EQ(ao->payload_type, 111);  // the name is not case-sensitive
  EXPECT_EQ(ao->transport_cc_id, 4);
  EXPECT_FALSE(ParseAudioOffer(kOffer).has_value()) << "no audio section";
  EXPECT_FALSE(ParseAudioOffer("v=0\r\nm=audio 9 RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\n"))
      << "audio without Opus";
  EXPECT_FALSE(ParseAudioOffer("v=0\r\nm=audio 9 RTP/AVP 96\r\na=rtpmap:96 opus/48000/1\r\n"))
      << "Opus is always announced with two channels";

  EXPECT_EQ(FindSection(av, "audio"), 1);
  EXPECT_EQ(FindSection(av, "video"), 0);
  EXPECT_EQ(FindSection(kOffer, "audio"), -1);
  struct {
    int mline;
    std::string dir;
  } dirs[] = {{0, "recvonly"}, {1, "recvonly"}, {2, "inactive"}, {3, ""}};
  for (const auto& d : dirs) EXPECT_EQ(Direction(av, d.mline), d.dir) << d.mline;
  EXPECT_EQ(Direction("v=0\r\nm=audio 9 RTP/AVP 111\r\n", 0), "sendrecv");
}

// The sound takes a thirtieth-or-so of the estimate within its bounds, video the rest.
TEST(AudioShare, BoundedShareOfTheEstimate) {
  struct {
    int64_t estimate;
    int audio;
  } cases[] = {
      {0, kAudioMinBitrate},
      {kMinBitrate, kAudioMinBitrate},
      {1000000, kAudioMinBitrate},
      {1600000, 50000},
      {2000000, 62500},
      {kInitialBitrate, kAudioMaxBitrate},
      {kMaxBitrate, kAudioMaxBitrate},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioBitrate(c.estimate), c.audio) << c.estimate;
    EXPECT_EQ(VideoShare(c.estimate), std::max<int64_t>(c.estimate - c.audio, 0)) << c.estimate;
  }
  // On the tightest link video still gets most of it.
  EXPECT_GT(VideoShare(kMinBitrate), kMinBitrate * 8 / 10);
}

TEST(RTPPayload, SkipsHeaderExtensionsAndPaddingAndFindsKeyFrameStarts) {
  // V=2 with X and P, one CSRC, a one-word extension block, 2 payload bytes, 3 padding bytes.
  std::vector<uint8_t> p = {0xB1, 96,   0,    1, 0, 0,    0,    0, 0, 0,    0,    1, 9, 9, 9,
                            9,    0xBE, 0xDE, 0, 1, 0x10, 0xAA, 0, 0, 0x65, 0x88, 0, 0, 3};
  auto pl = RTPPayload(p);
  ASSERT_TRUE(pl.has_value());
  EXPECT_EQ(std::vector<uint8_t>(pl->begin(), pl->end()), (std::vector<uint8_t>{0x65, 0x88}));
  p.back() = 40;  // padding longer than the packet
  EXPECT_FALSE(RTPPayload(p).has_value());
  EXPECT_FALSE(RTPPayload(std::vector<uint8_t>(11, 0x80)).has_value());

  struct Case {
    std::vector<uint8_t> payload;
    bool key;
  } cases[] = {
      {{0x67, 0x42}, true},                    // SPS
      {{0x65, 0x88}, true},                    // IDR slice
      {{0x41, 0x9a}, false},                   // non-IDR slice
      {{0x7C, 0x85, 0x00}, true},              // FU-A start of an IDR slice
      {{0x7C, 0x05, 0x00}, false},             // FU-A continuation of an IDR slice
      {{0x5C, 0x81, 0x00}, false},             // FU-A start of a non-IDR slice
      {{0x78, 0x00, 0x02, 0x67, 0x42}, true},  // STAP-A starting with an SPS
      {{0x78, 0x00, 0x02, 0x41, 0x42}, false},
      {{}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StartsH264Keyframe(c.payload), c.key) << int(c.payload.size());

  // VP8 (RFC 7741): the descriptor, then the frame tag whose lowest bit is 0 on a key frame.
  Case vp8[] = {
      {{0x10, 0x50}, true},                           // S, no extensions, key frame
      {{0x10, 0x51}, false},                          // S, delta frame
      {{0x00, 0x50}, false},                          // not the start of the frame
      {{0x11, 0x50}, false},                          // start of partition 1, not 0
      {{0x90, 0x80, 0x81, 0x23, 0x50}, true},         // X, I with a 15-bit picture ID
      {{0x90, 0x80, 0x81, 0x23, 0x51}, false},        // the same, a delta frame
      {{0x90, 0x80, 0x05, 0x50}, true},               // 7-bit picture ID
      {{0x90, 0xC0, 0x81, 0x23, 0x07, 0x50}, true},   // I and L: TL0PICIDX too
      {{0x90, 0xF0, 0x05, 0x07, 0x20, 0x51}, false},  // I, L, T: a delta frame
      {{0x90, 0x80, 0x81}, false},                    // cut short
      {{}, false},
  };
  for (const auto& c : vp8) EXPECT_EQ(StartsVP8Keyframe(c.payload), c.key) << int(c.payload.size());
}

TEST(ICEServers, ConvertsToStackURIsWithEscapedCredentials) {
  std::vector<ICEServer> in = {
      {{"stun:stun.example.org:3478", "stun:second.example.org"}, "", ""},
      {{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"},
       "1700000000:user@x",
       "p/ss:w=rd"},
      {{"http://nope"}, "", ""},
  };
  auto out = ConvertICEServers(in);
  EXPECT_EQ(out.stun, "stun://stun.example.org:3478");
  ASSERT_EQ(out.turn.size(), 2u);
  EXPECT_EQ(out.turn[0],
            "turn://1700000000%3Auser%40x:p%2Fss%3Aw%3Drd@turn.example.org:3478?transport=udp");
  EXPECT_EQ(out.turn[1], "turns://1700000000%3Auser%40x:p%2Fss%3Aw%3Drd@turn.example.org:5349");
  EXPECT_EQ(out.skipped, (std::vector<std::string>{"http://nope"}));
}

TEST(Candidate, RoundTripsTheBrowserRecord) {
  ICECandidateInit c{"candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host", "0", 0, "abcd"};
  std::string j = CandidateToJSON(c);
  EXPECT_EQ(j,
            R"({"candidate":"candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host","sdpMid":"0",)"
            R"("sdpMLineIndex":0,"usernameFragment":"abcd"})");
  auto back = CandidateFromJSON(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->candidate, c.candidate);
  EXPECT_EQ(back->sdp_mid, "0");
  EXPECT_EQ(back->sdp_mline_index, 0);
  EXPECT_EQ(back->username_fragment, "abcd");

  auto minimal = CandidateFromJSON(R"({"candidate":"","sdpMid":null})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_FALSE(minimal->sdp_mid.has_value());
  for (const char* bad :
       {"[]", "{", R"({"sdpMid":"0"})", R"({"candidate":"x","sdpMLineIndex":-1})"})
    EXPECT_FALSE(CandidateFromJSON(bad).ok()) << bad;
}

}  // namespace
}  // namespace rtc

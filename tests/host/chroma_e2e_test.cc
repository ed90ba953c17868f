// Full colour end to end with real headless Chromium as the viewer, in a private network
// namespace with only loopback: the host side answers Chromium's offer (which lists High
// 4:4:4 Predictive), and the capture layer's stream encoder codes a picture whose left half
// is red and blue columns a pixel wide, which only a 4:4:4 picture shows as such. Moving at a
// low rate it is coded in 4:2:0; still, at a rate that affords the switch, it is refined in
// 4:4:4; moving again at the low rate, back in 4:2:0.
// The page shows the picture after each switch, and a still screen draws no key-frame
// requests from it.
#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/queue.h"
#include "e2e/fixture.h"
#include "host/video.h"
#include "media/native/stream_encoder.h"
#include "rtc/rtc.h"
#include "rtc/sdp.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using media::Chroma;

constexpr int kW = 640, kH = 360, kFPS = 30;
constexpr int kBitrate = 2000000;      // below the rate that switches to 4:4:4
constexpr int kHighBitrate = 8000000;  // above it
static_assert(kHighBitrate >= media::StreamEncoder::kFullColourRate &&
              kBitrate <
                  media::StreamEncoder::kFullColourLeave * media::StreamEncoder::kFullColourRate);

// The picture with the bar at column barX of the right half.
void Draw(int barX, media::YUV* pic) {
  std::vector<uint8_t> argb(size_t(kW) * kH * 4);
  for (int y = 0; y < kH; y++) {
    for (int x = 0; x < kW; x++) {
      uint8_t* p = &argb[(size_t(y) * kW + x) * 4];  // B, G, R, A
      if (x < kW / 2) {
        bool red = x % 2 == 0;
        p[0] = red ? 0 : 255;
        p[1] = 0;
        p[2] = red ? 255 : 0;
      } else {
        uint8_t v = (x >= kW / 2 + barX && x < kW / 2 + barX + 16) ? 255 : 96;
        p[0] = p[1] = p[2] = v;
      }
      p[3] = 255;
    }
  }
  pic->Resize(kW, kH, Chroma::k444);
  libyuv::ARGBToI444(argb.data(), kW * 4, pic->Y(), pic->StrideY(), pic->U(), pic->StrideUV(),
                     pic->V(), pic->StrideUV(), kW, kH);
}

TEST(FullColourE2E, ChromiumShowsThePictureAcrossEachSwitch) {
  ASSERT_EQ(e2e::MissingBrowser(), "");
  std::string why;
  ASSERT_TRUE(e2e::EnterPrivateNetwork(&why)) << "no private network namespace: " << why;

  rtc::Prepare();
  auto api = rtc::HostAPI();
  ASSERT_TRUE(api.ok()) << api.error().Message();
  rtc::Configuration cfg;
  cfg.local_addresses = {"127.0.0.1"};
  auto pcr = api->api->NewPeerConnection(cfg);
  ASSERT_TRUE(pcr.ok()) << pcr.error().Message();
  std::shared_ptr<rtc::PeerConnection> pc = *pcr;
  auto trackr = pc->AddVideoTrack("screen", "Corvane");
  ASSERT_TRUE(trackr.ok());
  std::shared_ptr<rtc::VideoTrack> track = *trackr;

  base::Queue<std::string> offers(4);
  e2e::Browser page;
  ASSERT_TRUE(
      page.Start(e2e::SourceDir() / "tests/host/chroma_e2e.js", {}, [&](const base::Json& j) {
        std::string type = base::GetString(j, "type").value_or("");
        if (type == "offer") {
          offers.TryPush(base::GetString(j, "sdp").value_or(""));
        } else if (type == "candidate") {
          if (const base::Json* c = base::GetField(j, "candidate"))
            if (auto cand = rtc::CandidateFromJSON(base::DumpJson(*c)); cand.ok())
              (void)pc->AddICECandidate(*cand);
        } else if (type == "error") {
          ADD_FAILURE() << "viewer: " << j.dump();
        }
      }));
  pc->OnICECandidate([&](const rtc::ICECandidateInit& c) {
    page.Send({{"type", "candidate"}, {"candidate", base::Json::parse(rtc::CandidateToJSON(c))}});
  });
  auto eval = [&](const std::string& js) -> base::Json {
    auto r = page.Eval(js, 60s);
    if (!r.ok()) {
      ADD_FAILURE() << js << "\n  -> " << r.error().Message();
      return base::Json::object();
    }
    return *r;
  };
  eval("start()");
  auto offer = offers.Pop(base::Context::Background(), base::After(20s));
  ASSERT_TRUE(offer.has_value()) << "no offer";
  auto answer = pc->Answer(*offer);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  ASSERT_EQ(track->ProfileLevelID(), rtc::kH264FullColourProfile) << *answer;
  page.Send({{"type", "answer"}, {"sdp", *answer}});

  // The capture loop: a change each frame while the bar moves, refinement steps while it
  // does not.
  std::atomic<int> phase{0};  // 0, 2: moving; 1: still
  std::atomic<bool> stop{false}, keyWanted{false}, refining{false};
  std::atomic<int> keyRequests{0};
  std::atomic<int> rate{kBitrate};
  std::atomic<int> coding{int(Chroma::k420)};
  auto [kctx, kcancel] = base::WithCancel(base::Context::Background());
  std::thread rtcp([&, kctx = kctx] {
    while (!track->ReadKeyframeRequest(kctx)) {
      keyRequests++;
      keyWanted = true;
    }
  });
  std::thread media([&] {
    media::StreamEncoder enc(kFPS, kBitrate);
    enc.SetFullColour(track->ProfileLevelID() == rtc::kH264FullColourProfile);
    Framer framer(track->PlayoutDelayID());
    auto out = [&](const uint8_t* d, size_t n, bool, int64_t ts) {
      for (auto& pkt :
           framer.Packets(std::span<const uint8_t>(d, n), std::chrono::microseconds(ts)))
        (void)track->WriteRTP(pkt);
    };
    media::YUV pic;
    int bar = 0, applied = kBitrate;
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t tick = 0; !stop; tick++) {
      std::this_thread::sleep_until(t0 + tick * std::chrono::microseconds(1000000 / kFPS));
      int64_t now = tick * 1000000 / kFPS;
      if (keyWanted.exchange(false)) enc.RequestKeyframe();
      if (rate != applied) enc.SetBitrate(applied = rate);
      if (phase != 1 || pic.width == 0) {
        bar = (bar + 6) % (kW / 2 - 16);
        Draw(bar, &pic);
        ASSERT_TRUE(enc.Encode(pic, now, out));
      } else if (int64_t due = enc.StillDueAt(); due >= 0 && now >= due) {
        if (!enc.Refine(pic, now, out)) enc.KeepAlive(pic, now, out);
      }
      coding = int(enc.Coding());
      refining = enc.RefineDueAt() >= 0;
    }
  });
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    stop = true;
    if (media.joinable()) media.join();
    pc->Close();
    kcancel();
    if (rtcp.joinable()) rtcp.join();
  }};
  auto waitFor = [](auto cond, base::Clock::duration limit) {
    auto end = base::Clock::now() + limit;
    while (!cond() && base::Clock::now() < end) std::this_thread::sleep_for(20ms);
    return cond();
  };

  // Moving at a low rate: 4:2:0, and the columns' colours are averaged.
  base::Json s = eval("until(s => s.decoded >= 20 && s.stripes >= 0, 60000)");
  EXPECT_NE(base::GetString(s, "fmtp").value_or("").find("profile-level-id=f4001f"),
            std::string::npos)
      << s.dump();
  EXPECT_EQ(coding.load(), int(Chroma::k420));
  EXPECT_LT(base::GetNumber(s, "stripes").value_or(999), 100) << s.dump();

  // Still, and the rate rises: refined in 4:4:4 (a new stream with its own SPS), and each
  // column shows its colour.
  phase = 1;
  rate = kHighBitrate;
  ASSERT_TRUE(waitFor([&] { return coding == int(Chroma::k444) && !refining; }, 30s))
      << "not refined in 4:4:4";
  s = eval("until(s => s.stripes > 150, 20000)");
  EXPECT_GT(base::GetNumber(s, "stripes").value_or(0), 150) << s.dump();
  // A refined still screen sends only a small frame now and then; the viewer, which goes on
  // receiving packets, never takes the stream for broken and asks for a key frame (which
  // would start the refinement over).
  const int requests = keyRequests;
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(keyRequests.load(), requests) << "key frame asked for on a still screen";
  EXPECT_FALSE(refining.load());

  // Moving again at the low rate: back to 4:2:0 after a while of motion, and the page goes
  // on showing the moving bar.
  rate = kBitrate;
  phase = 2;
  ASSERT_TRUE(waitFor([&] { return coding == int(Chroma::k420); }, 20s)) << "stayed in 4:4:4";
  s = eval("sample()");
  int64_t decoded = base::GetInt(s, "decoded").value_or(0);
  s = eval("until(s => s.stripes >= 0 && s.stripes < 100 && s.decoded >= " +
           std::to_string(decoded + 15) + ", 20000)");
  int64_t bar = base::GetInt(s, "bar").value_or(-1);
  s = eval("until(s => s.bar !== " + std::to_string(bar) + ", 20000)");
  EXPECT_NE(base::GetInt(s, "bar").value_or(bar), bar) << "the picture stopped after the switch";
}

}  // namespace
}  // namespace host

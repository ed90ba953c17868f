// End to end with real headless Chromium as the viewer, in a private network namespace that
// has only loopback. One browser per test drives several signaling sessions in turn through
// the scriptable viewer page (e2e_viewer.js): it offers video and the six channels,
// authenticates, and reports what arrived, while the host runs Serve.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/verifier.h"
#include "base/json.h"
#include "base/queue.h"
#include "e2e/fixture.h"
#include "e2e/host_rig.h"
#include "host/host.h"
#include "input/native.h"
#include "media/source.h"
// X headers last: their macros would break the ones above.
#include "xorg_server.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPassword = "correct horse battery";
using rig::Cut;
using rig::kPeerID;
using rig::Session;
using rig::Viewer;

struct NullBackend : input::Backend {
  void Button(int, bool, double, double, int) override {}
  bool Key(const std::string&, bool) override { return true; }
  void Move(double, double, uint8_t) override {}
  void Scroll(double, double) override {}
};

// Records the button presses and releases that reach it.
struct ClickBackend : NullBackend {
  void Button(int b, bool down, double x, double y, int) override {
    std::lock_guard lk(mu);
    clicks.push_back({b, down, x, y});
  }
  struct Click {
    int button;
    bool down;
    double x, y;
  };
  std::vector<Click> Clicks() {
    std::lock_guard lk(mu);
    return clicks;
  }
  std::mutex mu;
  std::vector<Click> clicks;
};

// The bitrates the host gave the encoders, in order.
class Bitrates {
 public:
  void Add(int b) {
    {
      std::lock_guard lk(mu_);
      all_.push_back(b);
    }
    cv_.notify_all();
  }
  // Waits until the last rate set is b.
  bool WaitLast(int b, base::Clock::duration timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return !all_.empty() && all_.back() == b; });
  }
  std::vector<int> All() {
    std::lock_guard lk(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> all_;
};

// A test-pattern source that records the bitrates it is given.
class RecordingSource : public media::Source,
                        public media::RateController,
                        public media::PerfReporter,
                        public media::FullColourController {
 public:
  RecordingSource(media::SourcePtr inner, std::shared_ptr<Bitrates> rec)
      : inner_(std::move(inner)), rec_(std::move(rec)) {}
  base::Error Close() override { return inner_->Close(); }
  base::Error Err() const override { return inner_->Err(); }
  std::shared_ptr<base::Queue<media::Frame>> Frames() override { return inner_->Frames(); }
  void RequestKeyframe() override { inner_->RequestKeyframe(); }
  void SetBitrate(int b) override {
    rec_->Add(b);
    if (auto rc = std::dynamic_pointer_cast<media::RateController>(inner_)) rc->SetBitrate(b);
  }
  media::Perf Perf() override {
    auto pr = std::dynamic_pointer_cast<media::PerfReporter>(inner_);
    return pr ? pr->Perf() : media::Perf{};
  }
  void SetFullColour(bool on) override {
    if (auto fc = std::dynamic_pointer_cast<media::FullColourController>(inner_))
      fc->SetFullColour(on);
  }

 private:
  media::SourcePtr inner_;
  std::shared_ptr<Bitrates> rec_;
};

class ServeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    rig::SetFailureHandler([](const std::string& what) { ADD_FAILURE() << what; });
    if (auto why = e2e::MissingBrowser(); !why.empty()) GTEST_SKIP() << why;
    std::string why;
    if (!e2e::EnterPrivateNetwork(&why)) GTEST_SKIP() << "no private network namespace: " << why;
    auto v = auth::OpenVerifier("", auth::VerifierOptions{1000, {}});
    ASSERT_TRUE(v.ok()) << v.error().Message();
    ASSERT_FALSE((*v)->SetPassword(kPassword));
    verifier_ = *v;
    home_ = fs::temp_directory_path() / ("corvane-e2e-" + std::to_string(getpid()));
    fs::create_directories(home_);
    ASSERT_TRUE(viewer_.Start(ViewerLauncher()));
  }
  void TearDown() override { fs::remove_all(home_); }
  // What the viewer's driver runs under (nothing: it shares the test's network).
  virtual std::vector<std::string> ViewerLauncher() { return {}; }

  // A host that offers everything: password access, control, actions, clipboard and files,
  // and two displays (640 and 320 pixels wide test patterns).
  Config FullConfig() {
    Config cfg;
    cfg.Verifier = verifier_;
    cfg.NewInput = []() -> base::Result<std::shared_ptr<input::Backend>> {
      return std::shared_ptr<input::Backend>(std::make_shared<NullBackend>());
    };
    cfg.Displays = []() -> base::Result<std::vector<media::Display>> {
      return std::vector<media::Display>{{1, "Main", 0, 0, 640, 360, true},
                                         {2, "Side", 640, 0, 320, 180, false}};
    };
    cfg.NewDisplaySource = [rec = bitrates_](uint32_t id,
                                             int bitrate) -> base::Result<media::SourcePtr> {
      media::Options o;
      o.MaxWidth = id == 2 ? 320 : 640;
      o.Bitrate = bitrate;
      auto src = media::OpenTestPattern(o);
      if (!src.ok()) return src.error();
      return media::SourcePtr(std::make_shared<RecordingSource>(*src, rec));
    };
    cfg.Actions = true;
    cfg.Clipboard = true;
    cfg.FilesUser = [home = home_]() -> base::Result<files::User> {
      files::User u;
      u.Run = [](const files::Op& op) { return op(); };
      u.Home = home.string();
      u.Downloads = (home / "Downloads").string();
      u.ClipDir = (home / "clip").string();
      return u;
    };
    cfg.LocalAddresses = {"127.0.0.1"};
    cfg.Lock = [this] {
      ++locks_;
      return base::Error();
    };
    cfg.WatchLocal = [](std::function<void()>) -> base::Result<std::function<void()>> {
      return std::function<void()>([] {});
    };
    cfg.OnAuthorized = [this](const std::string& peer, bool control) {
      EXPECT_EQ(peer, kPeerID);
      std::lock_guard lk(mu_);
      authorized_.push_back(control);
    };
    cfg.Logger = std::make_shared<base::Logger>(log_);
    return cfg;
  }
  std::vector<bool> Authorized() {
    std::lock_guard lk(mu_);
    return authorized_;
  }

  std::shared_ptr<auth::Verifier> verifier_;
  fs::path home_;
  Viewer viewer_;
  std::shared_ptr<e2e::LogWatch> log_ = std::make_shared<e2e::LogWatch>();
  std::shared_ptr<Bitrates> bitrates_ = std::make_shared<Bitrates>();
  std::atomic<int> locks_{0};
  std::mutex mu_;
  std::vector<bool> authorized_;
};

std::vector<std::string> Strings(const base::Json& a) {
  std::vector<std::string> out;
  for (auto& v : a) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

// A viewer with control: video, input, session actions, clipboard and files; quality
// settings reaching the encoder; a display switch inside one RTP stream; and a second offer
// in the same signaling session that resumes with the earlier grant.
TEST_F(ServeE2E, ControllingViewerSwitchesDisplayAndResumesOnANewOffer) {
  Session s(viewer_, "sess-e2e", FullConfig());
  viewer_.Eval("connect({session: 'sess-e2e', auth: 'password', password: '" + kPassword + "'})");
  auto st = viewer_.Until(
      "c.framesDecoded > 0 && c.frameWidth === 640 && c.input.some(m => m.t === 'ready') && "
      "c.session.some(m => m.t === 'displays') && c.clipboard.length > 0 && "
      "c.files.some(m => m.t === 'ready') && c.pong && c.closed.video");
  ASSERT_FALSE(st.is_null());
  // The stream opens with the source's own first key frame and no other, unless the viewer
  // asked for more.
  st = viewer_.Until("c.framesDecoded >= 10");
  ASSERT_FALSE(st.is_null());
  EXPECT_GE(st["keyFramesDecoded"].get<int>(), 1);
  EXPECT_LE(st["keyFramesDecoded"].get<int>(), 1 + st["keyFrameRequests"].get<int>())
      << st["keyFramesDecoded"] << " key frames, " << st["keyFrameRequests"] << " requests";
  EXPECT_EQ(Strings(st["sentAuth"]), std::vector<std::string>{"password"});
  EXPECT_EQ(Authorized(), std::vector<bool>{true});
  EXPECT_EQ(st["pong"].dump(), R"({"kind":"pong","t":5})");
  EXPECT_EQ(st["input"][0].dump(), R"({"t":"ready","os":"linux"})");
  EXPECT_EQ(st["clipboard"][0].dump(), R"({"t":"ready","files":true,"images":true})");
  EXPECT_EQ(
      st["session"][0].dump(),
      R"({"t":"ready","os":"linux","control":true,"caps":{"cad":false,"lock":true,"restart":false,"block":false,"curtain":false},"curtain_why":"settings"})");
  EXPECT_EQ(
      st["session"][1].dump(),
      R"({"t":"displays","list":[{"id":1,"name":"Main","x":0,"y":0,"w":640,"h":360,"primary":true},{"id":2,"name":"Side","x":640,"y":0,"w":320,"h":180}],"current":1})");

  // Actions, lock on end, a fixed quality and the home folder.
  viewer_.SendOn("session", R"({t: 'set', lockOnEnd: true, quality: 'best', adaptive: false})");
  viewer_.SendOn("session", R"({t: 'act', id: 7, a: 'restart'})");
  viewer_.SendOn("session", R"({t: 'act', id: 8, a: 'lock'})");
  viewer_.SendOn("files", R"({t: 'home', id: 1})");
  st = viewer_.Until(
      "c.session.filter(m => m.t === 'result').length >= 2 && c.files.some(m => m.t === 'home')");
  ASSERT_FALSE(st.is_null());
  std::vector<std::string> results;
  for (auto& m : st["session"])
    if (m["t"] == "result") results.push_back(m.dump());
  EXPECT_EQ(
      results,
      (std::vector<std::string>{
          R"({"t":"result","id":7,"a":"restart","msg":"not available on the remote computer"})",
          R"({"t":"result","id":8,"a":"lock","ok":true})"}));
  EXPECT_EQ(locks_.load(), 1);
  bool sawHome = false;
  for (auto& m : st["files"])
    if (m["t"] == "home") sawHome = m["home"] == home_.string();
  EXPECT_TRUE(sawHome) << st["files"].dump();

  // "best" without following the estimate pins the encoder at the cap; "speed" afterwards
  // keeps following off, and the viewer's performance report shows the new target.
  EXPECT_TRUE(bitrates_->WaitLast(10000000, 20s)) << testing::PrintToString(bitrates_->All());
  // Chromium decodes 4:4:4 and the rate affords it: the moving pattern is coded so, and the
  // performance report says so.
  st = viewer_.Until("c.session.some(m => m.t === 'perf' && m.chroma === '4:4:4')");
  ASSERT_FALSE(st.is_null());
  viewer_.SendOn("session", R"({t: 'set', quality: 'speed'})");
  EXPECT_TRUE(bitrates_->WaitLast(2500000, 20s)) << testing::PrintToString(bitrates_->All());
  st = viewer_.Until("c.session.some(m => m.t === 'perf' && m.target_kbps === 2500)");
  ASSERT_FALSE(st.is_null());

  // The side display: the picture changes size, the RTP stream stays the same.
  viewer_.SendOn("session", R"({t: 'display', id: 2})");
  st = viewer_.Until(
      "c.frameWidth === 320 && c.session.some(m => m.t === 'displays' && m.current === 2)");
  ASSERT_FALSE(st.is_null());
  EXPECT_TRUE(log_->Has({"viewer switched monitor", "display=2"}));
  // Decoding goes on after the switch.
  long frames = st["framesDecoded"].get<long>();
  // Key frames so far: the first source's own, one for each switch of its colour sampling
  // (4:4:4 from a rate that affords it, as the estimate and the quality settings go), and the
  // new source's first.
  const int keys = st["keyFramesDecoded"].get<int>(), asked = st["keyFrameRequests"].get<int>();
  st = viewer_.Until("c.framesDecoded > " + std::to_string(frames + 10));
  ASSERT_FALSE(st.is_null());
  // After that, none unasked.
  EXPECT_LE(st["keyFramesDecoded"].get<int>() - keys, st["keyFrameRequests"].get<int>() - asked)
      << st["keyFramesDecoded"] << " key frames, " << st["keyFrameRequests"] << " requests";
  EXPECT_EQ(st["frameWidth"], 320);
  EXPECT_EQ(st["frameHeight"], 180);
  EXPECT_EQ(st["widths"].dump(), "[640,320]");
  EXPECT_EQ(st["ssrcs"].size(), 1u) << st["ssrcs"].dump();
  EXPECT_EQ(st["inboundReports"], 1);
  EXPECT_FALSE(st["framesWentBack"].get<bool>());

  // A new offer in the same signaling session replaces the peer; the viewer resumes with the
  // token of its grant, and is let in at once with control.
  viewer_.Eval("connect({session: 'sess-e2e', auth: 'resume'})");
  st = viewer_.Until("c.framesDecoded > 0 && c.frameWidth > 0 && c.input.length > 0");
  ASSERT_FALSE(st.is_null());
  EXPECT_EQ(Strings(st["sentAuth"]), std::vector<std::string>{"resume"});
  ASSERT_EQ(st["auth"].size(), 2u) << st["auth"].dump();
  EXPECT_EQ(st["auth"][0]["t"], "hello");
  EXPECT_EQ(st["auth"][1]["t"], "ok");
  EXPECT_EQ(st["auth"][1]["control"], true);
  EXPECT_EQ(st["input"][0].dump(), R"({"t":"ready","os":"linux"})");
  EXPECT_TRUE(log_->Has({"viewer renegotiating, replacing peer connection"}));
  EXPECT_EQ(Authorized(), (std::vector<bool>{true, true}));

  EXPECT_EQ(s.HangUp().Message(), "signal: connection closed");
  // The lock action, then lock on end when the session ended.
  EXPECT_EQ(locks_.load(), 2);
}

// A browser that offers no H.264 (Firefox without its OpenH264 plug-in) gets VP8, and one
// that offers H.264 only in Constrained Baseline gets that: in each the host's source is
// opened in the codec the answer sends, the page decodes the picture, a click arrives, and
// the viewer's quality sets the encoder's rate.
TEST_F(ServeE2E, EveryBrowserGetsACodecItDecodes) {
  struct Case {
    const char* name;
    const char* codecs;   // the page's offer narrowed to these
    const char* decoded;  // the codec the page decodes
    media::Codec source;
    const char* answered;  // the answer's encoding
  } cases[] = {
      {"VP8 only", "[{mimeType: 'video/VP8'}]", "video/VP8", media::Codec::kVP8, "VP8/90000"},
      {"VP8, VP9 and AV1",
       "[{mimeType: 'video/VP8'}, {mimeType: 'video/VP9'}, {mimeType: 'video/AV1'}]", "video/VP8",
       media::Codec::kVP8, "VP8/90000"},
      {"Constrained Baseline only",
       "[{mimeType: 'video/H264', fmtp: ['profile-level-id=42e01f', 'packetization-mode=1']}]",
       "video/H264", media::Codec::kH264, "H264/90000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<ClickBackend>();
    auto opened = std::make_shared<std::vector<media::Codec>>();
    auto mu = std::make_shared<std::mutex>();
    auto cfg = FullConfig();
    cfg.NewInput = [backend]() -> base::Result<std::shared_ptr<input::Backend>> {
      return std::shared_ptr<input::Backend>(backend);
    };
    auto rates = std::make_shared<Bitrates>();
    cfg.NewVideoSource = [opened, mu,
                          rates](const media::Options& opts) -> base::Result<media::SourcePtr> {
      {
        std::lock_guard lk(*mu);
        opened->push_back(opts.Codec);
      }
      media::Options o = opts;
      o.MaxWidth = 640;
      auto src = media::OpenTestPattern(o);
      if (!src.ok()) return src.error();
      return media::SourcePtr(std::make_shared<RecordingSource>(*src, rates));
    };
    Session s(viewer_, "sess-codec", cfg);
    viewer_.Eval("connect({session: 'sess-codec', auth: 'password', password: '" + kPassword +
                 "', codecs: " + c.codecs + "})");
    auto st = viewer_.Until(
        "c.framesDecoded >= 10 && c.frameWidth === 640 && "
        "c.input.some(m => m.t === 'ready')");
    ASSERT_FALSE(st.is_null());
    EXPECT_EQ(st["videoCodec"], c.decoded) << st["videoFmtp"];
    if (c.source == media::Codec::kH264) {
      EXPECT_NE(st["videoFmtp"].get<std::string>().find("profile-level-id=42e01f"),
                std::string::npos)
          << st["videoFmtp"];
    }
    // The offer had nothing else, and the answer sends that one codec.
    for (auto& enc : st["offerVideo"]) {
      std::string e = enc.get<std::string>();
      EXPECT_TRUE(e.find("H264") == std::string::npos || c.source == media::Codec::kH264)
          << st["offerVideo"];
    }
    bool answered = false;
    for (auto& enc : st["answerVideo"]) answered = answered || enc == c.answered;
    EXPECT_TRUE(answered) << st["answerVideo"];
    {
      std::lock_guard lk(*mu);
      ASSERT_FALSE(opened->empty());
      for (auto codec : *opened) EXPECT_EQ(int(codec), int(c.source));
    }
    EXPECT_LE(st["keyFramesDecoded"].get<int>(), 1 + st["keyFrameRequests"].get<int>());

    viewer_.SendOn("input", "{t: 'md', b: 0, x: 0.25, y: 0.5}");
    viewer_.SendOn("input", "{t: 'mu', b: 0, x: 0.25, y: 0.5}");
    bool clicked = false;
    for (int i = 0; i < 300 && !clicked; i++) {
      auto got = backend->Clicks();
      clicked = got.size() >= 2 && got[0].down && !got[1].down && got[0].button == 0;
      if (!clicked) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(clicked) << backend->Clicks().size() << " button events";
    // The viewer's quality reaches this encoder as it does x264.
    viewer_.SendOn("session", R"({t: 'set', quality: 'speed', adaptive: false})");
    EXPECT_TRUE(rates->WaitLast(2500000, 20s)) << testing::PrintToString(rates->All());
    // The picture goes on after the click.
    long frames = st["framesDecoded"].get<long>();
    st = viewer_.Until("c.framesDecoded > " + std::to_string(frames + 5));
    ASSERT_FALSE(st.is_null());
    EXPECT_FALSE(st["framesWentBack"].get<bool>());
    s.HangUp();
  }
}

// Restricted viewers: a view-only grant from an approval, a relay-only connection through
// a local TURN server, and a viewer that never authenticates.
TEST_F(ServeE2E, ViewOnlyRelayOnlyAndUnauthenticatedViewers) {
  {
    SCOPED_TRACE("view-only approval");
    auto cfg = FullConfig();
    cfg.Approve = [](const base::Context&,
                     const std::string& peer) -> base::Result<auth::Decision> {
      EXPECT_EQ(peer, kPeerID);
      return auth::Decision{true, false};
    };
    Session s(viewer_, "sess-view", cfg);
    viewer_.Eval("connect({session: 'sess-view', auth: 'approve'})");
    auto st = viewer_.Until(
        "c.framesDecoded > 0 && c.frameWidth === 640 && c.closed.input && c.closed.clipboard && "
        "c.closed.files && c.session.length > 0");
    ASSERT_FALSE(st.is_null());
    EXPECT_EQ(Strings(st["sentAuth"]), std::vector<std::string>{"approve"});
    ASSERT_EQ(st["auth"].size(), 3u) << st["auth"].dump();
    EXPECT_EQ(st["auth"][1].dump(), R"({"t":"waiting"})");
    EXPECT_EQ(st["auth"][2]["t"], "ok");
    EXPECT_FALSE(st["auth"][2].value("control", false));
    EXPECT_EQ(
        st["session"][0].dump(),
        R"({"t":"ready","os":"linux","caps":{"cad":false,"lock":false,"restart":false,"block":false,"curtain":false}})");
    EXPECT_TRUE(st["input"].empty()) << st["input"].dump();
    EXPECT_TRUE(st["clipboard"].empty()) << st["clipboard"].dump();
    EXPECT_TRUE(st["files"].empty()) << st["files"].dump();
    EXPECT_FALSE(st["closed"].value("session", false));
    // The setting goes first: once the action's result is back, it has been handled too.
    viewer_.SendOn("session", R"({t: 'set', lockOnEnd: true})");
    viewer_.SendOn("session", R"({t: 'act', id: 9, a: 'lock'})");
    st = viewer_.Until("c.session.some(m => m.t === 'result')");
    ASSERT_FALSE(st.is_null());
    for (auto& m : st["session"]) {
      if (m["t"] == "result") {
        EXPECT_EQ(m.dump(), R"({"t":"result","id":9,"a":"lock","msg":"needs remote control"})");
      }
    }
    EXPECT_EQ(Authorized(), std::vector<bool>{false});
    EXPECT_EQ(s.HangUp().Message(), "signal: connection closed");
    EXPECT_EQ(locks_.load(), 0) << "a view-only viewer set lock on end";
  }
  {
    SCOPED_TRACE("relay only");
    if (!fs::exists("/usr/bin/turnserver")) {
      ADD_FAILURE() << "no /usr/bin/turnserver (coturn)";
    } else {
      e2e::TurnServer turn;
      ASSERT_TRUE(turn.Start()) << "turnserver did not start";
      auto cfg = FullConfig();
      cfg.ForceRelay = true;
      Session s(viewer_, "sess-relay", cfg,
                {{{turn.URL()}, e2e::TurnServer::kUser, e2e::TurnServer::kPassword}});
      // Chromium gathers no loopback host candidates, so it needs relay candidates too.
      viewer_.Eval("connect({session: 'sess-relay', auth: 'password', password: '" + kPassword +
                   "', iceServers: " + base::DumpJson(turn.BrowserICEServers()) + "})");
      auto st = viewer_.Until("c.framesDecoded > 0 && c.frameWidth === 640");
      ASSERT_FALSE(st.is_null());
      ASSERT_FALSE(st["remoteCandidates"].empty());
      for (auto& c : st["remoteCandidates"])
        EXPECT_NE(c.get<std::string>().find(" typ relay"), std::string::npos) << c;
      EXPECT_TRUE(log_->WaitFor({"media route", "local=\"relay 127.0.0.1\""}, 10s))
          << "no relay route in the log";
      EXPECT_EQ(s.HangUp().Message(), "signal: connection closed");
    }
  }
  {
    SCOPED_TRACE("never authenticates");
    auto cfg = FullConfig();
    cfg.AuthDeadline = 1500ms;
    Session s(viewer_, "sess-silent", cfg);
    viewer_.Eval("connect({session: 'sess-silent', auth: 'none'})");
    ASSERT_TRUE(s.Ended(30s)) << "the silent viewer was not cut off";
    EXPECT_EQ(s.Err().Message(), "host: viewer did not authenticate in time");
    // Nothing but the greeting reached the viewer, and perhaps the refusal the handshake
    // sends as the peer goes.
    auto st = viewer_.Eval("snapshot()");
    ASSERT_FALSE(st.is_null());
    EXPECT_EQ(st["framesDecoded"], 0);
    EXPECT_TRUE(st["session"].empty()) << st["session"].dump();
    for (auto& m : st["auth"]) {
      if (m["t"] != "hello") {
        EXPECT_EQ(m.dump(), R"({"t":"fail","code":"denied","reason":"timed out"})");
      }
    }
  }
}

// The computer's sound: a 440 Hz tone played into the default output of a private sound server
// reaches a viewer that offers to receive audio, in Opus, and nothing reaches it when sharing
// is off (the offer's audio is answered inactive). A video-only offer gets an answer without
// audio, and a host without a sound server streams the picture alone.
TEST_F(ServeE2E, SoundReachesAViewerWhoOffersAudioWhileSharingIsOn) {
  e2e::SoundServer sound;
  std::string why;
  ASSERT_TRUE(sound.Start(&why)) << why;
  // Set while only the viewer's reader thread runs, which reads no environment. The browser
  // started without it, so what it plays does not go back into the captured output.
  setenv("PULSE_SERVER", sound.Address().c_str(), 1);
  ASSERT_TRUE(sound.PlayTone(440));
  const std::string offer = "auth: 'password', password: '" + kPassword + "'";
  {
    SCOPED_TRACE("sharing on");
    auto cfg = FullConfig();
    cfg.Audio = true;
    Session s(viewer_, "sess-sound", cfg);
    viewer_.Eval("connect({session: 'sess-sound', audio: true, " + offer + "})");
    auto st = viewer_.Until(
        "c.framesDecoded > 0 && c.audioPackets > 50 && c.peakDb > -70 && "
        "Math.abs(c.peakHz - 440) < 15");
    ASSERT_FALSE(st.is_null());
    EXPECT_EQ(st["answerAudio"], "sendonly");
    // Congestion feedback covers the sound too.
    EXPECT_EQ(st["answerAudioTWCC"], true);
    EXPECT_EQ(st["audioCodec"], "audio/opus");
    EXPECT_TRUE(log_->Has({"sound sharing on"}));
    std::fprintf(stderr, "sound: peak %.1f Hz at %.1f dB, %d packets, %d bytes\n",
                 st["peakHz"].get<double>(), st["peakDb"].get<double>(),
                 st["audioPackets"].get<int>(), st["audioBytes"].get<int>());
    EXPECT_EQ(s.HangUp().Message(), "signal: connection closed");
  }
  {
    SCOPED_TRACE("sharing off");
    auto cfg = FullConfig();
    Session s(viewer_, "sess-quiet", cfg);
    viewer_.Eval("connect({session: 'sess-quiet', audio: true, " + offer + "})");
    auto st = viewer_.Until("c.framesDecoded > 30");
    ASSERT_FALSE(st.is_null());
    EXPECT_EQ(st["answerAudio"], "inactive");
    EXPECT_EQ(st["audioPackets"], 0);
    EXPECT_LE(st["peakDb"].get<double>(), -100) << "heard " << st["peakHz"] << " Hz";
    EXPECT_TRUE(log_->Has({"sound sharing is off"}));
    EXPECT_EQ(s.HangUp().Message(), "signal: connection closed");
  }
  {
    SCOPED_TRACE("video-only offer");
    auto cfg = FullConfig();
    cfg.Audio = true;
    Session s(viewer_, "sess-picture", cfg);
    viewer_.Eval("connect({session: 'sess-picture', " + offer + "})");
    auto st = viewer_.Until("c.framesDecoded > 10");
    ASSERT_FALSE(st.is_null());
    EXPECT_EQ(st["answerAudio"], "none");
    EXPECT_EQ(st["audioPackets"], 0);
    EXPECT_EQ(s.HangUp().Message(), "signal: connection closed");
  }
  {
    SCOPED_TRACE("no sound server");
    auto cfg = FullConfig();
    cfg.Audio = true;
    cfg.AudioSource = "pulsesrc server=unix:/nonexistent/corvane-sound device=@DEFAULT_MONITOR@";
    Session s(viewer_, "sess-mute-host", cfg);
    viewer_.Eval("connect({session: 'sess-mute-host', audio: true, " + offer + "})");
    auto st = viewer_.Until("c.framesDecoded > 30");
    ASSERT_FALSE(st.is_null());
    EXPECT_EQ(st["audioPackets"], 0);
    EXPECT_TRUE(log_->Has({"no sound for this viewer", "sound server"})) << log_->Text();
    EXPECT_EQ(s.HangUp().Message(), "signal: connection closed");
  }
  unsetenv("PULSE_SERVER");
}

// A viewer's path changes under a running session: the host notices within seconds that
// the viewer stopped answering (long before the ICE agent would), stops sending and keeps the
// session; the viewer comes back on a new connection over the same signaling session with
// the token of its grant (nothing asked again), and the picture and input return.
class PathE2E : public ServeE2E {
 protected:
  Config PathConfig() {
    auto cfg = FullConfig();
    cfg.OnReconnecting = [this](const std::string& peer, bool on) {
      EXPECT_EQ(peer, kPeerID);
      std::lock_guard lk(mu_);
      reconnecting_.push_back(on);
    };
    return cfg;
  }
  std::vector<bool> Reconnecting() {
    std::lock_guard lk(mu_);
    return reconnecting_;
  }
  // Connects with the password and waits for the picture and the host's beat.
  void Start(const std::string& session, const std::string& more = "") {
    viewer_.Eval("connect({session: '" + session + "', auth: 'password', password: '" + kPassword +
                 "'" + more + "})");
    auto st = viewer_.Until("c.framesDecoded > 5 && c.beats > 0 && c.input.length > 0");
    ASSERT_FALSE(st.is_null());
  }
  // What the viewer page does while its path is lost: a new connection every 2.5 s, resuming
  // with its grant, until one shows a picture (or `attempts` have been made).
  base::Json Reconnect(const std::string& session, int attempts, const std::string& more = "") {
    for (int i = 0; i < attempts; i++) {
      viewer_.Eval("connect({session: '" + session + "', auth: 'resume'" + more + "})");
      auto r = viewer_.Eval(
          "until(c => c.framesDecoded > 0 && c.input.length > 0, 2500).catch(() => null)");
      if (!r.is_null() && !r.empty()) return r;
    }
    return nullptr;
  }

  std::vector<bool> reconnecting_;
};

TEST_F(PathE2E, UDPDroppedMidSessionPictureReturnsOverTCP) {
  Session s(viewer_, "sess-udp", PathConfig());
  Start("sess-udp");
  auto st = viewer_.Eval("snapshot()");
  ASSERT_EQ(st["route"], "udp") << st.dump();

  Cut cut(Cut::Drop("udp"));
  ASSERT_TRUE(cut.Ok());
  // Well before libnice's own timeouts (about 50 s).
  ASSERT_TRUE(log_->WaitFor({"viewer path lost"}, 15s)) << log_->Text();
  EXPECT_EQ(Reconnecting(), std::vector<bool>{true});
  // The beat stops with the path: that is what the viewer goes by.
  ASSERT_FALSE(viewer_.Until("c.beatAge > 1000").is_null());

  st = Reconnect("sess-udp", 6);
  ASSERT_FALSE(st.is_null()) << "no picture after reconnecting";
  st = viewer_.Until("c.framesDecoded > 5 && c.route !== '' && c.beats > 0");
  ASSERT_FALSE(st.is_null());
  EXPECT_EQ(st["route"], "tcp");
  EXPECT_EQ(Strings(st["sentAuth"]), std::vector<std::string>{"resume"});
  EXPECT_EQ(st["input"][0].dump(), R"({"t":"ready","os":"linux"})");
  EXPECT_TRUE(log_->WaitFor({"viewer path back"}, 10s));
  EXPECT_EQ(Reconnecting(), (std::vector<bool>{true, false}));
  // Control still works on the new connection.
  viewer_.SendOn("session", R"({t: 'act', id: 9, a: 'lock'})");
  st = viewer_.Until("c.session.some(m => m.t === 'result' && m.id === 9)");
  ASSERT_FALSE(st.is_null());
  EXPECT_FALSE(s.Ended(0s)) << s.Err().Message();
  EXPECT_EQ(s.HangUp().Message(), "signal: connection closed");
}

TEST_F(PathE2E, EverythingCutResumesAfterTenSecondsAndEndsPastTheLimit) {
  {
    SCOPED_TRACE("cut for 10 s");
    Session s(viewer_, "sess-cut", PathConfig());
    Start("sess-cut");
    {
      Cut cut(Cut::Drop("udp, tcp"));
      ASSERT_TRUE(cut.Ok());
      ASSERT_TRUE(log_->WaitFor({"viewer path lost"}, 15s)) << log_->Text();
      // The viewer keeps trying meanwhile; none of it gets through.
      EXPECT_TRUE(Reconnect("sess-cut", 3).is_null());
      std::this_thread::sleep_for(2s);
    }
    auto st = Reconnect("sess-cut", 6);
    ASSERT_FALSE(st.is_null()) << "no picture after the cut";
    EXPECT_EQ(Strings(st["sentAuth"]), std::vector<std::string>{"resume"});
    EXPECT_TRUE(log_->WaitFor({"viewer path back"}, 10s));
    EXPECT_EQ(Reconnecting(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(s.Ended(0s)) << s.Err().Message();
    EXPECT_EQ(s.HangUp().Message(), "signal: connection closed");
  }
  {
    SCOPED_TRACE("cut past the limit");
    auto cfg = PathConfig();
    cfg.ViewerSilence = 12s;
    Session s(viewer_, "sess-gone", cfg);
    Start("sess-gone");
    Cut cut(Cut::Drop("udp, tcp"));
    ASSERT_TRUE(cut.Ok());
    // The viewer tries and tries; the session ends at the limit all the same, whichever
    // connection is current by then.
    EXPECT_TRUE(Reconnect("sess-gone", 4).is_null());
    ASSERT_TRUE(s.Ended(40s)) << "the session outlived the limit";
    EXPECT_EQ(s.Err().Message(), "host: the viewer stopped answering");
  }
}

// The computer's sound on a lost path: nothing more goes out while the viewer does not
// answer (the capture goes on, so nothing stale is queued), and once the path is back the
// same connection carries what plays now.
TEST_F(PathE2E, SoundStopsWhileThePathIsLostAndResumesWithIt) {
  e2e::SoundServer sound;
  std::string why;
  ASSERT_TRUE(sound.Start(&why)) << why;
  setenv("PULSE_SERVER", sound.Address().c_str(), 1);
  ASSERT_TRUE(sound.PlayTone(440));
  auto cfg = PathConfig();
  cfg.Audio = true;
  Session s(viewer_, "sess-sound-path", cfg);
  Start("sess-sound-path", ", audio: true");
  auto st = viewer_.Until("c.audioPackets > 50 && c.peakDb > -70 && Math.abs(c.peakHz - 440) < 15");
  ASSERT_FALSE(st.is_null());
  int pt = -1;
  for (auto& m : s.Sig().Sent())
    if (m.value("kind", "") == "answer") pt = rig::OpusPayloadType(m.value("sdp", ""));
  ASSERT_GT(pt, 0) << "no Opus in the answer";
  rig::RTPCount sent(pt);
  ASSERT_TRUE(sent.Ok());
  // The tone keeps Opus out of its silent frames: 50 packets a second.
  for (int i = 0; i < 50 && sent.Packets() < 25; i++) std::this_thread::sleep_for(100ms);
  ASSERT_GE(sent.Packets(), 25) << "the counter sees no sound going out";

  const long heard = st["audioPackets"].get<long>();
  {
    Cut cut(Cut::Drop("udp, tcp"));
    ASSERT_TRUE(cut.Ok());
    ASSERT_TRUE(log_->WaitFor({"viewer path lost"}, 15s)) << log_->Text();
    const long atLoss = sent.Packets();
    std::this_thread::sleep_for(3s);
    // A packet or two may have been on its way; 3 s of sound would be 150.
    EXPECT_LE(sent.Packets() - atLoss, 5) << "sound went on into the lost path";
  }
  // The same connection comes back: the viewer's reports resume, and with them the sound.
  ASSERT_TRUE(log_->WaitFor({"viewer path back"}, 20s)) << log_->Text();
  st = viewer_.Until("c.audioPackets > " + std::to_string(heard + 50) +
                     " && c.peakDb > -70 && Math.abs(c.peakHz - 440) < 15");
  ASSERT_FALSE(st.is_null()) << "no sound after the path came back";
  EXPECT_EQ(Strings(st["sentAuth"]), std::vector<std::string>{"password"});
  EXPECT_EQ(Reconnecting(), (std::vector<bool>{true, false}));
  EXPECT_EQ(s.HangUp().Message(), "signal: connection closed");
  unsetenv("PULSE_SERVER");
}

// Direct paths blocked, a TURN server still in reach: the viewer's new connection gathers
// relay candidates on both sides and the session goes on through the relay.
TEST_F(PathE2E, DirectPathsBlockedSessionMovesToTheRelay) {
  if (!fs::exists("/usr/bin/turnserver")) FAIL() << "no /usr/bin/turnserver (coturn)";
  // Sockets bound to port 0 get ports below the relay's range, so the rules can tell the two
  // apart (the namespace is the test's own).
  {
    FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
    ASSERT_TRUE(f);
    std::fputs("40000 49999\n", f);
    ASSERT_EQ(std::fclose(f), 0);
  }
  e2e::TurnServer turn;
  ASSERT_TRUE(turn.Start()) << "turnserver did not start";
  const std::string ice = ", iceServers: " + base::DumpJson(turn.BrowserICEServers());
  Session s(viewer_, "sess-relay", PathConfig(),
            {{{turn.URL()}, e2e::TurnServer::kUser, e2e::TurnServer::kPassword}});
  Start("sess-relay", ice);
  ASSERT_TRUE(log_->WaitFor({"media route", "local=\"host"}, 10s));
  ASSERT_FALSE(log_->Has({"media route", "relay"})) << "the session started on the relay";

  const std::string p = std::to_string(turn.Port());
  Cut cut("udp dport " + p + " accept\n udp sport " + p +
          " accept\n"
          "udp dport 50000-50200 accept\n udp sport 50000-50200 accept\n" +
          Cut::Drop("udp, tcp"));
  ASSERT_TRUE(cut.Ok());
  ASSERT_TRUE(log_->WaitFor({"viewer path lost"}, 15s)) << log_->Text();
  auto st = Reconnect("sess-relay", 6, ice);
  ASSERT_FALSE(st.is_null()) << "no picture through the relay";
  EXPECT_EQ(Strings(st["sentAuth"]), std::vector<std::string>{"resume"});
  st = viewer_.Until("c.framesDecoded > 5 && c.routeTypes !== ''");
  ASSERT_FALSE(st.is_null());
  EXPECT_NE(st["routeTypes"].get<std::string>().find("relay"), std::string::npos)
      << st["routeTypes"];
  EXPECT_TRUE(log_->WaitFor({"viewer path back"}, 10s));
  EXPECT_EQ(Reconnecting(), (std::vector<bool>{true, false}));
  EXPECT_EQ(s.HangUp().Message(), "signal: connection closed");
}

// The viewer's address changes under a running session: first a new address on the same
// link (a DHCP lease renewed to another address, a VPN taking over), then another link
// altogether (a laptop moving from Wi-Fi to a cable). Each time its old path is dead; its
// next connection gathers anew on both sides, and the same session goes on with the grant it
// had: nothing asked again, picture and input back.
class MovingViewerE2E : public PathE2E {
 protected:
  std::vector<std::string> ViewerLauncher() override { return {"/usr/bin/unshare", "--net", "--"}; }
};

TEST_F(MovingViewerE2E, AddressChangesPictureReturnsOnTheSameSessionAndGrant) {
  rig::ViewerNet net(viewer_.Pid());
  ASSERT_TRUE(net.Ready()) << "the viewer has no network of its own";
  ASSERT_TRUE(net.Link(1, "10.99.1.2"));
  auto cfg = PathConfig();
  cfg.LocalAddresses = {};  // every interface, as a host has them at each connection
  Session s(viewer_, "sess-move", cfg);
  Start("sess-move");
  ASSERT_TRUE(log_->WaitFor({"media route", "10.99.1.2\""}, 10s)) << log_->Text();

  struct Move {
    const char* what;
    std::function<bool()> apply;
    const char* route;  // the viewer's address the host's log names afterwards
  };
  const Move moves[] = {
      {"new address on the same link", [&] { return net.Readdress(1, "10.99.1.2", "10.99.1.3"); },
       "10.99.1.3\""},
      {"another link", [&] { return net.Link(2, "10.99.2.2") && net.Unlink(1); }, "10.99.2.2\""},
  };
  size_t backs = 0;
  for (const auto& m : moves) {
    SCOPED_TRACE(m.what);
    const auto changed = base::Clock::now();
    ASSERT_TRUE(m.apply());
    // What the viewer page goes by: the host's beat falls silent.
    ASSERT_FALSE(viewer_.Until("c.beatAge > 700").is_null());
    auto st = Reconnect("sess-move", 6);
    ASSERT_FALSE(st.is_null()) << "no picture after the move";
    const auto gap = base::Clock::now() - changed;
    std::fprintf(stderr, "path move (%s): picture back %lld ms after the change\n", m.what,
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(gap).count());
    EXPECT_EQ(Strings(st["sentAuth"]), std::vector<std::string>{"resume"});
    EXPECT_EQ(st["input"][0].dump(), R"({"t":"ready","os":"linux"})");
    EXPECT_EQ(st["session"][0].value("control", false), true) << st["session"].dump();
    ASSERT_TRUE(log_->WaitFor({"media route", m.route}, 10s)) << log_->Text();
    // Control still works on the new path.
    const int id = 20 + int(backs);
    viewer_.SendOn("session", "{t: 'act', id: " + std::to_string(id) + ", a: 'lock'}");
    st = viewer_.Until("c.session.some(m => m.t === 'result' && m.id === " + std::to_string(id) +
                       ")");
    ASSERT_FALSE(st.is_null());
    backs++;
    // The host counted it as one reconnect and one return.
    for (int i = 0; i < 100 && Reconnecting().size() < 2 * backs; i++)
      std::this_thread::sleep_for(100ms);
    std::vector<bool> want;
    for (size_t i = 0; i < backs; i++) want.insert(want.end(), {true, false});
    EXPECT_EQ(Reconnecting(), want);
  }
  // One grant for the whole session: the password once, never a request to the user.
  const auto authorized = Authorized();
  ASSERT_FALSE(authorized.empty());
  EXPECT_EQ(std::count(authorized.begin(), authorized.end(), false), 0);
  EXPECT_EQ(locks_.load(), 2);
  EXPECT_FALSE(s.Ended(0s)) << s.Err().Message();
  EXPECT_EQ(s.HangUp().Message(), "signal: connection closed");
}

// The curtain asked for by a controlling viewer, on an X server with display power control
// whose power level the test reads: the monitors go dark, the local user's steady use takes
// them back (and the viewer hears of it), and the session's end brings them back whether the
// viewer left or the host's side ended it, as does the viewer's path being lost.
TEST_F(ServeE2E, CurtainKeepsTheMonitorsDarkUntilTheSessionEnds) {
  actions::testing::XorgServer x;
  ASSERT_TRUE(x) << "Xorg with the dummy driver did not start:\n" << x.log();
  const char* before = std::getenv("DISPLAY");
  const std::string oldDisplay = before ? before : "";
  setenv("DISPLAY", x.name().c_str(), 1);
  auto cfg = FullConfig();
  cfg.NewCurtain =
      [this](std::function<void()> localWon) -> base::Result<std::shared_ptr<actions::Curtain>> {
    actions::CurtainOptions o;
    o.Guard = CURTAIN_GUARD;
    o.WatchLocal = [](std::function<void()> fn) { return input::WatchLocal(std::move(fn)); };
    o.LocalWins = 1500ms;
    o.LocalPause = 700ms;
    o.Logger = std::make_shared<base::Logger>(log_);
    auto c = actions::Curtain::Draw(std::move(o), std::move(localWon));
    if (!c.ok()) return c.error();
    return std::shared_ptr<actions::Curtain>(std::move(*c));
  };
  auto on = [&](int id) {
    viewer_.SendOn("session", "{t: 'act', id: " + std::to_string(id) + ", a: 'curtain', on: true}");
    auto st = viewer_.Until(
        "c.session.some(m => m.t === 'result' && m.id === " + std::to_string(id) + ")");
    ASSERT_FALSE(st.is_null());
    for (auto& m : st["session"]) {
      if (m["t"] == "result" && m["id"] == id) {
        EXPECT_EQ(m.dump(), R"({"t":"result","id":)" + std::to_string(id) +
                                R"(,"a":"curtain","on":true,"ok":true})");
      }
    }
    EXPECT_EQ(x.Level(), DPMSModeOff);
  };
  {
    SCOPED_TRACE("the local user wins, then the viewer leaves");
    Session s(viewer_, "sess-curtain-1", cfg);
    viewer_.Eval("connect({session: 'sess-curtain-1', auth: 'password', password: '" + kPassword +
                 "'})");
    auto st = viewer_.Until("c.session.some(m => m.t === 'ready')");
    ASSERT_FALSE(st.is_null());
    EXPECT_EQ(st["session"][0]["caps"]["curtain"], true);
    EXPECT_FALSE(st["session"][0].contains("curtain_why"));
    ASSERT_EQ(x.Level(), DPMSModeOn);
    on(1);
    // A new offer replaces the connection: the curtain stays, and the new session channel
    // says so.
    viewer_.Eval("connect({session: 'sess-curtain-1', auth: 'resume'})");
    st = viewer_.Until("c.session.some(m => m.t === 'ready')");
    ASSERT_FALSE(st.is_null());
    EXPECT_EQ(st["session"][0]["on"], true);
    EXPECT_EQ(x.Level(), DPMSModeOff);
    // Steady local use until the host says the local user took the screen back (on the new
    // connection's channel).
    bool told = false;
    for (int i = 0; i < 300 && !told; i++) {
      ASSERT_TRUE(x.MoveMouse(i % 2 ? 3 : -3, 1));
      std::this_thread::sleep_for(100ms);
      told = viewer_.Eval("snapshot().session.some(m => m.t === 'curtain')") == true;
    }
    ASSERT_TRUE(told) << "the viewer did not hear that the curtain was lifted";
    EXPECT_EQ(x.Level(), DPMSModeOn);
    st = viewer_.Until("c.session.some(m => m.t === 'curtain')");
    for (auto& m : st["session"]) {
      if (m["t"] == "curtain") {
        EXPECT_EQ(m.dump(), R"({"t":"curtain","on":false,"msg":"local"})");
      }
    }
    on(2);
    viewer_.SendOn("session", "{t: 'bye'}");
    EXPECT_TRUE(s.Ended(30s));
    EXPECT_EQ(x.Level(), DPMSModeOn) << "the monitors stayed dark after the viewer left";
  }
  {
    SCOPED_TRACE("the host's side ends the session");
    Session s(viewer_, "sess-curtain-2", cfg);
    viewer_.Eval("connect({session: 'sess-curtain-2', auth: 'password', password: '" + kPassword +
                 "'})");
    ASSERT_FALSE(viewer_.Until("c.session.some(m => m.t === 'ready')").is_null());
    on(3);
    s.HangUp();
    EXPECT_EQ(x.Level(), DPMSModeOn) << "the monitors stayed dark after the session ended";
  }
  {
    SCOPED_TRACE("the viewer's path is lost");
    Session s(viewer_, "sess-curtain-lost", cfg);
    viewer_.Eval("connect({session: 'sess-curtain-lost', auth: 'password', password: '" +
                 kPassword + "'})");
    ASSERT_FALSE(
        viewer_.Until("c.framesDecoded > 0 && c.session.some(m => m.t === 'ready')").is_null());
    on(5);
    Cut cut(Cut::Drop("udp, tcp"));
    ASSERT_TRUE(cut.Ok());
    EXPECT_TRUE(actions::testing::Eventually([&] { return x.Level() == DPMSModeOn; }, 30s))
        << "the monitors stayed dark with nobody looking on";
    EXPECT_TRUE(log_->Has({"curtain lifted: the viewer's path was lost"}));
    cut.Lift();
    s.HangUp();
  }
  {
    SCOPED_TRACE("not allowed without control");
    auto viewOnly = cfg;
    viewOnly.NewInput = nullptr;
    Session s(viewer_, "sess-curtain-3", viewOnly);
    viewer_.Eval("connect({session: 'sess-curtain-3', auth: 'password', password: '" + kPassword +
                 "'})");
    ASSERT_FALSE(viewer_.Until("c.session.some(m => m.t === 'ready')").is_null());
    viewer_.SendOn("session", "{t: 'act', id: 4, a: 'curtain', on: true}");
    auto st = viewer_.Until("c.session.some(m => m.t === 'result')");
    ASSERT_FALSE(st.is_null());
    for (auto& m : st["session"]) {
      if (m["t"] == "result") {
        EXPECT_EQ(m.dump(), R"({"t":"result","id":4,"a":"curtain","msg":"needs remote control"})");
      }
    }
    EXPECT_EQ(x.Level(), DPMSModeOn);
  }
  setenv("DISPLAY", oldDisplay.c_str(), 1);
}

}  // namespace
}  // namespace host

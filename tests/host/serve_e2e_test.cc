// End to end with real headless Chromium as the viewer, in a private network namespace that
// has only loopback. One browser per test drives several signaling sessions in turn through
// the scriptable viewer page (e2e_viewer.js): it offers video and the six channels,
// authenticates, and reports what arrived, while the host runs Serve.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "auth/verifier.h"
#include "base/json.h"
#include "base/queue.h"
#include "e2e/fixture.h"
#include "host/host.h"
#include "media/source.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPassword = "correct horse battery";
const std::string kPeerID = "123456789";

// The viewer page in one Chromium for the whole test; its signals go to the signaling
// session of the Serve that currently runs.
class Viewer {
 public:
  class Signaling;

  bool Start() {
    return browser_.Start(e2e::SourceDir() / "tests/host/e2e_viewer.js", {},
                          [this](const base::Json& j) { OnLine(j); });
  }

  // Evaluates js in the page; a failure (a thrown error, a timed-out wait) fails the test
  // and yields null.
  base::Json Eval(const std::string& js) {
    auto r = browser_.Eval(js, 90s);
    if (!r.ok()) {
      ADD_FAILURE() << js << "\n  -> " << r.error().Message();
      return nullptr;
    }
    return r->is_null() ? base::Json::object() : *r;
  }
  // Waits until the current connection's state satisfies a JavaScript condition over `c`.
  base::Json Until(const std::string& cond) { return Eval("until(c => " + cond + ")"); }
  void SendOn(const std::string& label, const std::string& json) {
    Eval("send('" + label + "', " + json + ")");
  }

  void Attach(std::shared_ptr<Signaling> s) {
    std::lock_guard lk(mu_);
    cur_ = std::move(s);
  }
  void Send(const base::Json& j) { browser_.Send(j); }

 private:
  void OnLine(const base::Json& j);

  e2e::Browser browser_;
  std::mutex mu_;
  std::shared_ptr<Signaling> cur_;
};

// A signaling session whose other end is the viewer page.
class Viewer::Signaling : public host::Signaling {
 public:
  Signaling(Viewer& v, std::string id, std::vector<rtc::ICEServer> ice)
      : v_(v), id_(std::move(id)), ice_(std::move(ice)) {}
  std::string ID() const override { return id_; }
  std::string PeerID() const override { return kPeerID; }
  std::vector<rtc::ICEServer> ICEServers() const override { return ice_; }
  base::Error Send(std::string_view json) override {
    auto payload = base::Json::parse(json, nullptr, false);
    if (payload.is_discarded()) return base::Error::New("signal: bad payload");
    {
      std::lock_guard lk(mu_);
      sent_.push_back(payload);
    }
    v_.Send({{"type", "signal"}, {"payload", payload}});
    return {};
  }
  base::Queue<std::string>& Signals() override { return signals_; }
  const base::Waitable& Done() const override { return done_; }
  base::Error Err() const override { return base::Error::New("signal: connection closed"); }
  void Close() override { done_.Set(); }
  void HangUp() { done_.Set(); }
  std::vector<base::Json> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  Viewer& v_;
  std::string id_;
  std::vector<rtc::ICEServer> ice_;
  base::Queue<std::string> signals_{1024};
  base::Event done_;
  std::mutex mu_;
  std::vector<base::Json> sent_;
};

void Viewer::OnLine(const base::Json& j) {
  auto type = j.value("type", "");
  if (type == "signal") {
    std::lock_guard lk(mu_);
    if (cur_) cur_->Signals().TryPush(j["payload"].dump());
  } else if (type == "error") {
    std::fprintf(stderr, "viewer: %s\n", j.dump().c_str());
  }
}

// One Serve on a thread of its own, over a signaling session with the viewer page.
class Session {
 public:
  Session(Viewer& v, std::string id, Config cfg, std::vector<rtc::ICEServer> ice = {})
      : sig_(std::make_shared<Viewer::Signaling>(v, std::move(id), std::move(ice))) {
    v.Attach(sig_);
    thread_ = std::thread([this, cfg = std::move(cfg)] {
      err_ = Serve(base::Context::Background(), sig_, cfg);
      done_.Set();
    });
  }
  ~Session() { HangUp(); }

  // Waits for Serve to return by itself.
  bool Ended(base::Clock::duration timeout) { return done_.Wait(base::After(timeout)); }
  // Ends the signaling session and returns why Serve ended.
  base::Error HangUp() {
    sig_->HangUp();
    if (!done_.Wait(base::After(30s))) ADD_FAILURE() << "Serve did not return";
    if (thread_.joinable()) thread_.join();
    return err_;
  }
  base::Error Err() { return err_; }  // after Ended or HangUp
  Viewer::Signaling& Sig() { return *sig_; }

 private:
  std::shared_ptr<Viewer::Signaling> sig_;
  base::Error err_;
  base::Event done_;
  std::thread thread_;
};

struct NullBackend : input::Backend {
  void Button(int, bool, double, double, int) override {}
  bool Key(const std::string&, bool) override { return true; }
  void Move(double, double, uint8_t) override {}
  void Scroll(double, double) override {}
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
    if (auto why = e2e::MissingBrowser(); !why.empty()) GTEST_SKIP() << why;
    std::string why;
    if (!e2e::EnterPrivateNetwork(&why)) GTEST_SKIP() << "no private network namespace: " << why;
    auto v = auth::OpenVerifier("", auth::VerifierOptions{1000, {}});
    ASSERT_TRUE(v.ok()) << v.error().Message();
    ASSERT_FALSE((*v)->SetPassword(kPassword));
    verifier_ = *v;
    home_ = fs::temp_directory_path() / ("corvane-e2e-" + std::to_string(getpid()));
    fs::create_directories(home_);
    ASSERT_TRUE(viewer_.Start());
  }
  void TearDown() override { fs::remove_all(home_); }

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
      R"({"t":"ready","os":"linux","control":true,"caps":{"cad":false,"lock":true,"restart":false,"block":false}})");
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
        R"({"t":"ready","os":"linux","caps":{"cad":false,"lock":false,"restart":false,"block":false}})");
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

// Packet filtering in the test's own network namespace (nftables): the rules of one output
// chain (what leaves any socket here, so both ways between local ends) until lifted or
// destroyed.
class Cut {
 public:
  // Drops these transports: "udp" or "udp, tcp".
  static std::string Drop(const std::string& protos) {
    return "meta l4proto { " + protos + " } drop\n";
  }

  explicit Cut(const std::string& rules) {
    ok_ = Nft("table inet corvane_cut {\n  chain out {\n    type filter hook output priority 0;\n" +
              rules + "  }\n}\n");
    up_ = ok_;
  }
  ~Cut() { Lift(); }
  bool Ok() const { return ok_; }
  void Lift() {
    if (up_) Nft("delete table inet corvane_cut\n");
    up_ = false;
  }

 private:
  // Runs an nft script.
  static bool Nft(const std::string& script) {
    FILE* f = popen("nft -f -", "w");
    if (!f) {
      ADD_FAILURE() << "nft did not start";
      return false;
    }
    std::fwrite(script.data(), 1, script.size(), f);
    int rc = pclose(f);
    if (rc != 0) ADD_FAILURE() << "nft failed (" << rc << "):\n" << script;
    return rc == 0;
  }
  bool ok_ = false, up_ = false;
};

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

}  // namespace
}  // namespace host

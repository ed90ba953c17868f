// Serve driven through its seams: a scripted signaling session and a fake peer connection,
// for the signal loop, candidate queueing, peer replacement and the authentication deadline.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "auth/handshake.h"
#include "base/json.h"
#include "fake_track.h"
#include "host/host.h"
#include "input/backend.h"
#include "media/source.h"

namespace host {
namespace {

using namespace std::chrono_literals;

class FakeSignaling : public Signaling {
 public:
  std::string ID() const override { return "s1"; }
  std::string PeerID() const override { return "987654321"; }
  std::vector<rtc::ICEServer> ICEServers() const override { return {}; }
  base::Error Send(std::string_view json) override {
    sent.TryPush(std::string(json));
    return {};
  }
  base::Queue<std::string>& Signals() override { return signals; }
  const base::Waitable& Done() const override { return done; }
  base::Error Err() const override { return base::Error::New("signal: connection closed"); }
  bool Lost() const override { return lost; }
  void Close() override {
    closed = true;
    done.Set();
  }
  base::Queue<std::string> signals{64};
  base::Queue<std::string> sent{64};
  base::Event done;
  std::atomic<bool> closed{false};
  std::atomic<bool> lost{false};
};

using FakeTrack = testing::FakeTrack;

struct FakePC : rtc::PeerConnection {
  mutable std::mutex mu;
  std::optional<base::Clock::time_point> lastReport;
  std::vector<std::string> candidates;
  std::string offer;
  bool closed = false;
  std::function<void(rtc::PeerConnectionState)> onState;
  std::function<void(std::shared_ptr<rtc::DataChannel>)> onDC;
  // Runs in Close, as the events a real connection's dispatch thread still delivers then.
  std::function<void()> onClose;
  std::shared_ptr<FakeTrack> track;

  void OnICECandidate(std::function<void(const rtc::ICECandidateInit&)>) override {}
  void OnConnectionStateChange(std::function<void(rtc::PeerConnectionState)> fn) override {
    onState = std::move(fn);
  }
  void OnDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)> fn) override {
    onDC = std::move(fn);
  }
  base::Result<std::shared_ptr<rtc::VideoTrack>> AddVideoTrack(std::string, std::string) override {
    std::lock_guard lk(mu);
    track = std::make_shared<FakeTrack>();
    return std::shared_ptr<rtc::VideoTrack>(track);
  }
  std::shared_ptr<FakeTrack> Track() {
    std::lock_guard lk(mu);
    return track;
  }
  base::Result<std::string> Answer(std::string_view sdp) override {
    std::lock_guard lk(mu);
    offer = sdp;
    if (sdp == "bad") return base::Error::New("rtc: bad offer");
    return std::string("answer-for-") + std::string(sdp);
  }
  base::Error AddICECandidate(const rtc::ICECandidateInit& c) override {
    std::lock_guard lk(mu);
    candidates.push_back(c.candidate);
    return {};
  }
  std::optional<std::string> LocalDescription() const override { return Fingerprinted('A'); }
  std::optional<std::string> RemoteDescription() const override { return Fingerprinted('B'); }
  static std::string Fingerprinted(char c) {
    std::string fp;
    for (int i = 0; i < 32; ++i) fp += std::string(i ? ":" : "") + c + c;
    return "v=0\r\na=fingerprint:sha-256 " + fp + "\r\n";
  }
  rtc::PeerConnectionState ConnectionState() const override {
    return rtc::PeerConnectionState::kNew;
  }
  base::Result<rtc::Route> SelectedRoute() override { return base::Error::New("none"); }
  std::shared_ptr<rtc::BandwidthEstimator> Estimator() const override { return nullptr; }
  std::optional<base::Clock::time_point> LastRemoteReport() const override {
    std::lock_guard lk(mu);
    return lastReport;
  }
  void Report() {
    std::lock_guard lk(mu);
    lastReport = base::Clock::now();
  }
  void Close() override {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      closed = true;
      fn = std::exchange(onClose, nullptr);
    }
    if (fn) fn();
  }
};

struct Fixture {
  std::shared_ptr<FakeSignaling> sig = std::make_shared<FakeSignaling>();
  std::mutex mu;
  std::vector<std::shared_ptr<FakePC>> pcs;
  Config cfg;
  std::atomic<int> locks{0};
  Fixture() {
    cfg.NewPeerConnection =
        [this](const rtc::Configuration&) -> base::Result<std::shared_ptr<rtc::PeerConnection>> {
      auto pc = std::make_shared<FakePC>();
      std::lock_guard lk(mu);
      pcs.push_back(pc);
      return std::shared_ptr<rtc::PeerConnection>(pc);
    };
    cfg.Lock = [this] {
      ++locks;
      return base::Error();
    };
  }
  std::string Next() {
    auto s = sig->sent.Pop(base::Context::Background(), base::After(10s));
    return s.value_or("<none>");
  }
  static std::string Cand(const std::string& c) {
    return R"({"kind":"candidate","candidate":{"candidate":")" + c + R"(","sdpMid":"0"}})";
  }
};

TEST(Serve, SignalLoopQueuesCandidatesReplacesPeersAndAnswersPings) {
  Fixture f;
  base::Error served;
  std::thread th([&] { served = Serve(base::Context::Background(), f.sig, f.cfg); });
  f.sig->signals.TryPush(R"({"kind":"ping","t":5})");
  EXPECT_EQ(f.Next(), R"({"kind":"pong","t":5})");
  f.sig->signals.TryPush("not json");
  f.sig->signals.TryPush(Fixture::Cand("candidate:1 1 udp 1 127.0.0.1 1000 typ host"));
  f.sig->signals.TryPush(R"({"kind":"candidate","candidate":17})");  // ignored
  f.sig->signals.TryPush(Fixture::Cand("candidate:2 1 udp 1 127.0.0.1 1001 typ host"));
  f.sig->signals.TryPush(R"({"kind":"offer","sdp":"o1"})");
  EXPECT_EQ(f.Next(), R"({"kind":"answer","sdp":"answer-for-o1"})");
  f.sig->signals.TryPush(R"({"kind":"offer","sdp":"o2"})");
  EXPECT_EQ(f.Next(), R"({"kind":"answer","sdp":"answer-for-o2"})");
  f.sig->signals.TryPush(Fixture::Cand("candidate:3 1 udp 1 127.0.0.1 1002 typ host"));
  f.sig->signals.TryPush(R"({"kind":"ping","t":6})");
  EXPECT_EQ(f.Next(), R"({"kind":"pong","t":6})");
  f.sig->done.Set();
  th.join();
  EXPECT_EQ(served.Message(), "signal: connection closed");
  EXPECT_TRUE(f.sig->closed);
  ASSERT_EQ(f.pcs.size(), 2u);
  EXPECT_TRUE(f.pcs[0]->closed);
  EXPECT_TRUE(f.pcs[1]->closed);
  EXPECT_EQ(f.pcs[0]->candidates,
            (std::vector<std::string>{"candidate:1 1 udp 1 127.0.0.1 1000 typ host",
                                      "candidate:2 1 udp 1 127.0.0.1 1001 typ host"}));
  EXPECT_EQ(f.pcs[1]->candidates,
            (std::vector<std::string>{"candidate:3 1 udp 1 127.0.0.1 1002 typ host"}));
  EXPECT_EQ(f.locks.load(), 0);
}

TEST(Serve, EndsOnDeadlineFailureAnswerErrorAndCancel) {
  {
    Fixture f;
    f.cfg.AuthDeadline = 200ms;
    f.sig->signals.TryPush(R"({"kind":"offer","sdp":"o1"})");
    auto err = Serve(base::Context::Background(), f.sig, f.cfg);
    EXPECT_EQ(err.Message(), "host: viewer did not authenticate in time");
  }
  {
    Fixture f;
    std::thread th([&] {
      std::this_thread::sleep_for(100ms);
      for (int i = 0; i < 500; ++i) {
        {
          std::lock_guard lk(f.mu);
          if (!f.pcs.empty() && f.pcs[0]->onState) break;
        }
        std::this_thread::sleep_for(10ms);
      }
      std::lock_guard lk(f.mu);
      f.pcs[0]->onState(rtc::PeerConnectionState::kFailed);
    });
    f.sig->signals.TryPush(R"({"kind":"offer","sdp":"o1"})");
    auto err = Serve(base::Context::Background(), f.sig, f.cfg);
    th.join();
    EXPECT_EQ(err.Message(), "host: WebRTC connection failed");
  }
  {
    Fixture f;
    f.sig->signals.TryPush(R"({"kind":"offer","sdp":"bad"})");
    auto err = Serve(base::Context::Background(), f.sig, f.cfg);
    EXPECT_EQ(err.Message(), "host: answer offer: rtc: bad offer");
  }
  {
    Fixture f;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    auto err = Serve(ctx, f.sig, f.cfg);
    EXPECT_TRUE(base::Is(err, base::ErrCanceled()));
    EXPECT_TRUE(f.sig->closed);
  }
}

struct FakeDC : rtc::DataChannel {
  std::atomic<uint64_t> buffered{0};
  std::atomic<bool> open{true};
  std::atomic<int> sent{0};
  std::function<void()> onLow;
  std::string Label() const override { return "files"; }
  int ID() const override { return 1; }
  rtc::DataChannelState ReadyState() const override {
    return open ? rtc::DataChannelState::kOpen : rtc::DataChannelState::kClosed;
  }
  base::Error SendText(std::string_view) override { return {}; }
  base::Error Send(std::span<const uint8_t>) override {
    ++sent;
    return {};
  }
  uint64_t BufferedAmount() const override { return buffered; }
  void SetBufferedAmountLowThreshold(uint64_t b) override { EXPECT_EQ(b, DCSender::kLow); }
  void Close() override {}
  void OnOpen(std::function<void()>) override {}
  void OnMessage(std::function<void(Message)>) override {}
  void OnClose(std::function<void()>) override {}
  void OnBufferedAmountLow(std::function<void()> fn) override { onLow = std::move(fn); }
};

TEST(DCSender, HoldsBinaryWhileBufferIsFullAndGivesUpOnClosedChannel) {
  auto dc = std::make_shared<FakeDC>();
  DCSender s(dc);
  static_assert(DCSender::kLow < DCSender::kHigh);
  dc->buffered = DCSender::kHigh + 1;
  std::thread drain([&] {
    std::this_thread::sleep_for(100ms);
    dc->buffered = DCSender::kLow;
    dc->onLow();
  });
  EXPECT_FALSE(s.Binary("abc"));
  drain.join();
  EXPECT_EQ(dc->sent.load(), 1);

  dc->buffered = DCSender::kHigh + 1;
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    dc->open = false;
  });
  auto start = base::Clock::now();
  auto err = s.Binary(std::string(10 << 20, 'x'));
  closer.join();
  EXPECT_EQ(err.Message(), "host: files channel closed");
  EXPECT_LT(base::Clock::now() - start, 5s);
  EXPECT_EQ(dc->sent.load(), 1);
}

// A data channel the test opens and speaks on as the viewer.
struct ChanDC : rtc::DataChannel {
  explicit ChanDC(std::string l) : label(std::move(l)) {}
  const std::string label;
  std::mutex mu;
  std::function<void()> onOpen;
  std::function<void(Message)> onMessage;
  std::function<void()> onClose;
  base::Queue<std::string> sent{64};
  std::atomic<bool> open{true};

  std::string Label() const override { return label; }
  int ID() const override { return 2; }
  rtc::DataChannelState ReadyState() const override {
    return open ? rtc::DataChannelState::kOpen : rtc::DataChannelState::kClosed;
  }
  base::Error SendText(std::string_view t) override {
    sent.TryPush(std::string(t));
    return {};
  }
  base::Error Send(std::span<const uint8_t>) override { return {}; }
  uint64_t BufferedAmount() const override { return 0; }
  void SetBufferedAmountLowThreshold(uint64_t) override {}
  void Close() override { open = false; }
  void OnOpen(std::function<void()> fn) override {
    std::lock_guard lk(mu);
    onOpen = std::move(fn);
  }
  void OnMessage(std::function<void(Message)> fn) override {
    std::lock_guard lk(mu);
    onMessage = std::move(fn);
  }
  void OnClose(std::function<void()> fn) override {
    std::lock_guard lk(mu);
    onClose = std::move(fn);
  }
  void OnBufferedAmountLow(std::function<void()>) override {}

  // The viewer closed the channel.
  void Closed() {
    open = false;
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      fn = onClose;
    }
    if (fn) fn();
  }
  void Open() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      fn = onOpen;
    }
    if (fn) fn();
  }
  void Deliver(std::string text) {
    std::function<void(Message)> fn;
    {
      std::lock_guard lk(mu);
      fn = onMessage;
    }
    if (fn) fn(Message{true, std::move(text)});
  }
  std::string Next() {
    return sent.Pop(base::Context::Background(), base::After(10s)).value_or("<none>");
  }
};

// Remembers which keys and buttons are down.
struct HeldBackend : input::Backend {
  std::mutex mu;
  std::set<std::string> held;
  void Button(int b, bool down, double, double, int) override {
    Set("button " + std::to_string(b), down);
  }
  bool Key(const std::string& name, bool down) override {
    Set(name, down);
    return true;
  }
  void Move(double, double, uint8_t) override {}
  void Scroll(double, double) override {}
  void Set(const std::string& what, bool down) {
    std::lock_guard lk(mu);
    if (down) {
      held.insert(what);
    } else {
      held.erase(what);
    }
  }
  std::set<std::string> Held() {
    std::lock_guard lk(mu);
    return held;
  }
};

// A session whose viewer is let in with control by approval.
struct ControlSession : Fixture {
  std::shared_ptr<HeldBackend> backend = std::make_shared<HeldBackend>();
  std::atomic<int> watches{0};  // local-input registrations not cancelled
  std::thread th;
  base::Error served;
  base::Event finished;  // Serve has returned with `served`

  ControlSession() {
    cfg.Approve = [](const base::Context&, const std::string&) -> base::Result<auth::Decision> {
      return auth::Decision{true, true};
    };
    cfg.NewInput = [b = backend]() -> base::Result<std::shared_ptr<input::Backend>> {
      return std::shared_ptr<input::Backend>(b);
    };
    cfg.Actions = true;
    cfg.WatchLocal = [this](std::function<void()>) -> base::Result<std::function<void()>> {
      ++watches;
      return std::function<void()>([this] { --watches; });
    };
  }
  ~ControlSession() {
    if (th.joinable()) End();
  }
  void Start() {
    th = std::thread([this] {
      served = Serve(base::Context::Background(), sig, cfg);
      finished.Set();
    });
  }
  void End() {
    sig->done.Set();
    th.join();
  }
  std::shared_ptr<FakePC> Offer(const std::string& sdp) {
    sig->signals.TryPush(R"({"kind":"offer","sdp":")" + sdp + R"("})");
    EXPECT_EQ(Next(), R"({"kind":"answer","sdp":"answer-for-)" + sdp + R"("})");
    std::lock_guard lk(mu);
    return pcs.back();
  }
  static std::shared_ptr<ChanDC> OpenChannel(FakePC& pc, const std::string& label) {
    auto dc = std::make_shared<ChanDC>(label);
    pc.onDC(dc);
    dc->Open();
    return dc;
  }
  // Lets the viewer in and opens its input channel.
  std::shared_ptr<ChanDC> Control(FakePC& pc) {
    auto a = OpenChannel(pc, "auth");
    EXPECT_NE(a->Next().find(R"("t":"hello")"), std::string::npos);
    a->Deliver(R"({"t":"approve","control":true})");
    EXPECT_NE(a->Next().find(R"("t":"waiting")"), std::string::npos);
    EXPECT_NE(a->Next().find(R"("t":"ok")"), std::string::npos);
    auto in = OpenChannel(pc, "input");
    EXPECT_NE(in->Next().find(R"("t":"ready")"), std::string::npos);
    return in;
  }
};

// The connection may still deliver input it had queued while it closes; the release comes
// after that, so nothing stays down.
TEST(Serve, InputIsReleasedAfterTheLastEventTheConnectionDelivers) {
  ControlSession s;
  s.Start();
  auto pc = s.Offer("o1");
  auto in = s.Control(*pc);
  in->Deliver(R"({"t":"kd","c":"KeyA"})");
  in->Deliver(R"({"t":"md","b":2,"x":0.5,"y":0.5})");
  ASSERT_EQ(s.backend->Held(), (std::set<std::string>{"KeyA", "button 2"}));
  {
    std::lock_guard lk(pc->mu);
    pc->onClose = [in] {
      in->Deliver(R"({"t":"md","b":0,"x":0.5,"y":0.5})");
      in->Deliver(R"({"t":"kd","c":"KeyB"})");
    };
  }
  s.End();
  EXPECT_TRUE(s.backend->Held().empty());
}

// Locking can take many seconds; the channel's thread, which also carries the viewer's input,
// is not held up meanwhile, and the answer comes when the lock is done.
TEST(Serve, LockRunsOffTheChannelsThread) {
  ControlSession s;
  base::Event started, release;
  std::atomic<bool> ended{false};
  s.cfg.Lock = [&] {
    started.Set();
    release.Wait(base::After(10s));
    ended = true;
    return base::Error();
  };
  s.Start();
  auto pc = s.Offer("o1");
  auto in = s.Control(*pc);
  auto sess = ControlSession::OpenChannel(*pc, "session");
  EXPECT_NE(sess->Next().find(R"("t":"ready")"), std::string::npos);
  sess->Deliver(R"({"t":"act","id":7,"a":"lock"})");
  EXPECT_FALSE(ended) << "the lock ran on the channel's thread";
  ASSERT_TRUE(started.Wait(base::After(10s)));
  sess->Deliver(R"({"t":"act","id":8,"a":"lock"})");
  auto busy = sess->Next();
  EXPECT_NE(busy.find(R"("id":8)"), std::string::npos) << busy;
  EXPECT_NE(busy.find("already being locked"), std::string::npos) << busy;
  in->Deliver(R"({"t":"kd","c":"KeyA"})");
  EXPECT_EQ(s.backend->Held(), (std::set<std::string>{"KeyA"}));
  release.Set();
  auto done = sess->Next();
  EXPECT_NE(done.find(R"("id":7)"), std::string::npos) << done;
  EXPECT_NE(done.find(R"("ok":true)"), std::string::npos) << done;
  s.End();
}

// A connected session outlives its signaling path and then ends when the viewer closes its
// "session" channel; a viewer that stops reporting ends the session whether signaling stands
// or not; without a connection a lost signaling path ends the session at once.
TEST(Serve, LostSignalingLeavesAConnectedSessionToItsConnection) {
  // A connected, authorized viewer gets a stream: from a source that never has a frame.
  struct IdleSource : media::Source {
    std::shared_ptr<base::Queue<media::Frame>> frames =
        std::make_shared<base::Queue<media::Frame>>(1);
    base::Error Close() override {
      frames->Close();
      return {};
    }
    base::Error Err() const override { return {}; }
    std::shared_ptr<base::Queue<media::Frame>> Frames() override { return frames; }
    void RequestKeyframe() override {}
  };
  {
    ControlSession s;
    s.cfg.NewSource = [](int) -> base::Result<media::SourcePtr> {
      return media::SourcePtr(std::make_shared<IdleSource>());
    };
    s.Start();
    auto pc = s.Offer("o1");
    pc->Report();
    pc->onState(rtc::PeerConnectionState::kConnected);
    auto in = s.Control(*pc);
    in->Deliver(R"({"t":"kd","c":"KeyA"})");
    auto sess = ControlSession::OpenChannel(*pc, "session");
    EXPECT_NE(sess->Next().find(R"("t":"ready")"), std::string::npos);
    s.sig->lost = true;
    s.sig->done.Set();
    // Still served: the session channel answers.
    sess->Deliver(R"({"t":"act","id":3,"a":"nonsense"})");
    EXPECT_NE(sess->Next().find(R"("id":3)"), std::string::npos);
    EXPECT_EQ(s.backend->Held(), (std::set<std::string>{"KeyA"}));
    sess->Closed();
    s.th.join();
    EXPECT_EQ(s.served.Message(), "host: the viewer closed the connection");
    EXPECT_TRUE(s.backend->Held().empty());
  }
  {
    ControlSession s;
    s.cfg.ViewerSilence = 300ms;
    s.Start();
    auto pc = s.Offer("o1");
    pc->Report();
    pc->onState(rtc::PeerConnectionState::kConnected);
    s.th.join();
    EXPECT_EQ(s.served.Message(), "host: the viewer stopped answering");
  }
  {
    // The network dropped before the viewer's first report got through: the silence counts
    // from the connection's start.
    ControlSession s;
    s.cfg.ViewerSilence = 300ms;
    s.Start();
    auto pc = s.Offer("o1");
    pc->onState(rtc::PeerConnectionState::kConnected);
    ASSERT_TRUE(s.finished.Wait(base::After(30s))) << "a viewer that never reported held on";
    s.th.join();
    EXPECT_EQ(s.served.Message(), "host: the viewer stopped answering");
  }
  {
    ControlSession s;
    s.Start();
    s.Offer("o1");
    s.sig->lost = true;
    s.End();
    EXPECT_EQ(s.served.Message(), "signal: connection closed");
  }
}

// The local-input watch is process-wide; a session's registration ends with its peer even when
// the input channel's close never comes.
TEST(Serve, LocalWatchRegistrationEndsWithThePeer) {
  const char* ends[] = {"session ends", "viewer renegotiates"};
  for (const char* how : ends) {
    SCOPED_TRACE(how);
    ControlSession s;
    s.Start();
    auto pc = s.Offer("o1");
    s.Control(*pc);
    EXPECT_EQ(s.watches.load(), 1);
    if (std::string(how) == "viewer renegotiates") {
      s.Offer("o2");
      EXPECT_EQ(s.watches.load(), 0);
    }
    s.End();
    EXPECT_EQ(s.watches.load(), 0);
  }
}

// A viewer holds a session slot from the moment its session starts. New offers bring new
// connections but no more time to authenticate, and the host's user is asked once for the
// whole session, not once per connection.
TEST(Serve, RenegotiatingNeitherExtendsTheDeadlineNorAsksAgain) {
  {
    SCOPED_TRACE("offers again and again, never authenticates");
    Fixture f;
    f.cfg.AuthDeadline = 500ms;
    base::Event served;
    base::Error err;
    std::thread th([&] {
      err = Serve(base::Context::Background(), f.sig, f.cfg);
      served.Set();
    });
    // Pre-fix, each offer restarted the clock, so this viewer was never cut off while it kept
    // offering; it must be cut off while it still does.
    int offers = 0;
    for (; offers < 100 && !served.IsSet(); ++offers) {
      f.sig->signals.TryPush(R"({"kind":"offer","sdp":"o)" + std::to_string(offers) + R"("})");
      served.Wait(base::After(100ms));
    }
    th.join();
    EXPECT_EQ(err.Message(), "host: viewer did not authenticate in time");
    EXPECT_LT(offers, 100) << "the session outlived the viewer's renegotiations";
  }
  {
    SCOPED_TRACE("offers faster than connections are made");
    Fixture f;
    f.cfg.AuthDeadline = 300ms;
    auto make = f.cfg.NewPeerConnection;
    f.cfg.NewPeerConnection = [make](const rtc::Configuration& c) {
      std::this_thread::sleep_for(50ms);
      return make(c);
    };
    for (int i = 0; i < 60; ++i)
      f.sig->signals.TryPush(R"({"kind":"offer","sdp":"o)" + std::to_string(i) + R"("})");
    auto err = Serve(base::Context::Background(), f.sig, f.cfg);
    EXPECT_EQ(err.Message(), "host: viewer did not authenticate in time");
    std::lock_guard lk(f.mu);
    EXPECT_LT(f.pcs.size(), 60u) << "the deadline waited for the queue to drain";
  }
  {
    SCOPED_TRACE("asks for approval, renegotiates, asks again");
    ControlSession s;
    std::atomic<int> asked{0};
    std::atomic<bool> withdrawn{false};
    base::Queue<auth::Decision> answer{1};
    s.cfg.Approve = [&](const base::Context& ctx,
                        const std::string&) -> base::Result<auth::Decision> {
      ++asked;
      auto d = answer.Pop(ctx);
      if (!d) {
        withdrawn = true;
        return ctx.Err();
      }
      return *d;
    };
    std::atomic<int> authorized{0};
    s.cfg.OnAuthorized = [&](const std::string&, bool) { ++authorized; };
    s.cfg.AuthDeadline = 60s;
    s.Start();
    auto ask = [](ChanDC& a) {
      EXPECT_NE(a.Next().find(R"("t":"hello")"), std::string::npos);
      a.Deliver(R"({"t":"approve","control":true})");
      EXPECT_NE(a.Next().find(R"("t":"waiting")"), std::string::npos);
    };
    auto pc1 = s.Offer("o1");
    auto a1 = ControlSession::OpenChannel(*pc1, "auth");
    ask(*a1);
    for (int i = 0; i < 1000 && asked == 0; ++i) std::this_thread::sleep_for(10ms);
    auto pc2 = s.Offer("o2");
    EXPECT_TRUE(pc1->closed);
    auto a2 = ControlSession::OpenChannel(*pc2, "auth");
    ask(*a2);
    answer.TryPush(auth::Decision{true, true});
    EXPECT_NE(a2->Next().find(R"("t":"ok")"), std::string::npos);
    EXPECT_EQ(asked.load(), 1) << "the user was asked again";
    EXPECT_FALSE(withdrawn) << "the renegotiation withdrew the request";
    for (int i = 0; i < 1000 && authorized == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(authorized.load(), 1);
    s.End();
  }
  {
    SCOPED_TRACE("authenticates, renegotiates, stays past the deadline");
    ControlSession s;
    s.cfg.AuthDeadline = 300ms;
    s.Start();
    auto pc1 = s.Offer("o1");
    s.Control(*pc1);
    auto pc2 = s.Offer("o2");
    // The viewer let in once is no longer on the clock, even before its new connection has
    // resumed the grant.
    std::this_thread::sleep_for(900ms);
    s.sig->signals.TryPush(R"({"kind":"ping","t":1})");
    EXPECT_EQ(s.Next(), R"({"kind":"pong","t":1})");
    EXPECT_FALSE(pc2->closed);
    s.End();
    EXPECT_EQ(s.served.Message(), "signal: connection closed");
  }
}

// The viewer's path: reports that stop make it lost (the picture stops going out, the session
// is told it is reconnecting), reports that come again bring it back; a connection that fails
// after the viewer was let in does not end the session, nor does a new offer that never
// connects, but the silence limit does, counted from the first loss.
TEST(Serve, LostPathIsWaitedForAcrossConnectionsUntilTheLimit) {
  ControlSession s;
  s.cfg.PathSilence = 300ms;
  s.cfg.ViewerSilence = 2s;
  s.cfg.NewSource = [](int bitrate) {
    media::Options o;
    o.MaxWidth = 160;
    o.Bitrate = bitrate;
    return media::OpenTestPattern(o);
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> events;
  s.cfg.OnReconnecting = [&](const std::string& peer, bool on) {
    EXPECT_EQ(peer, "987654321");
    std::lock_guard lk(mu);
    events.push_back(on);
    cv.notify_all();
  };
  auto waitEvents = [&](size_t n) {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return events.size() >= n; })) << events.size();
    return events;
  };
  auto waitPackets = [](FakeTrack& t, int more) {
    int from = t.packets.load();
    for (int i = 0; i < 1000 && t.packets.load() < from + more; i++)
      std::this_thread::sleep_for(10ms);
    return t.packets.load() >= from + more;
  };
  s.Start();
  auto pc = s.Offer("o1");
  s.Control(*pc);
  pc->Report();
  pc->onState(rtc::PeerConnectionState::kConnected);
  auto track = pc->Track();
  ASSERT_TRUE(track);
  ASSERT_TRUE(waitPackets(*track, 5)) << "no picture went out";

  // Silent: lost, and nothing goes out any more.
  EXPECT_EQ(waitEvents(1), std::vector<bool>{true});
  std::this_thread::sleep_for(200ms);
  int held = track->packets.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(track->packets.load(), held) << "packets went out on a lost path";

  // Reports again: back, and the picture goes out again.
  pc->Report();
  auto lastReport = base::Clock::now();
  EXPECT_EQ(waitEvents(2), (std::vector<bool>{true, false}));
  EXPECT_TRUE(waitPackets(*track, 5)) << "the picture did not resume";

  // Lost again; the connection fails; the viewer offers anew and that never connects. The
  // session goes on meanwhile and ends at the limit.
  EXPECT_EQ(waitEvents(3), (std::vector<bool>{true, false, true}));
  pc->onState(rtc::PeerConnectionState::kFailed);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(s.sig->closed.load()) << "a failed connection ended a session that may come back";
  s.Offer("o2");
  s.th.join();
  EXPECT_EQ(s.served.Message(), "host: the viewer stopped answering");
  EXPECT_GE(base::Clock::now() - lastReport, 1500ms) << "ended before the limit";
  EXPECT_EQ(waitEvents(3).size(), 3u);
}

}  // namespace
}  // namespace host

// Serve driven through its seams: a scripted signaling session and a fake peer connection,
// for the signal loop, candidate queueing, peer replacement and the authentication deadline.
#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "fake_track.h"
#include "host/host.h"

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
  void Close() override {
    closed = true;
    done.Set();
  }
  base::Queue<std::string> signals{64};
  base::Queue<std::string> sent{64};
  base::Event done;
  std::atomic<bool> closed{false};
};

using FakeTrack = testing::FakeTrack;

struct FakePC : rtc::PeerConnection {
  std::mutex mu;
  std::vector<std::string> candidates;
  std::string offer;
  bool closed = false;
  std::function<void(rtc::PeerConnectionState)> onState;

  void OnICECandidate(std::function<void(const rtc::ICECandidateInit&)>) override {}
  void OnConnectionStateChange(std::function<void(rtc::PeerConnectionState)> fn) override {
    onState = std::move(fn);
  }
  void OnDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)>) override {}
  base::Result<std::shared_ptr<rtc::VideoTrack>> AddVideoTrack(std::string, std::string) override {
    return std::shared_ptr<rtc::VideoTrack>(std::make_shared<FakeTrack>());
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
  std::optional<std::string> LocalDescription() const override { return std::nullopt; }
  std::optional<std::string> RemoteDescription() const override { return std::nullopt; }
  rtc::PeerConnectionState ConnectionState() const override {
    return rtc::PeerConnectionState::kNew;
  }
  base::Result<rtc::Route> SelectedRoute() override { return base::Error::New("none"); }
  std::shared_ptr<rtc::BandwidthEstimator> Estimator() const override { return nullptr; }
  void Close() override {
    std::lock_guard lk(mu);
    closed = true;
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
  void SetBufferedAmountLowThreshold(uint64_t b) override { EXPECT_EQ(b, 1u << 20); }
  void Close() override {}
  void OnOpen(std::function<void()>) override {}
  void OnMessage(std::function<void(Message)>) override {}
  void OnClose(std::function<void()>) override {}
  void OnBufferedAmountLow(std::function<void()> fn) override { onLow = std::move(fn); }
};

TEST(DCSender, HoldsBinaryWhileBufferIsFullAndGivesUpOnClosedChannel) {
  auto dc = std::make_shared<FakeDC>();
  DCSender s(dc);
  dc->buffered = 5 << 20;
  std::thread drain([&] {
    std::this_thread::sleep_for(100ms);
    dc->buffered = 512 << 10;
    dc->onLow();
  });
  EXPECT_FALSE(s.Binary("abc"));
  drain.join();
  EXPECT_EQ(dc->sent.load(), 1);

  dc->buffered = 5 << 20;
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

}  // namespace
}  // namespace host

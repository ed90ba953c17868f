// The service's road into the host session: what the host is allowed to offer, and the
// signaling session as the host sees it, through the real host session.
#include "service/host_session.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "signal/session.h"

namespace {

using namespace std::chrono_literals;

// Each row starts from a fresh HostConfig, runs it through MakeHostConfig and checks which
// features come out set. Actions is fed from the same flag as Input, so wantActions equals
// wantInput in each row.
TEST(HostSession, ConfigOffersOnlyWhatWasAllowed) {
  struct Case {
    bool input, clipboard, files, audio;
    bool wantInput, wantActions, wantClipboard, wantFiles, wantAudio;
  };
  for (const auto& c : std::vector<Case>{
           {true, true, true, true, true, true, true, true, true},
           {true, false, false, false, true, true, false, false, false},
           // No control: clipboard and files wishes from elsewhere do not leak through; the
           // sound is no control and goes to viewers who only watch too.
           {false, true, true, true, false, false, false, false, true},
       }) {
    // The label holds input, clipboard and files as digits, so the three rows read 111, 100 and
    // 011. Audio is not part of it.
    SCOPED_TRACE(std::to_string(c.input) + std::to_string(c.clipboard) + std::to_string(c.files));
    service::HostConfig hc;
    hc.Input = c.input;
    hc.Actions = c.input;
    hc.Clipboard = c.clipboard;
    hc.Files = c.files;
    hc.Audio = c.audio;
    // The callbacks below capture these locals by reference, so cfg must not be used beyond this
    // round of the loop.
    bool approved = false;
    hc.Approve = [&](const base::Context&, const std::string&) -> base::Result<auth::Decision> {
      approved = true;
      return auth::Decision{true, false};
    };
    std::string authorized;
    hc.OnAuthorized = [&](const std::string& peer, bool) { authorized = peer; };
    hc.Logger = std::make_shared<base::Logger>(nullptr);

    host::Config cfg = service::MakeHostConfig(hc);
    // NewInput and FilesUser are callbacks: a feature that is not offered leaves its callback
    // empty, and bool() tests just that without calling it.
    EXPECT_EQ(bool(cfg.NewInput), c.wantInput);
    EXPECT_EQ(cfg.Actions, c.wantActions);
    EXPECT_EQ(cfg.Clipboard, c.wantClipboard);
    EXPECT_EQ(bool(cfg.FilesUser), c.wantFiles);
    EXPECT_EQ(cfg.Audio, c.wantAudio);
    EXPECT_TRUE(cfg.AudioSource.empty()) << "the default output's sound";
    if (cfg.FilesUser) {
      auto u = cfg.FilesUser();
      ASSERT_TRUE(u.ok()) << u.error().Message();
      EXPECT_FALSE(u->Impersonated);
    }
    EXPECT_FALSE(cfg.OnFileReceived);
    EXPECT_FALSE(cfg.ForceRelay);
    EXPECT_TRUE(cfg.NewSource && cfg.Displays && cfg.NewDisplaySource);
    EXPECT_EQ(cfg.Logger, hc.Logger);
    // An assertion, because the lines below call both callbacks and an empty one must not be
    // called.
    ASSERT_TRUE(cfg.Approve && cfg.OnAuthorized);
    (void)cfg.Approve(base::Context::Background(), "123456789");
    cfg.OnAuthorized("123456789", false);
    EXPECT_TRUE(approved);
    EXPECT_EQ(authorized, "123456789");
  }
  // Apart from RelayOnly this config holds its defaults. An Approve that was never set must stay
  // empty in the result, not turn into a wrapper around nothing.
  service::HostConfig relay;
  relay.RelayOnly = true;
  EXPECT_TRUE(service::MakeHostConfig(relay).ForceRelay);
  EXPECT_FALSE(service::MakeHostConfig(relay).Approve);
}

// The far end of a session: records what the host sends.
class Recorder : public sig::Transport {
 public:
  base::Error Send(std::string_view payload) override {
    // ServeHost sends from its own thread while the test reads the list, so both sides take the
    // lock.
    std::lock_guard<std::mutex> lk(mu_);
    sent_.emplace_back(payload);
    // Pushed after the payload is stored: whoever pops this token finds the payload in Sent().
    got_.TryPush(1);
    return {};
  }
  base::Error Close() override {
    closed_ = true;
    return {};
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
  }
  base::Queue<int> got_{64};
  // Atomic because Close may run on the serving thread while the test thread reads the flag.
  std::atomic<bool> closed_{false};

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
};

TEST(HostSession, SignalingAdapterCarriesTheSession) {
  auto rec = std::make_shared<Recorder>();
  auto s = sig::NewSession("sess-1", "123456789", "pk",
                           {proto::ICEServer{{"turn:127.0.0.1:3478"}, "u", "p"},
                            proto::ICEServer{{"stun:127.0.0.1:3478"}, "", ""}},
                           rec);
  auto h = service::HostSignaling(s);
  EXPECT_EQ(h->ID(), "sess-1");
  EXPECT_EQ(h->PeerID(), "123456789");
  auto ice = h->ICEServers();
  ASSERT_EQ(ice.size(), 2u);
  EXPECT_EQ(ice[0].urls, std::vector<std::string>{"turn:127.0.0.1:3478"});
  EXPECT_EQ(ice[0].username, "u");
  EXPECT_EQ(ice[0].credential, "p");
  EXPECT_EQ(ice[1].credential, "");
  // Pushed on the session and popped from the adapter, which shows that signals pass through with
  // their text unchanged.
  EXPECT_TRUE(s->Signals().TryPush(R"({"kind":"offer"})"));
  EXPECT_EQ(h->Signals().TryPop(), R"({"kind":"offer"})");
  // An Error converts to true when something failed, so EXPECT_FALSE means the send worked.
  EXPECT_FALSE(h->Send(R"({"kind":"answer","sdp":"x"})"));
  // Text that does not parse is refused before it reaches the transport, so the recorder still
  // holds one payload.
  EXPECT_TRUE(h->Send("not json"));
  EXPECT_EQ(rec->Sent(), std::vector<std::string>{R"({"kind":"answer","sdp":"x"})"});
  EXPECT_FALSE(h->Done().Ready());
  // Closing the adapter must end the session below it too: Done fires, the transport is closed and
  // Err gives the reason.
  h->Close();
  EXPECT_TRUE(h->Done().Ready());
  EXPECT_TRUE(rec->closed_);
  EXPECT_TRUE(base::Is(h->Err(), sig::ErrConnectionClosed()));
}

TEST(HostSession, ServeRunsTheHostSessionUntilTheSessionEnds) {
  auto rec = std::make_shared<Recorder>();
  auto s = sig::NewSession("sess-2", "123456789", "pk", {}, rec);
  service::HostConfig hc;
  hc.Logger = std::make_shared<base::Logger>(nullptr);
  // Written by the thread before it sets done and read here after the join, so it needs no lock.
  base::Error served;
  base::Event done;
  std::thread t([&] {
    served = service::ServeHost(base::Context::Background(), s, hc);
    done.Set();
  });
  ASSERT_TRUE(s->Signals().TryPush(R"({"kind":"ping","t":5})"));
  // The token arrives after the pong has been recorded, so the next line cannot read the list too
  // early.
  ASSERT_TRUE(rec->got_.Pop(base::Context::Background(), base::After(20s)));
  EXPECT_EQ(rec->Sent(), std::vector<std::string>{R"({"kind":"pong","t":5})"});
  // Nothing cancels the background context, so ending the session is what makes ServeHost return,
  // and it returns the session's own reason.
  s->End(base::Error::New("signal: peer left"));
  ASSERT_TRUE(done.Wait(base::After(20s)));
  t.join();
  EXPECT_EQ(served.Message(), "signal: peer left");
  EXPECT_TRUE(rec->closed_);
}

}  // namespace

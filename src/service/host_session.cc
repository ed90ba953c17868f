#include "service/host_session.h"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/queue.h"
#include "base/sync.h"

#include "actions/curtain.h"
#include "files/user.h"
#include "input/native.h"
#include "service/input_gate.h"
#include "media/source.h"
#include "proto/proto.h"
#include "signal/session.h"

namespace service {
namespace {

class SessionSignaling final : public host::Signaling {
 public:
  explicit SessionSignaling(std::shared_ptr<sig::Session> s) : s_(std::move(s)) {}

  std::string ID() const override { return s_->ID; }
  std::string PeerID() const override { return s_->PeerID; }
  std::vector<rtc::ICEServer> ICEServers() const override {
    std::vector<rtc::ICEServer> out;
    out.reserve(s_->ICEServers.size());
    for (const auto& srv : s_->ICEServers) {
      out.push_back(rtc::ICEServer{srv.URLs, srv.Username, srv.Credential});
    }
    return out;
  }
  base::Error Send(std::string_view json) override { return s_->SendRaw(json); }
  base::Queue<std::string>& Signals() override { return s_->Signals(); }
  const base::Waitable& Done() const override { return s_->Done(); }
  base::Error Err() const override { return s_->Err(); }
  bool Lost() const override { return sig::SignalingLost(s_->Err()); }
  void Close() override { s_->Close(); }

 private:
  const std::shared_ptr<sig::Session> s_;
};

// A viewer gets a session slot of this device, so one that does not get on with it must not
// keep it: a session whose viewer sends no offer within kOfferDeadline is closed, and at most
// kEarlyCandidates candidates are kept waiting for the offer (the rest are dropped).
constexpr auto kOfferDeadline = std::chrono::seconds(20);
constexpr size_t kEarlyCandidates = 64;

class GatedSignaling final : public host::Signaling {
 public:
  GatedSignaling(std::shared_ptr<host::Signaling> inner, base::LoggerPtr log)
      : inner_(std::move(inner)), log_(std::move(log)) {
    pump_ = std::thread([this] { Pump(); });
  }
  ~GatedSignaling() override {
    stop_.Set();
    pump_.join();
  }

  std::string ID() const override { return inner_->ID(); }
  std::string PeerID() const override { return inner_->PeerID(); }
  std::vector<rtc::ICEServer> ICEServers() const override { return inner_->ICEServers(); }
  base::Error Send(std::string_view json) override { return inner_->Send(json); }
  base::Queue<std::string>& Signals() override { return in_; }
  const base::Waitable& Done() const override { return inner_->Done(); }
  base::Error Err() const override { return inner_->Err(); }
  bool Lost() const override { return inner_->Lost(); }
  void Close() override { inner_->Close(); }

 private:
  void Pump() {
    const auto deadline = base::Clock::now() + kOfferDeadline;
    bool offered = false;
    size_t early = 0;
    for (;;) {
      int r = base::WaitAny({&inner_->Signals(), &stop_, &inner_->Done()},
                            offered ? base::Deadline() : base::Deadline(deadline));
      if (r < 0) {
        log_->Warn("the viewer sent no offer in time; closing the session",
                   {{"session", inner_->ID()}});
        inner_->Close();
        return;
      }
      if (r != 0) return;
      auto sig = inner_->Signals().TryPop();
      if (!sig) continue;
      if (!offered) {
        auto rtc = proto::DecodeRTC(*sig);
        if (rtc && rtc->Kind == "offer") {
          offered = true;
        } else if (rtc && rtc->Kind == "candidate" && ++early > kEarlyCandidates) {
          continue;
        }
      }
      if (!in_.TryPush(std::move(*sig))) {  // the host cannot keep up: as with the session
        inner_->Close();
        return;
      }
    }
  }

  const std::shared_ptr<host::Signaling> inner_;
  const base::LoggerPtr log_;
  base::Queue<std::string> in_{sig::Session::kQueueSize};
  base::Event stop_;
  std::thread pump_;
};

}  // namespace

std::shared_ptr<host::Signaling> HostSignaling(std::shared_ptr<sig::Session> s) {
  return std::make_shared<SessionSignaling>(std::move(s));
}

host::Config MakeHostConfig(const HostConfig& hc) {
  host::Config c;
  c.NewSource = [](int bitrate) {
    media::Options o;
    o.Bitrate = bitrate;
    return media::OpenScreen(o);
  };
  c.Displays = [] { return media::Displays(); };
  c.NewDisplaySource = [](uint32_t display, int bitrate) {
    media::Options o;
    o.Display = display;
    o.Bitrate = bitrate;
    return media::OpenScreen(o);
  };
  c.NewVideoSource = [](const media::Options& o) { return media::OpenScreen(o); };
  c.Verifier = hc.Verifier;
  c.Approve = hc.Approve;
  c.Sign = hc.Sign;
  // Without remote control the viewer gets the picture only: no injector (so control is
  // never granted), no actions, no clipboard and no files, whatever else was asked.
  if (hc.Input) {
    c.NewInput = [gate = hc.Gate]() -> base::Result<std::shared_ptr<input::Backend>> {
      auto b = input::Open();
      if (!b.ok() || !gate) return b;
      return gate->Wrap(*b);
    };
    c.Actions = hc.Actions;
    c.Clipboard = hc.Clipboard;
    if (hc.Files) {
      c.FilesUser = [] { return files::CurrentUser(); };
      c.OnFileReceived = hc.OnFileReceived;
      c.OnFileSent = hc.OnFileSent;
    }
    if (hc.Curtain) {
      c.NewCurtain =
          [log = hc.Logger, gate = hc.Gate](
              std::function<void()> localWon) -> base::Result<std::shared_ptr<actions::Curtain>> {
        if (gate && gate->Closed())
          return base::Error::New("curtain: control was taken back here");
        actions::CurtainOptions o;
        o.WatchLocal = [](std::function<void()> fn) { return input::WatchLocal(std::move(fn)); };
        o.Logger = log;
        auto c = actions::Curtain::Draw(std::move(o), localWon);
        if (!c.ok()) return c.error();
        std::shared_ptr<actions::Curtain> cur = std::move(*c);
        // The host's user taking control back (the bar's "Stop control") also lifts it, and
        // the viewer hears of it as of the local user's taking the screen back.
        if (gate) {
          gate->OnClose([weak = std::weak_ptr<actions::Curtain>(cur), localWon] {
            auto c = weak.lock();
            if (!c || !c->Drawn()) return;
            c->Lift();
            if (localWon) localWon();
          });
        }
        return cur;
      };
      c.CurtainUnavailable = actions::CurtainUnavailable();
    }
  }
  c.Audio = hc.Audio;
  c.ForceRelay = hc.RelayOnly;
  c.OnAuthorized = hc.OnAuthorized;
  c.Logger = hc.Logger;
  c.LocalAddresses = hc.LocalAddresses;
  c.AuthDeadline = hc.AuthDeadline;
  c.ViewerSilence = hc.ViewerSilence;
  c.OnReconnecting = hc.OnReconnecting;
  return c;
}

base::Error ServeHost(const base::Context& ctx, std::shared_ptr<sig::Session> s,
                      const HostConfig& hc) {
  auto gated =
      std::make_shared<GatedSignaling>(HostSignaling(std::move(s)), base::OrDefault(hc.Logger));
  return host::Serve(ctx, gated, MakeHostConfig(hc));
}

}  // namespace service

// One peer connection of a host session and what hangs off it: the authentication, the video
// stream and the channels the grant allows. Internal to the host module: host.cc holds the
// connection and its authentication, channels.cc the data channels, stream.cc the video.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/handshake.h"
#include "base/context.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/sync.h"
#include "clipboard/sync.h"
#include "host/host.h"
#include "host/stream.h"
#include "host/video.h"
#include "input/backend.h"
#include "input/controller.h"
#include "media/display.h"
#include "rtc/rtc.h"

namespace host {

// "host: " + msg.
base::Error Err(std::string msg);

// Settings that outlive a replaced peer connection within one signaling session.
struct GrantBox {
  std::mutex mu;
  std::optional<auth::Grant> g;
  bool lockOnEnd = false;
  std::shared_ptr<input::Blocker> blocker;
  std::shared_ptr<input::Backend> blockerOwner;  // keeps the blocker's backend alive
  // Since when the viewer's path has been lost; it stays set across replaced connections
  // until one of them carries the viewer's reports again.
  std::optional<base::Clock::time_point> lostSince;
  // The monitors kept dark for the viewer; lifted when the session ends or the viewer's path
  // is lost.
  std::shared_ptr<actions::Curtain> curtain;
  bool curtainBusy = false;  // being drawn or lifted on a peer's thread
  bool ended = false;        // Finish ran: nothing is drawn any more
  // The "session" channel of the current peer, where the viewer hears that the local user
  // took the screen back (a replaced peer's channel is gone).
  std::weak_ptr<rtc::DataChannel> sessionDC;
};

// The video track as the stream sees it: while the viewer's path is lost its packets are
// dropped here rather than queued for a path nobody answers on.
class PausableTrack : public rtc::VideoTrack {
 public:
  explicit PausableTrack(std::shared_ptr<rtc::VideoTrack> t) : t_(std::move(t)) {}
  void Pause(bool on) { paused_.store(on); }
  bool Paused() const { return paused_.load(); }

  std::string ID() const override { return t_->ID(); }
  std::string StreamID() const override { return t_->StreamID(); }
  base::Error WriteRTP(std::span<const uint8_t> packet) override {
    if (paused_.load()) return {};
    return t_->WriteRTP(packet);
  }
  uint8_t PlayoutDelayID() const override { return t_->PlayoutDelayID(); }
  uint8_t TransportCCID() const override { return t_->TransportCCID(); }
  uint8_t PayloadType() const override { return t_->PayloadType(); }
  uint32_t SSRC() const override { return t_->SSRC(); }
  std::string ProfileLevelID() const override { return t_->ProfileLevelID(); }
  rtc::VideoCodec Codec() const override { return t_->Codec(); }
  base::Error ReadKeyframeRequest(const base::Context& ctx) override {
    return t_->ReadKeyframeRequest(ctx);
  }

 private:
  std::shared_ptr<rtc::VideoTrack> t_;
  std::atomic<bool> paused_{false};
};

// What is left to do when a signaling session ends: lift the curtain, unblock local input,
// lock the screen if the viewer asked for it.
void Finish(GrantBox& gb, const Config& cfg, const base::LoggerPtr& log);
// Tells the viewer that the local user took the screen back from the curtain.
void CurtainLiftedLocally(const std::weak_ptr<GrantBox>& gb);

// Cancels a local-input watch registration once, whoever asks first.
struct Unwatch {
  base::Once once;
  std::function<void()> cancel;
  void Run() {
    once.Do([this] {
      if (cancel) cancel();
    });
  }
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(std::shared_ptr<Signaling> s, const Config& cfg, std::shared_ptr<GrantBox> grants,
       base::LoggerPtr log)
      : s_(std::move(s)),
        cfg_(cfg),
        grants_(std::move(grants)),
        log_(std::move(log)),
        life_(base::WithCancel(base::Context::Background())) {}

  base::Error Init();
  base::Error Answer(const std::string& sdp);
  base::Error AddCandidate(const std::string& json);
  void Close();
  base::Queue<base::Error>& Failed() { return failed_; }
  // The signaling path is gone: the session goes on over the connection alone, so the
  // viewer closing its "session" channel is now the only word that it left.
  void Detach();
  bool Connected();

 private:
  // Runs fn on a thread of this peer's; threads are joined by Close.
  void Go(std::function<void()> fn);
  void Fail(base::Error e) { failed_.TryPush(std::move(e)); }
  void OnState(rtc::PeerConnectionState st);
  void AttachAuth(std::shared_ptr<rtc::DataChannel> dc);
  base::Result<auth::Grant> Authenticate(rtc::DataChannel& dc, base::Queue<std::string>& inbox);
  void LogRoute();
  void WatchPath();
  void PathLost(base::Clock::time_point since, base::Clock::duration silent);
  void PathBack();
  void SessionChannelClosed();

  // Video.
  void MaybeStream();
  base::Result<media::SourcePtr> OpenSource(uint32_t display, int bitrate);
  void ReadRTCP();
  // Starts the sound once the viewer is let in (when the answer carries it).
  void StartAudio();
  Quality GetQuality();

  // Channels.
  void MaybeEnableInput();
  void MaybeEnableExtras();
  void StartSession(std::shared_ptr<rtc::DataChannel> dc, auth::Grant g);
  void StartClipboard(std::shared_ptr<rtc::DataChannel> dc);
  void StartFiles(std::shared_ptr<rtc::DataChannel> dc);
  void OnSessionMessage(const std::shared_ptr<rtc::DataChannel>& dc, const std::string& text,
                        bool control);
  void ReplyAction(rtc::DataChannel& dc, SessionMsg r, const base::Error& err);
  void SessionTicker(std::shared_ptr<rtc::DataChannel> dc);
  struct DisplayList {
    std::vector<media::Display> list;
    uint32_t current = 0;
  };
  std::optional<DisplayList> ListDisplays();
  void SendDisplays(const std::string& errText);
  void AimInput();
  base::Error LockScreen();
  // Whether the curtain can be offered to a viewer with control, and if not why.
  bool CurtainOffered(bool control, std::string* why);
  void SetCurtain(const std::shared_ptr<rtc::DataChannel>& dc, SessionMsg r, bool on);

  std::shared_ptr<Signaling> s_;
  Config cfg_;
  std::shared_ptr<GrantBox> grants_;
  base::LoggerPtr log_;
  struct Life {
    base::Context ctx;
    base::CancelFunc cancel;
    explicit Life(std::pair<base::Context, base::CancelFunc> p)
        : ctx(std::move(p.first)), cancel(std::move(p.second)) {}
  } life_;
  const base::Context& ctx_ = life_.ctx;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::VideoTrack> track_;
  std::shared_ptr<PausableTrack> sending_;  // track_ as the stream writes to it
  std::shared_ptr<rtc::AudioTrack> audio_;  // null when sharing the sound is off
  // The sound is being sent: video takes what the estimate leaves it.
  std::shared_ptr<std::atomic<bool>> audioOn_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<rtc::BandwidthEstimator> bwe_;
  std::unique_ptr<VideoStream> video_;  // set by Init
  base::Queue<base::Error> failed_{1};
  base::Once streamOnce_;

  std::mutex thmu_;
  bool closing_ = false;
  std::list<std::thread> threads_;

  std::mutex mu_;
  bool connected_ = false;
  std::optional<auth::Grant> grant_;
  // The connection only keeps weak references to the channels the viewer opened: a channel
  // we stop holding goes away with its events, so each one we use is held here.
  std::shared_ptr<rtc::DataChannel> authDC_;
  std::shared_ptr<rtc::DataChannel> inputDC_;
  std::vector<std::shared_ptr<rtc::DataChannel>> extraDCs_;
  std::shared_ptr<input::Backend> backend_;
  Quality quality_;
  std::shared_ptr<input::Controller> ctrl_;
  std::shared_ptr<Unwatch> unwatch_;
  bool inputDone_ = false;
  bool locking_ = false;  // a lock action is under way
  std::shared_ptr<rtc::DataChannel> sessDC_;
  std::shared_ptr<clipboard::Sync> clipSync_;
  std::shared_ptr<rtc::DataChannel> clipDC_;
  std::shared_ptr<rtc::DataChannel> filesDC_;
  bool answered_ = false;
  std::vector<std::string> localCands_;  // gathered before the answer was sent
  bool detached_ = false;                // Detach was called
  bool sessionClosed_ = false;           // the viewer closed its "session" channel
  bool pathLost_ = false;                // this connection's path stopped carrying reports
};

}  // namespace host

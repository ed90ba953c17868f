// The host side of one incoming viewer session: answers the viewer's WebRTC offers, trickles
// ICE, authenticates the viewer on the "auth" channel, then streams the screen and serves the
// "input" and "session" channels the grant allows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "actions/curtain.h"
#include "auth/handshake.h"
#include "auth/verifier.h"
#include "base/context.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/sync.h"
#include "files/user.h"
#include "input/backend.h"
#include "media/display.h"
#include "media/source.h"
#include "rtc/rtc.h"

namespace host {

// What the service gives a session. Every function may be empty.
struct Config {
  // Opens the video source of the main display, encoding at `bitrate` (bits per second) from
  // its first frame on.
  std::function<base::Result<media::SourcePtr>(int bitrate)> NewSource;
  std::function<base::Result<std::vector<media::Display>>()> Displays;
  // Opens the source of one display at `bitrate`; preferred over NewSource, and makes
  // switching possible.
  std::function<base::Result<media::SourcePtr>(uint32_t display, int bitrate)> NewDisplaySource;
  // Opens the source of opts.Display at opts.Bitrate in opts.Codec (the codec the viewer's
  // offer takes); preferred over both above. Without it a viewer that takes no H.264 cannot
  // be served.
  std::function<base::Result<media::SourcePtr>(const media::Options& opts)> NewVideoSource;
  // Creates the input injector; empty = view-only host, control is never granted.
  std::function<base::Result<std::shared_ptr<input::Backend>>()> NewInput;
  std::shared_ptr<auth::Verifier> Verifier;
  auth::Approver Approve;
  // Signs the auth greeting with the device key so the viewer knows whom it talks to; empty =
  // an unsigned greeting, which viewers treat as unverified.
  auth::Signer Sign;
  bool ForceRelay = false;
  bool Clipboard = false;
  // Shares the computer's sound with a viewer who offers to receive it (after the grant).
  bool Audio = false;
  // The sound to capture (empty = what the default output plays); see rtc::AudioOptions.
  std::string AudioSource;
  // The file-system view the "files" channel serves; empty = the channel is refused.
  files::UserFunc FilesUser;
  // Told about every file received through the "files" channel.
  std::function<void(const std::string& path)> OnFileReceived;
  // Told the path of each file the viewer downloaded.
  std::function<void(const std::string& path)> OnFileSent;
  bool Actions = false;
  std::function<void(const std::string& peerID, bool control)> OnAuthorized;
  base::LoggerPtr Logger;

  // Seams for tests and special setups (empty = the defaults).
  // Creates the peer connection (default: rtc::HostAPI).
  std::function<base::Result<std::shared_ptr<rtc::PeerConnection>>(const rtc::Configuration&)>
      NewPeerConnection;
  // Local addresses ICE may use (empty = every interface).
  std::vector<std::string> LocalAddresses;
  // How long a viewer has to authenticate, counted from the start of the session however
  // often it renegotiates (0 = 130 s).
  std::chrono::milliseconds AuthDeadline{0};
  // How long the viewer may send no RTCP report before its path counts as lost: the picture
  // stops going out and the session waits for the viewer to come back (0 = 3 s; a browser
  // reports at least every 1.5 s while it receives).
  std::chrono::milliseconds PathSilence{0};
  // How long a session whose path was lost waits for the viewer to reconnect before it ends
  // as lost (0 = 60 s).
  std::chrono::milliseconds ViewerSilence{0};
  // Told when the viewer's path is lost (true) and when a connection carries it again (false);
  // the session stays listed as reconnecting meanwhile.
  std::function<void(const std::string& peerID, bool reconnecting)> OnReconnecting;
  // Locks the screen (default: actions::Lock).
  std::function<base::Error()> Lock;
  // Registers a local-input watch (default: input::WatchLocal).
  std::function<base::Result<std::function<void()>>(std::function<void()>)> WatchLocal;
  // Darkens the monitors for a viewer with control who asks for it; empty = this computer's
  // settings do not allow it. `localWon` is told when the local user took the screen back.
  std::function<base::Result<std::shared_ptr<actions::Curtain>>(std::function<void()> localWon)>
      NewCurtain;
  // Why the monitors cannot be darkened here although allowed; empty = they can.
  std::string CurtainUnavailable;
};

// The signaling session a host session runs over.
class Signaling {
 public:
  virtual ~Signaling() = default;
  virtual std::string ID() const = 0;
  virtual std::string PeerID() const = 0;
  virtual std::vector<rtc::ICEServer> ICEServers() const = 0;
  // Sends one signal payload (JSON text).
  virtual base::Error Send(std::string_view json) = 0;
  // Inbound signal payloads (raw JSON).
  virtual base::Queue<std::string>& Signals() = 0;
  // Ready once the session has ended; Err() then says why.
  virtual const base::Waitable& Done() const = 0;
  virtual base::Error Err() const = 0;
  // After Done: true when the session ended because the signaling path itself went away
  // (the server or either side's link to it), not because one side closed it.
  virtual bool Lost() const { return false; }
  virtual void Close() = 0;
};

// Runs one viewer session until the session, the connection or the authentication ends, or
// ctx is cancelled, and returns why it ended.
base::Error Serve(const base::Context& ctx, std::shared_ptr<Signaling> s, Config cfg);

// Flow-controlled sending on a data channel: binary messages wait while more than 768 KiB is
// buffered, until the buffer drains below 512 KiB. The channel counts its bytes until the
// peer acknowledged them, and the SCTP stack's send buffer holds 1 MiB: staying below that
// (with room for one more frame and the other channels' messages) keeps the stack from
// parking its sender, which costs up to 100 ms each time the buffer fills.
class DCSender {
 public:
  static constexpr uint64_t kHigh = 768 << 10;
  static constexpr uint64_t kLow = 512 << 10;
  // Keeps only a weak reference: the channel's owner decides how long it lives (the channel's
  // message handler usually holds the sender, which must not keep the channel in turn).
  explicit DCSender(const std::shared_ptr<rtc::DataChannel>& dc);
  base::Error Text(std::string_view s);
  // Fails with "host: files channel closed" when the channel closes while waiting.
  base::Error Binary(std::string_view b);

 private:
  std::weak_ptr<rtc::DataChannel> dc_;
  std::shared_ptr<base::Queue<int>> low_;
};

// The wire record of the "session" channel (both directions).
struct SessionMsg {
  std::string T;
  int64_t ID = 0;
  std::string A;
  std::string Quality;
  std::optional<bool> Adaptive;
  std::optional<bool> Block;
  std::optional<bool> LockOnEnd;
  std::optional<bool> On;  // "on": the curtain asked for, drawn, or lifted
  // "curtain_why" in "ready", when control is granted but the curtain is not offered:
  // "settings" (this computer's settings do not allow it) or "display" (its monitors
  // cannot be powered down).
  std::string CurtainWhy;
  std::string OS;
  bool Control = false;
  std::optional<std::string> Caps;  // JSON of actions::Caps
  bool OK = false;
  std::string Msg;
  std::optional<std::vector<media::Display>> Displays;
  uint32_t Current = 0;
};
std::string EncodeSessionMsg(const SessionMsg& m);
base::Result<SessionMsg> DecodeSessionMsg(std::string_view text);

}  // namespace host

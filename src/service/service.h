// The one long-lived Service of the process: it owns the user settings and their file, the
// status snapshot the control panel renders, the connection to the signaling server with its
// fail-over, the LAN listener, incoming sessions and their approval, outgoing connections,
// the recent targets and the update state.
//
// Every mutable field is guarded by one mutex, held only for short record updates and never
// across network calls, waits or callbacks into other objects. Changes wake the subscribers
// through one-slot queues after the lock is released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/handshake.h"
#include "base/context.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/sync.h"
#include "proto/proto.h"
#include "service/history.h"

namespace identity {
class Identity;
class KnownHosts;
}  // namespace identity
namespace sig {
class Client;
class Session;
}  // namespace sig

namespace service {

class InputGate;

using SysTime = std::chrono::system_clock::time_point;

// One recent outgoing target.
struct Recent {
  std::string Target;  // "target": a normalised device ID or the address as typed
  std::string Label;   // "label": the ID in display form, or the address
  SysTime At{};        // "at": the last successful connection

  bool operator==(const Recent&) const = default;
};

// The user settings, persisted in "settings.json".
struct Settings {
  std::string Server;  // "server": as typed (trimmed); empty means the built-in list
  bool AllowRequests = true;
  bool AllowControl = true;
  bool OneTime = true;
  bool LAN = true;
  bool AutoUpdate = true;
  bool Clipboard = true;
  bool Files = true;
  bool Audio = true;                    // "audio": share this computer's sound with viewers
  bool Curtain = false;  // "curtain": a viewer with control may keep the monitors dark
  std::vector<service::Recent> Recent;  // newest first, at most kMaxRecent

  bool operator==(const Settings&) const = default;
};

inline constexpr size_t kMaxRecent = 8;
// Notices kept for the status (the page shows each new one once).
inline constexpr size_t kMaxNotices = 20;

// Settings as the indented JSON of the settings file (keys in their fixed order, "recent"
// omitted when empty).
std::string EncodeSettings(const Settings& s);
// Decodes settings JSON over `defaults`: present keys override, absent keys keep the default
// and a key of the wrong type is skipped. Text that is not a JSON object leaves the defaults.
Settings DecodeSettings(std::string_view text, Settings defaults = {});

struct SessionInfo {
  std::string ID;    // the signaling session ID
  std::string Peer;  // the peer's ID in display form
  bool Incoming = false;
  bool Control = false;
  SysTime Since{};
  // An incoming session whose viewer's path was lost and that waits for it to come back.
  bool Reconnecting = false;
};

struct Request {
  std::string ID;    // 16 lowercase hexadecimal characters
  std::string Peer;  // the requesting device's ID in display form
  SysTime Expires{};
};

// Something the host's user should hear of after the fact: a wrong password typed by a
// viewer, a file taken from or put on this computer.
struct Notice {
  uint64_t ID = 0;  // increasing; the page shows each once
  std::string Text;
  SysTime At{};
};

struct UpdateStatus {
  bool Enabled = false;
  std::string Current;
  std::string Available;
  std::string Notes;
  std::string State;
  std::string Error;
  std::string Reason;  // why updates are not offered here, when that is known
};

// The snapshot returned by Service::Status.
struct Status {
  // Counts the changes this state has seen: a state with a lower number is older than one
  // already shown (replies and pushed states travel on different connections).
  uint64_t Revision = 0;
  std::string ID;
  std::string IDFormatted;
  std::string KeyFingerprint;  // of this device's key, for people to compare (identity::)
  std::string Server;
  std::string ServerState;
  std::string ServerError;
  std::string OneTime;
  bool HasPassword = false;
  std::vector<std::string> LANAddrs;
  std::string LANError;
  bool HostSupported = true;
  std::string Platform;
  std::string Desktop;       // the screen backend in use ("X11", "GNOME Wayland (PipeWire)")
  std::string DesktopError;  // why this desktop cannot be shared, when it cannot
  bool ScreenPermission = false;
  bool ControlPermission = false;
  std::vector<std::string> DefaultServers;
  std::string ConnectedVia;
  UpdateStatus Update;
  service::Settings Settings;
  std::vector<SessionInfo> Sessions;
  std::vector<service::Request> Requests;
  std::vector<service::Notice> Notices;  // the latest few, oldest first
  // The key fingerprint remembered for each recent target that has one.
  std::map<std::string, std::string> RecentKeys;
  // The latest incoming sessions that ended, newest first (at most kStatusHistory).
  std::vector<HistoryEntry> History;
};

// Sessions of the history carried in the status (the file keeps more).
inline constexpr size_t kStatusHistory = 20;

// The status as compact JSON, keys in their fixed order, lists never null, times in the
// local zone. The control API adds its own keys to this object.
std::string EncodeStatus(const Status& st);

// The normalised WebSocket address of a server address as typed: a bare host gets port
// 21116, "http"/"https" become "ws"/"wss", an empty or "/" path becomes "/ws".
base::Result<std::string> ServerURL(std::string_view text);
// The health check address ("/healthz" over http or https) of a normalised address.
base::Result<std::string> healthURL(const std::string& normalised);
// The built-in server list of this build.
std::vector<std::string> defaultServerList();
// Splits a comma-separated list, trimming pieces and dropping empty ones.
std::vector<std::string> SplitServerList(std::string_view text);
// The user-readable text of a connection error (empty error: disconnected).
std::string friendlyServerError(const base::Error& err);
// The user sentence of an outgoing connection error.
base::Error friendlyConnectError(const base::Error& err);

// One health probe result.
struct ProbeResult {
  std::string URL;
  std::chrono::nanoseconds RTT{0};
  base::Error Err;
};
// Probes every address at once; the queue delivers results as they finish and is closed
// after the last one.
std::shared_ptr<base::Queue<ProbeResult>> probeServers(const base::Context& ctx,
                                                       const std::vector<std::string>& urls);
// The successful probes of one 4-second pass, fastest first.
std::vector<ProbeResult> measureServers(const base::Context& ctx,
                                        const std::vector<std::string>& urls);
// The address to move to when one clearly beats the current one (below 60 % of its round
// trip and more than 15 ms faster), else empty. `results` are sorted fastest first.
std::string pickFaster(const std::vector<ProbeResult>& results, const std::string& current);

// What the host session of one incoming viewer may offer, decided from the settings when
// the session begins.
struct HostConfig {
  std::shared_ptr<auth::Verifier> Verifier;
  // Asks the user through the control panel; empty when requests are not allowed, so that
  // only a password or the one-time code admits the viewer.
  auth::Approver Approve;
  auth::Signer Sign;       // the device key, proving to the viewer whom it reached
  bool Input = false;      // remote input backend
  bool Actions = false;    // session actions (lock screen, ...)
  bool Clipboard = false;  // clipboard sync
  bool Files = false;      // file access of the current user
  bool Audio = false;      // the computer's sound (also for viewers without control)
  bool Curtain = false;    // the viewer may darken the monitors (with control only)
  bool RelayOnly = false;
  // Told the path of each file the viewer put on this computer, or took from it.
  std::function<void(const std::string& path)> OnFileReceived;
  std::function<void(const std::string& path)> OnFileSent;
  // Records the session once the viewer is authorised (peer ID, control granted).
  std::function<void(const std::string& peer, bool control)> OnAuthorized;
  // The viewer's input goes through this gate, which the host's user can close (StopControl).
  std::shared_ptr<InputGate> Gate;
  base::LoggerPtr Logger;
  // Local addresses the session's ICE may use; empty = every interface but loopback.
  std::vector<std::string> LocalAddresses;
  // How long the viewer has to authenticate, from the start of the session; 0 = the host
  // session's own limit (130 s).
  std::chrono::milliseconds AuthDeadline{0};
  // How long a viewer whose path was lost is waited for; 0 = the host session's own limit.
  std::chrono::milliseconds ViewerSilence{0};
  // Told when the viewer's path is lost (true) and when it is back (false).
  std::function<void(const std::string& peer, bool reconnecting)> OnReconnecting;
};

// Runs the host side of one accepted session until it ends; the reason as an error.
using ServeFunc = std::function<base::Error(const base::Context&, std::shared_ptr<sig::Session>,
                                            const HostConfig&)>;
// Installs a verified update package; on success the application is already quitting.
using Installer = std::function<base::Error(const std::string& path, const proto::Update&)>;
// The screen backend that serves this desktop, or why none can.
struct DesktopInfo {
  std::string Backend;
  std::string Problem;
};
// Checks a permission, asking the system to prompt when the flag is set.
using PermissionFunc = std::function<bool(bool prompt)>;

// Knobs for the application assembly and tests. Empty members take the defaults.
struct Options {
  base::LoggerPtr Logger;
  // Built-in server list; empty means the build's list.
  std::optional<std::vector<std::string>> DefaultServers;
  PermissionFunc ScreenPermission;       // default: the screen capture's check
  PermissionFunc ControlPermission;      // default: the input injection's check
  std::function<DesktopInfo()> Desktop;  // default: what the screen capture finds
  ServeFunc Serve;                       // default: the host session (ServeHost)
  // Wall-clock time for the times shown (sessions, requests, recent).
  std::function<SysTime()> Now;
  // The pause after a failed dial; returns false when the context ended first.
  std::function<bool(const base::Context&, base::Clock::duration)> Pause;
  base::Clock::duration BusyRecheck = std::chrono::seconds(15);
  base::Clock::duration FasterCheck = std::chrono::minutes(10);
  // The download of an offered package; default update::Download.
  std::function<base::Result<std::string>(const base::Context&, const std::string& server,
                                          const proto::Update&, const std::string& dir)>
      Download;
  // Whether the build carries a valid release key; default update::publicKey().
  std::function<bool()> HasReleaseKey;
  // The LAN listener's address; empty means its default.
  std::string LANAddr;
  // The LAN direct dial of an address; default: the direct client.
  std::function<base::Result<std::shared_ptr<sig::Session>>(
      const base::Context&, const std::string& addr, std::shared_ptr<identity::Identity>)>
      DialLAN;
  // PBKDF2 count of a new verifier; zero means the verifier's default.
  int VerifierIterations = 0;
  // Local addresses incoming sessions' ICE may use; empty = every interface but loopback
  // (tests on a loopback-only network list 127.0.0.1).
  std::vector<std::string> HostLocalAddresses;
  // Gives the allocator's free memory back to the system; run after each incoming session
  // ends. Default base::ReleaseFreeMemory.
  std::function<void()> ReleaseMemory;
  // How long an incoming viewer has to authenticate; 0 = the host session's own limit.
  std::chrono::milliseconds AuthDeadline{0};
  // How long a viewer whose path was lost is waited for; 0 = the host session's own limit.
  std::chrono::milliseconds ViewerSilence{0};
  // Incoming sessions not authenticated yet, at once and from one caller; 0 = the defaults
  // below (a setup that plans many sessions of its own raises them, as with the server's).
  size_t UnauthenticatedShare = 0;
  size_t UnauthenticatedPerCaller = 0;
};

// Incoming sessions whose viewer has not authenticated yet: each holds one of the server's
// eight session slots of this device, a connection here and perhaps a request to the user.
// At most this many at once, fewer than the slots...
inline constexpr size_t kUnauthenticatedShare = 6;
// ...and at most this many from one caller (the server lets one caller have two slots), so
// that a few keys cannot fill them. A request beyond either is declined as busy at once, which
// frees its slot at the server again.
inline constexpr size_t kUnauthenticatedPerCaller = 1;

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Opens the service from the configuration directory: identity, verifier and settings.
  // The service is not started.
  static base::Result<std::shared_ptr<Service>> Open(const std::string& dir, Options opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  service::Status Status();
  // A queue that receives a signal when something changed (at most one pending), and the
  // action that unsubscribes it.
  std::pair<std::shared_ptr<base::Queue<bool>>, std::function<void()>> Subscribe();
  // Changes the settings all or nothing; restarts the connection when the server or LAN
  // setting changed.
  base::Error UpdateSettings(const std::function<void(service::Settings&)>& mutate);
  base::Error SetPassword(std::string_view password);
  base::Error ClearPassword();
  base::Error NewOneTime();
  void SetApp(std::string platform, std::string version);
  void SetInstaller(Installer installer);
  // Why this copy does not update itself (shown instead of the update controls), e.g. when
  // the package manager installed it.
  void SetUpdateReason(std::string reason);
  // Why this computer cannot share its screen although the desktop could (media plug-ins
  // missing, with the package to install); empty when nothing is missing.
  void SetMediaProblem(std::string problem);

  // Begins (or restarts) the connection context.
  void Start();
  // Ends all tracked sessions and the connection context, and waits for it to wind down.
  void Close();

  // Asks to install the current offer now.
  base::Error InstallUpdate();

  // Delivers the user's answer to a pending request.
  base::Error Decide(const std::string& requestID, bool allow, bool control);
  // Opens an outgoing session to a device ID or a LAN address; errors are user sentences.
  base::Result<std::shared_ptr<sig::Session>> Connect(const base::Context& ctx,
                                                      std::string_view target);
  void ForgetRecent(const std::string& target);
  void Disconnect(const std::string& sessionID);
  // Takes control back from an incoming session's viewer: its input is no longer injected
  // (what it held down is let go) and the session shows as viewing; the picture goes on.
  void StopControl(const std::string& sessionID);
  bool RequestPermission(const std::string& kind);

  const std::string& Dir() const { return dir_; }
  std::shared_ptr<identity::Identity> Ident() const { return ident_; }
  // The hosts' keys this device has seen as a viewer ("known_hosts.json").
  std::shared_ptr<identity::KnownHosts> KnownHosts() const { return known_; }
  std::shared_ptr<auth::Verifier> Verifier() const { return verifier_; }

  // Internal operations, public for the tests of this module.
  void offered(const proto::Update& offer, const std::string& server);
  void fetchAndInstall(bool now);
  void setUpd(const std::string& state, const std::string& err);
  bool busy();
  // The user's answer as (allow, control).
  base::Result<std::pair<bool, bool>> approve(const base::Context& ctx, const std::string& peer);
  void serve(const base::Context& ctx, std::shared_ptr<sig::Session> s);
  // Takes a place in the unauthenticated share for an incoming session of `peer` before it is
  // accepted; false when the share, or the caller's part of it, is full.
  bool admit(const std::string& sessionID, const std::string& peer);
  // Gives the place back (the session was not accepted, was authorised, or ended).
  void leaveShare(const std::string& sessionID);
  void remember(const std::string& target);
  void changed();
  // Tells the host's user (panel and desktop notification) about text.
  void notice(std::string text);
  std::string settingsPath() const;
  std::string historyPath() const;
  // The history of an incoming session: opened before it is served, filled in as the viewer
  // gets in and files cross, and written to the history file when it ends (if it got in).
  void historyOpen(const std::string& sessionID, const std::shared_ptr<sig::Session>& s);
  void historyApproved(const std::string& sessionID);
  void historyAuthorized(const std::string& sessionID, bool control);
  void historyFile(const std::string& sessionID, const std::string& path, bool sent);
  void historyClose(const std::string& sessionID);
  // The screen backend, from the option when set (tests), else from the screen capture.
  DesktopInfo desktop() const;

 private:
  struct Pending;
  struct Tracked;
  struct Ctx;
  struct Live;

  Service(std::string dir, std::shared_ptr<identity::Identity> ident,
          std::shared_ptr<auth::Verifier> verifier, Options opts);

  base::Error saveLocked();
  void setServer(std::shared_ptr<sig::Client> client, const std::string& state,
                 const std::string& err);
  void run(const base::Context& ctx, service::Settings settings);
  void serverLoop(const base::Context& ctx, const std::vector<std::string>& urls);
  base::Result<std::pair<std::shared_ptr<sig::Client>, std::string>> dialAny(
      const base::Context& ctx, const std::vector<std::string>& urls);
  std::string fasterServer(const base::Context& ctx, const std::vector<std::string>& urls,
                           const std::string& current);
  bool idle();
  HostConfig hostConfig(const std::string& sessionID, std::shared_ptr<sig::Session> s);
  // Starts the LAN listener and its accept thread (joined by run).
  std::thread startLAN(const base::Context& ctx);
  base::Result<std::shared_ptr<sig::Session>> dialLAN(const base::Context& ctx,
                                                      const std::string& addr);
  static void closeSession(const std::shared_ptr<sig::Session>& s);
  void track(const std::string& id, SessionInfo info, std::shared_ptr<sig::Session> s);
  void untrack(const std::string& id);
  // Marks a tracked session as waiting for its viewer to come back, or not.
  void reconnecting(const std::string& id, bool on);
  SysTime now() const;
  // Runs fn on a thread of its own, counted for Close.
  void spawn(std::function<void()> fn);

  const std::string dir_;
  const std::shared_ptr<identity::Identity> ident_;
  const std::shared_ptr<auth::Verifier> verifier_;
  const std::shared_ptr<identity::KnownHosts> known_;
  const base::LoggerPtr log_;
  const Options opts_;

  mutable std::mutex mu_;
  std::string id_;
  service::Settings settings_;
  std::string serverState_;
  std::string serverErr_;
  std::shared_ptr<sig::Client> client_;
  std::vector<std::string> lanAddrs_;
  std::string lanErr_;
  std::map<std::string, std::shared_ptr<Tracked>> sessions_;
  // Ends an incoming session's host side by its ID. A session whose signaling was lost goes
  // on over its media connection, which closing the signaling session no longer reaches.
  std::map<std::string, base::CancelFunc> serving_;
  std::map<std::string, std::shared_ptr<InputGate>> gates_;  // by incoming session ID
  std::map<std::string, std::shared_ptr<Pending>> requests_;
  std::string mediaProblem_;
  std::deque<service::Notice> notices_;
  // Ended incoming sessions, newest first (the history file's contents), and those going on.
  std::deque<HistoryEntry> history_;
  std::map<std::string, Live> live_;
  uint64_t lastNotice_ = 0;
  // Incoming sessions not authorised yet: the caller by session ID.
  std::map<std::string, std::string> unauth_;
  std::set<std::shared_ptr<base::Queue<bool>>> subs_;
  uint64_t revision_ = 0;  // bumped by every change announced to subscribers
  std::shared_ptr<Ctx> running_;  // the connection context (stop action and done signal)
  std::string connectedVia_;
  std::string lastGood_;
  std::string platform_;
  std::string version_;
  Installer installer_;
  std::string updateReason_;
  std::optional<proto::Update> offer_;
  std::string offerURL_;
  std::string updState_;
  std::string updErr_;
  std::string updPath_;
  bool updBusy_ = false;

  // Work on threads of its own (update fetches, served sessions, outgoing session
  // watchers): each holds the service alive and ends with `life_`; Close waits for them.
  base::Context life_;
  base::CancelFunc endLife_;
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int active_ = 0;
};

}  // namespace service

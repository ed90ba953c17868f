// Incoming sessions handed to the host session, and outgoing connections by device ID or
// LAN address.
#include <filesystem>
#include <map>

#include "auth/verifier.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/memory.h"
#include "base/strings.h"
#include "direct/direct.h"
#include "identity/identity.h"
#include "service/host_session.h"
#include "service/input_gate.h"
#include "service/internal.h"
#include "signal/client.h"
#include "signal/session.h"

namespace service {

namespace {

bool Has(const std::string& lower, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// What a person reads when a connection could not be made: whole sentences, never the
// protocol's codes or a socket's error text (those go to the log).
base::Error friendlyConnectError(const base::Error& err) {
  if (const auto* e = base::As<sig::Error>(err)) {
    static const std::map<std::string, const char*, std::less<>> byCode = {
        {"busy", "The remote device is busy. Try again in a moment."},
        {"denied", "The remote device declined the connection."},
        {"offline", "The remote device is offline."},
        {"rate_limited", "Too many attempts. Wait a minute and try again."},
        {"timeout", "The remote device did not answer. Try again in a moment."},
        {"peer_left", "The remote device went away before the connection was made."},
        {"bad_request", "The server could not handle this request. Try again, or update Corvane."},
        {"canceled", "The connection was cancelled."},
    };
    auto it = byCode.find(e->Code);
    if (it != byCode.end()) return base::Error::New(it->second);
    return base::Error::New("The connection could not be made. Corvane's log has the details.");
  }
  const std::string lower = base::ToLower(err.Message());
  if (Has(lower, {"connection refused"})) {
    return base::Error::New(
        "Nothing is listening at that address. Is Corvane running there with LAN access on?");
  }
  if (Has(lower, {"resolve", "host not found", "no such host", "name or service not known"})) {
    return base::Error::New(
        "No computer with that name was found. Check the address, or connect by device ID.");
  }
  if (Has(lower, {"timed out", "timeout", "deadline"})) {
    return base::Error::New(
        "The computer at that address did not answer. Check the address and that Corvane runs "
        "there with LAN access on.");
  }
  if (Has(lower, {"unreachable", "no route"})) {
    return base::Error::New("That address cannot be reached from this computer's network.");
  }
  if (Has(lower, {"handshake", "unexpected"})) {
    return base::Error::New("The computer at that address did not answer as Corvane does.");
  }
  return base::Error::New("The connection could not be made. Corvane's log has the details.");
}

void Service::track(const std::string& id, SessionInfo info, std::shared_ptr<sig::Session> s) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto t = std::make_shared<Tracked>();
    // A viewer coming back authenticates on its new connection before its path counts as
    // back: the session stays reconnecting until then.
    if (auto it = sessions_.find(id); it != sessions_.end())
      info.Reconnecting = info.Reconnecting || it->second->info.Reconnecting;
    t->info = std::move(info);
    t->s = std::move(s);
    sessions_[id] = std::move(t);
  }
  changed();
}

bool Service::admit(const std::string& sessionID, const std::string& peer) {
  std::lock_guard<std::mutex> lk(mu_);
  size_t own = 0;
  for (const auto& [id, caller] : unauth_) own += caller == peer;
  const size_t share =
      opts_.UnauthenticatedShare ? opts_.UnauthenticatedShare : kUnauthenticatedShare;
  const size_t perCaller =
      opts_.UnauthenticatedPerCaller ? opts_.UnauthenticatedPerCaller : kUnauthenticatedPerCaller;
  if (unauth_.size() >= share || own >= perCaller) return false;
  unauth_[sessionID] = peer;
  return true;
}

void Service::leaveShare(const std::string& sessionID) {
  std::lock_guard<std::mutex> lk(mu_);
  unauth_.erase(sessionID);
}

void Service::reconnecting(const std::string& id, bool on) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second->info.Reconnecting == on) return;
    it->second->info.Reconnecting = on;
  }
  changed();
}

void Service::untrack(const std::string& id) {
  bool removed = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    removed = sessions_.erase(id) > 0;
  }
  if (removed) changed();
}

HostConfig Service::hostConfig(const std::string& sessionID, std::shared_ptr<sig::Session> s) {
  service::Settings settings;
  {
    std::lock_guard<std::mutex> lk(mu_);
    settings = settings_;
  }
  HostConfig cfg;
  cfg.Verifier = verifier_;
  if (ident_) cfg.Sign = [ident = ident_](std::string_view msg) { return ident->Sign(msg); };
  if (settings.AllowRequests) {
    std::weak_ptr<Service> weak = weak_from_this();
    cfg.Approve = [weak](const base::Context& ctx,
                         const std::string& peer) -> base::Result<auth::Decision> {
      auto self = weak.lock();
      if (!self) return base::ErrCanceled();
      auto d = self->approve(ctx, peer);
      if (!d.ok()) return d.error();
      return auth::Decision{d->first, d->second};
    };
  }
  cfg.Audio = settings.Audio;
  if (settings.AllowControl) {
    cfg.Input = true;
    cfg.Actions = true;
    cfg.Clipboard = settings.Clipboard;
    cfg.Files = settings.Files;
    cfg.Curtain = settings.Curtain;
  }
  cfg.RelayOnly = false;
  std::weak_ptr<Service> weak = weak_from_this();
  std::weak_ptr<sig::Session> ws = s;
  if (cfg.Approve) {
    // A request the user allowed is how this viewer got in.
    cfg.Approve = [weak, sessionID, inner = std::move(cfg.Approve)](
                      const base::Context& ctx,
                      const std::string& peer) -> base::Result<auth::Decision> {
      auto d = inner(ctx, peer);
      if (d.ok() && d->Allow) {
        if (auto self = weak.lock()) self->historyApproved(sessionID);
      }
      return d;
    };
  }
  cfg.OnAuthorized = [weak, ws, sessionID](const std::string& peer, bool control) {
    auto self = weak.lock();
    if (!self) return;
    self->historyAuthorized(sessionID, control);
    SessionInfo info;
    info.ID = sessionID;
    info.Peer = proto::FormatID(peer);
    info.Incoming = true;
    info.Control = control;
    info.Since = self->now();
    self->leaveShare(sessionID);
    self->track(sessionID, std::move(info), ws.lock());
  };
  // The host's user hears of files leaving or arriving, not only the log.
  const std::string peer = s ? proto::FormatID(s->PeerID) : std::string();
  auto fileName = [](const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  };
  cfg.OnFileReceived = [weak, peer, fileName, sessionID](const std::string& path) {
    if (auto self = weak.lock()) {
      self->historyFile(sessionID, path, false);
      self->notice(peer + " put \u201c" + fileName(path) + "\u201d on this computer.");
    }
  };
  cfg.OnFileSent = [weak, peer, fileName, sessionID](const std::string& path) {
    if (auto self = weak.lock()) {
      self->historyFile(sessionID, path, true);
      self->notice(peer + " copied \u201c" + fileName(path) + "\u201d from this computer.");
    }
  };
  cfg.Gate = std::make_shared<InputGate>();
  {
    std::lock_guard<std::mutex> lk(mu_);
    gates_[sessionID] = cfg.Gate;
  }
  cfg.Logger = log_;
  cfg.LocalAddresses = opts_.HostLocalAddresses;
  cfg.AuthDeadline = opts_.AuthDeadline;
  cfg.ViewerSilence = opts_.ViewerSilence;
  cfg.OnReconnecting = [weak, sessionID](const std::string&, bool on) {
    if (auto self = weak.lock()) self->reconnecting(sessionID, on);
  };
  return cfg;
}

void Service::serve(const base::Context& ctx, std::shared_ptr<sig::Session> s) {
  const std::string id = s->ID;
  const std::string peer = s->PeerID;
  historyOpen(id, s);
  HostConfig cfg = hostConfig(id, s);
  auto [sctx, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard<std::mutex> lk(mu_);
    serving_[id] = cancel;
  }
  base::Error err = opts_.Serve ? opts_.Serve(sctx, s, cfg) : ServeHost(sctx, s, cfg);
  {
    std::lock_guard<std::mutex> lk(mu_);
    serving_.erase(id);
    unauth_.erase(id);
    gates_.erase(id);
  }
  cancel();
  log_->Info("incoming session ended", {{"peer", peer}, {"err", err}});
  historyClose(id);
  untrack(id);
  // A session frees some tens of megabytes (frames, the encoder's pictures, transport
  // buffers), much of it in the arenas of its threads; what the allocator can give back goes
  // back now rather than staying with a process that may see no viewer for weeks.
  if (opts_.ReleaseMemory)
    opts_.ReleaseMemory();
  else
    base::ReleaseFreeMemory();
}

base::Result<std::shared_ptr<sig::Session>> Service::Connect(const base::Context& ctx,
                                                             std::string_view typed) {
  const std::string target(base::TrimSpace(typed));
  if (target.empty()) return base::Error::New("Enter the ID or address of the other computer.");
  base::Result<std::shared_ptr<sig::Session>> s = base::Error::New("not connected");
  auto [norm, isID] = proto::NormalizeID(target);
  if (isID) {
    std::shared_ptr<sig::Client> client;
    std::string own;
    {
      std::lock_guard<std::mutex> lk(mu_);
      client = client_;
      own = id_;
    }
    if (!client) {
      return base::Error::New(
          "Corvane is not connected to its server. Check Settings, or connect by IP address "
          "on the local network.");
    }
    if (norm == own) return base::Error::New("That is this computer's own ID.");
    s = client->Connect(ctx, norm);
  } else if (opts_.DialLAN) {
    s = opts_.DialLAN(ctx, target, ident_);
  } else {
    s = dialLAN(ctx, target);
  }
  if (!s.ok()) {
    log_->Info("connect failed", {{"target", target}, {"err", s.error()}});
    return friendlyConnectError(s.error());
  }
  remember(target);
  auto sess = *s;
  SessionInfo info;
  info.ID = sess->ID;
  info.Peer = proto::FormatID(sess->PeerID);
  info.Incoming = false;
  info.Control = false;
  info.Since = now();
  track(sess->ID, std::move(info), sess);
  spawn([this, sess] {
    const base::Waitable* w[] = {&sess->Done(), &life_.Done()};
    base::WaitAny(w);
    untrack(sess->ID);
  });
  return sess;
}

base::Result<std::shared_ptr<sig::Session>> Service::dialLAN(const base::Context& ctx,
                                                             const std::string& addr) {
  return direct::Dial(ctx, addr, *ident_);
}

void Service::StopControl(const std::string& sessionID) {
  std::shared_ptr<InputGate> gate;
  bool was = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = gates_.find(sessionID); it != gates_.end()) gate = it->second;
    if (auto it = sessions_.find(sessionID); it != sessions_.end() && gate) {
      was = it->second->info.Control;
      it->second->info.Control = false;
    }
  }
  if (!gate) return;
  gate->Close();
  if (was) {
    log_->Info("control taken back", {{"session", sessionID}});
    changed();
  }
}

void Service::historyOpen(const std::string& sessionID, const std::shared_ptr<sig::Session>& s) {
  Live l;
  auto [norm, isID] = proto::NormalizeID(s->PeerID);
  l.entry.Peer = isID ? proto::FormatID(norm) : s->PeerID;
  // A caller that came without the server is known by its address.
  if (!isID) l.entry.Address = s->PeerID;
  if (auto key = base::Base64Decode(s->PeerPubKey)) {
    l.entry.KeyFingerprint = identity::KeyFingerprint(*key);
  }
  l.oneTimeBefore = verifier_ ? verifier_->OneTime() : std::string();
  std::lock_guard<std::mutex> lk(mu_);
  live_[sessionID] = std::move(l);
}

void Service::historyApproved(const std::string& sessionID) {
  std::lock_guard<std::mutex> lk(mu_);
  if (auto it = live_.find(sessionID); it != live_.end()) it->second.approved = true;
}

void Service::historyAuthorized(const std::string& sessionID, bool control) {
  const std::string oneTime = verifier_ ? verifier_->OneTime() : std::string();
  std::lock_guard<std::mutex> lk(mu_);
  auto it = live_.find(sessionID);
  if (it == live_.end()) return;
  Live& l = it->second;
  l.authorized = true;
  l.entry.Start = now();
  l.entry.Control = control;
  // A right one-time proof uses the code up, so a changed code tells it was the one used.
  if (l.approved)
    l.entry.Auth = "approved";
  else if (!l.oneTimeBefore.empty() && oneTime != l.oneTimeBefore)
    l.entry.Auth = "one_time";
  else
    l.entry.Auth = "password";
}

void Service::historyFile(const std::string& sessionID, const std::string& path, bool sent) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  FileRecord f;
  auto slash = path.find_last_of('/');
  f.Name = slash == std::string::npos ? path : path.substr(slash + 1);
  f.Size = ec ? -1 : static_cast<int64_t>(size);
  f.Sent = sent;
  std::lock_guard<std::mutex> lk(mu_);
  auto it = live_.find(sessionID);
  if (it == live_.end() || it->second.entry.Files.size() >= kMaxHistoryFiles) return;
  it->second.entry.Files.push_back(std::move(f));
}

void Service::historyClose(const std::string& sessionID) {
  base::Error err;
  {
    // Written under the lock, as the settings are: a small local file, and two sessions
    // ending at once must not write their histories out of order.
    std::lock_guard<std::mutex> lk(mu_);
    auto it = live_.find(sessionID);
    if (it == live_.end()) return;
    Live l = std::move(it->second);
    live_.erase(it);
    if (!l.authorized) return;
    l.entry.End = now();
    history_.push_front(std::move(l.entry));
    while (history_.size() > kMaxHistory) history_.pop_back();
    err = base::WriteFileAtomic(historyPath(),
                                EncodeHistory({history_.begin(), history_.end()}), 0600);
  }
  if (err) log_->Warn("write session history", {{"err", err}});
  changed();
}

void Service::Disconnect(const std::string& sessionID) {
  std::shared_ptr<sig::Session> s;
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = sessions_.find(sessionID);
    if (it != sessions_.end()) s = it->second->s;
    if (auto sv = serving_.find(sessionID); sv != serving_.end()) cancel = sv->second;
  }
  if (cancel) cancel();
  if (s) s->Close();
}

}  // namespace service

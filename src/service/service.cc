// Opening the service, the settings and their file, the status snapshot, change
// notification, and the update offers.
#include "service/service.h"

#include <algorithm>
#include <utility>

#include "auth/verifier.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/memory.h"
#include "base/strings.h"
#include "identity/identity.h"
#include "identity/known_hosts.h"
#include "input/native.h"
#include "media/source.h"
#include "service/internal.h"
#include "update/update.h"

namespace service {

// Identity and verifier are required and their errors end the opening; settings and history are
// optional. All of it is loaded before the pointer is returned, which is why the fields are filled
// here without mu_.
base::Result<std::shared_ptr<Service>> Service::Open(const std::string& dir, Options opts) {
  // The host runs unattended for months, and every session starts and ends its own threads
  // (pipeline, encoder, transport): the allocator must not keep what they freed.
  base::TuneAllocatorForLongRun();
  auto log = base::OrDefault(opts.Logger);
  auto ident = identity::Identity::LoadOrCreate(base::JoinPath(dir, "identity.json"));
  if (!ident.ok()) return ident.error();
  if ((*ident)->Regenerated()) {
    log->Warn(
        "identity was copied from another computer (cloned disk); created a new one, this "
        "device gets a new ID");
  }
  auth::VerifierOptions vo;
  vo.Iterations = opts.VerifierIterations;
  auto verifier = auth::OpenVerifier(base::JoinPath(dir, "host.json"), vo);
  if (!verifier.ok()) return verifier.error();

  // The constructor is private, which rules out make_shared. opts is moved from here on, so the
  // logger and the iteration count had to be read above.
  std::shared_ptr<Service> s(new Service(dir, *ident, *verifier, std::move(opts)));
  // Someone guessing at the password is worth knowing about while it happens.
  std::weak_ptr<Service> weak = s;
  // The service owns the verifier, so a strong pointer in this callback would form a cycle and
  // keep both alive for ever. The weak one makes a late call do nothing.
  s->verifier_->SetOnWrong([weak](const std::string& caller, bool locked) {
    auto self = weak.lock();
    if (!self) return;
    auto [norm, isID] = proto::NormalizeID(caller);
    std::string who = caller.empty() ? std::string("A viewer")
                      : isID        ? proto::FormatID(norm)
                                    : caller;
    self->notice(locked ? who + " typed a wrong password too often and is locked out for five "
                                "minutes."
                        : who + " typed a wrong password.");
  });
  // A missing or damaged settings file is no error: the defaults stand for what is missing.
  if (auto text = base::ReadFile(s->settingsPath()); text.ok()) {
    s->settings_ = DecodeSettings(*text, s->settings_);
  }
  if (auto text = base::ReadFile(s->historyPath()); text.ok()) {
    auto h = DecodeHistory(*text);
    s->history_.assign(h.begin(), h.end());
  }
  // Only the off state has to be passed on. A failure is logged and does not stop the service from
  // opening.
  if (!s->settings_.OneTime) {
    if (auto err = s->verifier_->SetOneTimeEnabled(false)) {
      s->log_->Warn("disable one-time code", {{"err", err}});
    }
  }
  if (DesktopInfo d = s->desktop(); d.Problem.empty())
    s->log_->Info("screen backend", {{"backend", d.Backend}});
  else
    s->log_->Warn(d.Problem);

  return s;
}

// Members are initialised in the order the class declares them, not the order written here. known_
// reads the member dir_ because the parameter has been moved by then, and log_ takes the logger
// out of opts before opts_ moves it. Reordering the declarations would break this.
Service::Service(std::string dir, std::shared_ptr<identity::Identity> ident,
                 std::shared_ptr<auth::Verifier> verifier, Options opts)
    : dir_(std::move(dir)),
      ident_(std::move(ident)),
      verifier_(std::move(verifier)),
      known_(std::make_shared<identity::KnownHosts>(
          dir_.empty() ? std::string() : base::JoinPath(dir_, "known_hosts.json"))),
      log_(base::OrDefault(opts.Logger)),
      opts_(std::move(opts)),
      life_(base::Context::Background()) {
  id_ = ident_->LastID();
  std::tie(life_, endLife_) = base::WithCancel(base::Context::Background());
}

// Threads started by spawn hold the service alive, so none of them is still running its function
// when this runs. It waits for nothing; an orderly end is the work of Close.
Service::~Service() {
  endLife_();
}

std::string Service::settingsPath() const {
  return base::JoinPath(dir_, "settings.json");
}

std::string Service::historyPath() const {
  return base::JoinPath(dir_, "history.json");
}

SysTime Service::now() const {
  return opts_.Now ? opts_.Now() : std::chrono::system_clock::now();
}

void Service::spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(wgMu_);
    // Counted before the thread exists, so Close cannot see zero between this call and the
    // thread's first step.
    ++active_;
  }
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    // This lock is released before the thread drops its captured self. That pointer may be the
    // last one, and the mutex must not be destroyed while it is held.
    std::lock_guard<std::mutex> lk(self->wgMu_);
    if (--self->active_ == 0) self->wgCv_.notify_all();
  }).detach();
}

// The caller holds mu_, which keeps the file in step with settings_ when two changes come close
// together. On an error settings_ is left as it is, and undoing the change is up to the caller.
base::Error Service::saveLocked() {
  std::string text = EncodeSettings(settings_);
  if (auto err = base::MkdirAll(dir_, 0700)) return err;
  return base::WriteFileAtomic(settingsPath(), text, 0600);
}

// Takes mu_ itself, so it must not be called with the mutex held. The desktop's own problem comes
// first; a media problem is reported only when the desktop has none.
DesktopInfo Service::desktop() const {
  if (opts_.Desktop) return opts_.Desktop();
  media::DesktopBackend d = media::CurrentDesktop();
  if (d.Problem.empty()) {
    std::lock_guard<std::mutex> lk(mu_);
    d.Problem = mediaProblem_;
  }
  return {d.Backend, d.Problem};
}

service::Status Service::Status() {
  const bool releaseKey =
      opts_.HasReleaseKey ? opts_.HasReleaseKey() : update::publicKey().has_value();
  // Fetched before the lock below because desktop() locks the same mutex, which is not recursive.
  const DesktopInfo desk = desktop();
  std::lock_guard<std::mutex> lk(mu_);
  service::Status st;
  st.Revision = revision_;
  st.ID = id_;
  if (ident_) st.KeyFingerprint = identity::KeyFingerprint(ident_->PublicKeyBytes());
  // A target gets an entry only when its key is known, decodes and yields a fingerprint; the
  // others are left out of the map rather than listed empty.
  for (const auto& r : settings_.Recent) {
    auto k = known_->Find(r.Target);
    if (!k) continue;
    if (auto raw = base::Base64Decode(k->Key)) {
      std::string fp = identity::KeyFingerprint(*raw);
      if (!fp.empty()) st.RecentKeys[r.Target] = fp;
    }
  }
  st.IDFormatted = proto::FormatID(id_);
  st.Server = settings_.Server;
  st.ServerState = serverState_.empty() ? "off" : serverState_;
  st.ServerError = serverErr_;
  st.OneTime = verifier_->OneTime();
  st.HasPassword = verifier_->HasPassword();
  st.LANAddrs = lanAddrs_;
  st.LANError = lanErr_;
  st.HostSupported = desk.Problem.empty();
  st.Platform = "linux";
  st.Desktop = desk.Backend;
  st.DesktopError = desk.Problem;
  st.ScreenPermission =
      opts_.ScreenPermission ? opts_.ScreenPermission(false) : media::ScreenPermission(false);
  st.ControlPermission =
      opts_.ControlPermission ? opts_.ControlPermission(false) : input::Permission(false);
  st.DefaultServers = opts_.DefaultServers ? *opts_.DefaultServers : defaultServerList();
  st.ConnectedVia = connectedVia_;
  // Needs both a release key to check packages with and an installer to run them; fetchAndInstall
  // asks for the same two before it starts.
  st.Update.Enabled = releaseKey && installer_ != nullptr;
  st.Update.Current = version_;
  if (offer_) {
    st.Update.Available = offer_->Version;
    st.Update.Notes = offer_->Notes;
  }
  st.Update.State = updState_;
  st.Update.Error = updErr_;
  if (!st.Update.Enabled) st.Update.Reason = updateReason_;
  st.Settings = settings_;
  for (const auto& [id, t] : sessions_) st.Sessions.push_back(t->info);
  // The map yields sessions in the order of their IDs. Sorting puts the oldest first, and the
  // stable sort keeps sessions with equal times in the same order from one status to the next.
  std::stable_sort(st.Sessions.begin(), st.Sessions.end(),
                   [](const SessionInfo& a, const SessionInfo& b) { return a.Since < b.Since; });
  for (const auto& [id, p] : requests_) {
    // An answered request stays in the map until approve wakes and erases it. Skipping it here
    // takes it off the panel as soon as Decide has marked it.
    if (!p->answered) st.Requests.push_back(p->req);
  }
  st.Notices.assign(notices_.begin(), notices_.end());
  st.History.assign(history_.begin(),
                    history_.begin() + std::min(history_.size(), kStatusHistory));
  std::stable_sort(
      st.Requests.begin(), st.Requests.end(),
      [](const service::Request& a, const service::Request& b) { return a.Expires < b.Expires; });
  return st;
}

std::pair<std::shared_ptr<base::Queue<bool>>, std::function<void()>> Service::Subscribe() {
  // One slot is enough because a signal only says that something changed. Several changes before
  // the reader wakes collapse into one, and the reader then fetches the whole status.
  auto q = std::make_shared<base::Queue<bool>>(1);
  {
    std::lock_guard<std::mutex> lk(mu_);
    subs_.insert(q);
  }
  // The action may be called after the service is gone, so it must not keep it alive. Until it is
  // called, subs_ holds on to the queue.
  std::weak_ptr<Service> weak = weak_from_this();
  return {q, [weak, q] {
            if (auto self = weak.lock()) {
              std::lock_guard<std::mutex> lk(self->mu_);
              self->subs_.erase(q);
            }
          }};
}

// Takes mu_, so callers release it first. The revision is raised under the same lock as the
// signals, so a subscriber that wakes and calls Status finds at least this revision.
void Service::changed() {
  std::lock_guard<std::mutex> lk(mu_);
  ++revision_;
  for (const auto& q : subs_) q->TryPush(true);
}

// mutate runs with mu_ held and works on the live settings, so it must not call a method of the
// service that locks. Checking and saving happen under the same lock, and each failure puts the
// copy taken before back.
base::Error Service::UpdateSettings(const std::function<void(service::Settings&)>& mutate) {
  service::Settings before, after;
  {
    std::lock_guard<std::mutex> lk(mu_);
    before = settings_;
    mutate(settings_);
    settings_.Server = std::string(base::TrimSpace(settings_.Server));
    // An empty address is valid and skips the check. ServerURL is used only as a test: the trimmed
    // text stays in the settings, not the normalised address.
    if (!settings_.Server.empty()) {
      if (auto u = ServerURL(settings_.Server); !u.ok()) {
        settings_ = before;
        return u.error();
      }
    }
    if (auto err = saveLocked()) {
      settings_ = before;
      return err;
    }
    after = settings_;
  }
  // Compared on copies, outside the lock. By now the settings are saved, so a verifier that cannot
  // follow is only logged and the call still succeeds.
  if (after.OneTime != before.OneTime) {
    if (auto err = verifier_->SetOneTimeEnabled(after.OneTime)) {
      log_->Warn("switch one-time code", {{"err", err}});
    }
  }
  // Start locks mu_ and waits for the previous loop to end, so it can run only after the block
  // above, and this call may take as long as that loop needs to stop.
  if (after.Server != before.Server || after.LAN != before.LAN) Start();
  changed();
  return {};
}

// Subscribers are told only after success, since the status carries HasPassword; a failed change
// leaves nothing new to show.
base::Error Service::SetPassword(std::string_view password) {
  if (auto err = verifier_->SetPassword(password)) return err;
  changed();
  return {};
}

base::Error Service::ClearPassword() {
  if (auto err = verifier_->ClearPassword()) return err;
  changed();
  return {};
}

base::Error Service::NewOneTime() {
  if (auto err = verifier_->RotateOneTime()) return err;
  changed();
  return {};
}

// Does not wake the subscribers. offered compares each offer with version_, so the version has to
// be set before offers can be judged.
void Service::SetApp(std::string platform, std::string version) {
  std::lock_guard<std::mutex> lk(mu_);
  platform_ = std::move(platform);
  version_ = std::move(version);
}

void Service::SetUpdateReason(std::string reason) {
  std::lock_guard<std::mutex> lk(mu_);
  updateReason_ = std::move(reason);
}

void Service::SetInstaller(Installer installer) {
  std::lock_guard<std::mutex> lk(mu_);
  installer_ = std::move(installer);
}

// ---- connection context ----

void Service::setServer(std::shared_ptr<sig::Client> client, const std::string& state,
                        const std::string& err) {
  {
    // State and error text change in one step, so a status never pairs one state with the error of
    // another.
    std::lock_guard<std::mutex> lk(mu_);
    client_ = std::move(client);
    serverState_ = state;
    serverErr_ = err;
  }
  changed();
}

void Service::Start() {
  // The new context takes its place before the previous one is stopped, so concurrent
  // calls line up: each stops the one installed just before it and waits for it to end
  // before its own loop starts. At most one loop runs at a time, and the last call's loop is
  // the one left running.
  auto c = std::make_shared<Ctx>();
  // A child of life_, so ending the service ends the loop too, even when nobody calls this cancel.
  auto [ctx, cancel] = base::WithCancel(life_);
  c->cancel = cancel;
  std::shared_ptr<Ctx> prev;
  {
    std::lock_guard<std::mutex> lk(mu_);
    prev = std::exchange(running_, c);
  }
  if (prev) {
    prev->cancel();
    // Waited for without mu_: the loop may need the mutex on its way out, for instance in
    // setServer, and would otherwise never finish.
    prev->done.Wait();
  }
  service::Settings settings;
  {
    // Read only after the wait, so a change saved in the meantime is picked up by the loop that
    // starts now.
    std::lock_guard<std::mutex> lk(mu_);
    settings = settings_;
  }
  // The bare this is enough because spawn keeps a shared pointer for as long as the function runs.
  // Setting done must stay the last step, as the next Start or Close waits for it.
  spawn([this, c, ctx = ctx, settings] {
    run(ctx, settings);
    c->done.Set();
  });
}

// Must not be called on a thread started by spawn: active_ would count the caller itself and never
// reach zero.
void Service::Close() {
  std::shared_ptr<Ctx> c;
  std::vector<std::shared_ptr<Tracked>> tracked;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Leaves running_ empty, so a second Close finds no loop to stop. The sessions are copied so
    // that they can be closed without the lock.
    c = std::move(running_);
    for (const auto& [id, t] : sessions_) tracked.push_back(t);
  }
  for (const auto& t : tracked) closeSession(t->s);
  if (c) {
    c->cancel();
    c->done.Wait();
  }
  // Ends what hangs on life_ directly, such as a download or the wait for a quiet moment before an
  // install. Without it the wait below could last as long as they do.
  endLife_();
  std::unique_lock<std::mutex> lk(wgMu_);
  wgCv_.wait(lk, [this] { return active_ == 0; });
}

// ---- update offers ----

void Service::offered(const proto::Update& offer, const std::string& server) {
  bool autoUpdate = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Only a version above the running one counts; the same or an older one is ignored.
    if (proto::CompareVersions(offer.Version, version_) <= 0) return;
    // A repeat of the current offer must not wipe its progress or a package already fetched. The
    // same version with a different hash counts as a new offer.
    if (offer_ && offer_->Version == offer.Version && offer_->SHA256 == offer.SHA256) return;
    offer_ = offer;
    offerURL_ = server;
    updState_.clear();
    updErr_.clear();
    // The stored path belongs to the previous offer. Left in place, it would make fetchAndInstall
    // skip the download and install the old package under the new offer.
    updPath_.clear();
    autoUpdate = settings_.AutoUpdate;
  }
  changed();
  if (autoUpdate) spawn([this] { fetchAndInstall(false); });
}

// Success means only that the work was started. How it goes shows in the status through setUpd.
base::Error Service::InstallUpdate() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!offer_) return base::Error::New("no update available");
  }
  spawn([this] { fetchAndInstall(true); });
  return {};
}

void Service::setUpd(const std::string& state, const std::string& err) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    updState_ = state;
    updErr_ = err;
  }
  changed();
}

void Service::fetchAndInstall(bool now) {
  const bool releaseKey =
      opts_.HasReleaseKey ? opts_.HasReleaseKey() : update::publicKey().has_value();
  proto::Update offer;
  std::string server, path;
  Installer installer;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The test and the claim of updBusy_ share one lock, so of two threads arriving together only
    // one goes on. The other returns without an error or a change of state.
    if (updBusy_ || !offer_ || !installer_ || !releaseKey) return;
    updBusy_ = true;
    // Working copies, since a new offer may replace these fields while the download or the wait
    // runs without the lock.
    offer = *offer_;
    server = offerURL_;
    path = updPath_;
    installer = installer_;
  }
  struct Done {
    Service* s;
    // Clears the claim on every way out from here on. It locks mu_, so no return below may happen
    // while a lock on it is held.
    ~Done() {
      std::lock_guard<std::mutex> lk(s->mu_);
      s->updBusy_ = false;
    }
  } done{this};

  // A path from an earlier run for the same offer goes straight to the install, so a package that
  // was fetched but not installed is not downloaded again.
  if (path.empty()) {
    setUpd("downloading", "");
    const std::string dir = base::JoinPath(dir_, "update");
    auto got = opts_.Download ? opts_.Download(life_, server, offer, dir)
                              : update::Download(life_, server, offer, dir);
    if (!got.ok()) {
      log_->Warn("update download failed", {{"version", offer.Version}, {"err", got.error()}});
      setUpd("error", got.error().Message());
      return;
    }
    path = *got;
    {
      // A newer offer that arrived meanwhile must not inherit this package.
      std::lock_guard<std::mutex> lk(mu_);
      if (offer_ && *offer_ == offer) updPath_ = path;
    }
    setUpd("ready", "");
    log_->Info("update downloaded and verified", {{"version", offer.Version}});
  }
  if (!now) {
    // An automatic install is never forced on a session in progress.
    while (busy()) {
      // False means the service is ending. The state stays "ready" and the path is kept, but the
      // install is given up.
      if (!life_.Sleep(opts_.BusyRecheck)) return;
    }
  }
  setUpd("installing", "");
  log_->Info("installing update", {{"version", offer.Version}});
  // Success changes no state, because the application is then already quitting; "installing"
  // remains the last thing shown.
  if (auto err = installer(path, offer)) {
    log_->Error("install update", {{"err", err}});
    setUpd("error", err.Message());
  }
}

// Pending requests count as well as sessions, so an automatic install does not cut off a viewer
// who is waiting to be let in.
bool Service::busy() {
  std::lock_guard<std::mutex> lk(mu_);
  return !sessions_.empty() || !requests_.empty();
}

}  // namespace service

namespace service {

// ---- approvals and the recent list ----

base::Result<std::pair<bool, bool>> Service::approve(const base::Context& ctx,
                                                     const std::string& peer) {
  // Shared between this thread and requests_, so Decide can still push an answer safely while
  // approve is taking the entry out of the map.
  auto p = std::make_shared<Pending>();
  p->req.ID = base::randHex(8);
  p->req.Peer = proto::FormatID(peer);
  // Shown in the status and used there to sort the requests. The wait below is ended by an answer
  // or by ctx, not by this time.
  p->req.Expires = now() + std::chrono::minutes(2);
  {
    std::lock_guard<std::mutex> lk(mu_);
    requests_[p->req.ID] = p;
  }
  changed();
  auto answer = p->answer.Pop(ctx);
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Removed on every outcome, answer or not; a later Decide for this ID then fails with "no
    // longer pending".
    requests_.erase(p->req.ID);
  }
  changed();
  if (!answer) {
    // No answer means the wait was broken off. The context's error says why, and the fallback
    // makes sure the result is an error even when it has none.
    base::Error err = ctx.Err();
    return err ? err : base::ErrCanceled();
  }
  return std::make_pair(answer->Allow, answer->Control);
}

void Service::SetMediaProblem(std::string problem) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Setting the same text again wakes nobody and leaves the revision alone.
    if (mediaProblem_ == problem) return;
    mediaProblem_ = std::move(problem);
  }
  changed();
}

void Service::notice(std::string text) {
  // Logged first, because the text is moved into the queue below.
  log_->Info("told the user", {{"text", text}});
  {
    std::lock_guard<std::mutex> lk(mu_);
    // IDs start at 1 and keep counting when old notices are dropped: with the twenty-first, number
    // 1 goes and 2 to 21 remain.
    notices_.push_back({++lastNotice_, std::move(text), now()});
    while (notices_.size() > kMaxNotices) notices_.pop_front();
  }
  changed();
}

base::Error Service::Decide(const std::string& requestID, bool allow, bool control) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = requests_.find(requestID);
    if (it != requests_.end() && !it->second->answered) {
      p = it->second;
      // Marked under the lock, so of two answers to one request only the first gets through and
      // the second is told that it is no longer pending.
      p->answered = true;
    }
  }
  if (!p) return base::Error::New("request no longer pending");
  p->answer.TryPush(auth::Decision{allow, control});
  changed();
  return {};
}

// Saves without waking the subscribers, so the caller has to call changed if the new list should
// show at once.
void Service::remember(const std::string& target) {
  std::lock_guard<std::mutex> lk(mu_);
  service::Recent entry;
  // The normalised ID is what gets compared below, so one device typed in different ways stays a
  // single entry.
  auto [norm, isID] = proto::NormalizeID(target);
  if (isID) {
    entry.Target = norm;
    entry.Label = proto::FormatID(norm);
  } else {
    entry.Target = target;
    entry.Label = target;
  }
  entry.At = now();
  // The new entry goes first and its older duplicate is skipped. With eight saved targets, a ninth
  // pushes out the last, while reconnecting to one of the eight only moves it to the front.
  std::vector<service::Recent> list{entry};
  for (const auto& r : settings_.Recent) {
    if (list.size() >= kMaxRecent) break;
    if (r.Target != entry.Target) list.push_back(r);
  }
  settings_.Recent = std::move(list);
  if (auto err = saveLocked()) log_->Warn("save recent targets", {{"err", err}});
}

void Service::ForgetRecent(const std::string& target) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto& list = settings_.Recent;
    // Compares with the stored form, so a device has to be given by its normalised ID and not by
    // the label shown for it.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const service::Recent& r) { return r.Target == target; }),
               list.end());
    if (auto err = saveLocked()) log_->Warn("save recent targets", {{"err", err}});
  }
  // Forgetting a host also forgets its key: the next connection starts as with a new host.
  if (auto err = known_->Forget(target)) log_->Warn("save known hosts", {{"err", err}});
  changed();
}

bool Service::RequestPermission(const std::string& kind) {
  bool granted = false;
  // Any kind other than "control" is taken as a request for the screen permission.
  if (kind == "control") {
    granted = opts_.ControlPermission ? opts_.ControlPermission(true) : input::Permission(true);
  } else {
    granted = opts_.ScreenPermission ? opts_.ScreenPermission(true) : media::ScreenPermission(true);
  }
  // Announced whether granted or not, as the status reads both permissions afresh each time.
  changed();
  return granted;
}

}  // namespace service

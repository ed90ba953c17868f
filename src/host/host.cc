#include "host/host.h"

#include <list>
#include <mutex>
#include <thread>

#include "actions/actions.h"
#include "actions/caps_json.h"
#include "base/json.h"
#include "clipboard/native.h"
#include "clipboard/sync.h"
#include "files/host.h"
#include "host/video.h"
#include "input/controller.h"
#include "input/native.h"
#include "media/json.h"
#include "proto/proto.h"

namespace host {

namespace {

constexpr std::chrono::seconds kAuthDeadline{130};
constexpr std::chrono::milliseconds kRefusalGrace{500};
constexpr std::chrono::seconds kPerfTick{2};
constexpr std::chrono::seconds kStatsWindow{30};
constexpr std::string_view kOS = "darwin";

base::Error Err(std::string msg) {
  return base::Error::New("host: " + std::move(msg));
}

// Settings that outlive a replaced peer connection within one signaling session.
struct GrantBox {
  std::mutex mu;
  std::optional<auth::Grant> g;
  bool lockOnEnd = false;
  std::shared_ptr<input::Blocker> blocker;
  std::shared_ptr<input::Backend> blockerOwner;  // keeps the blocker's backend alive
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

 private:
  // Runs fn on a thread of this peer's; threads are joined by Close.
  void Go(std::function<void()> fn);
  void Fail(base::Error e) { failed_.TryPush(std::move(e)); }
  void OnState(rtc::PeerConnectionState st);
  void AttachAuth(std::shared_ptr<rtc::DataChannel> dc);
  base::Result<auth::Grant> Authenticate(rtc::DataChannel& dc, base::Queue<std::string>& inbox);
  void LogRoute();

  // Video.
  void MaybeStream();
  base::Result<media::SourcePtr> OpenSource(uint32_t display);
  void Stream();
  std::shared_ptr<base::Event> StartFollower(const media::SourcePtr& src);
  void RequestKeyframe();
  void ReadRTCP();
  Quality GetQuality();
  int64_t LastTarget();

  // Channels.
  void MaybeEnableInput();
  void MaybeEnableExtras();
  void StartSession(std::shared_ptr<rtc::DataChannel> dc, auth::Grant g);
  void StartClipboard(std::shared_ptr<rtc::DataChannel> dc);
  void StartFiles(std::shared_ptr<rtc::DataChannel> dc);
  void OnSessionMessage(rtc::DataChannel& dc, const std::string& text, bool control);
  void SessionTicker(std::shared_ptr<rtc::DataChannel> dc);
  struct DisplayList {
    std::vector<media::Display> list;
    uint32_t current = 0;
  };
  std::optional<DisplayList> ListDisplays();
  void SendDisplays(const std::string& errText);
  void AimInput();
  base::Error LockScreen();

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
  std::shared_ptr<rtc::BandwidthEstimator> bwe_;
  base::Queue<base::Error> failed_{1};
  base::Queue<uint32_t> switchTo_{1};
  base::Once streamOnce_;
  base::Timer authTimer_;

  std::mutex thmu_;
  bool closing_ = false;
  std::list<std::thread> threads_;

  std::mutex mu_;
  bool connected_ = false;
  std::optional<auth::Grant> grant_;
  media::SourcePtr src_;
  // The connection only keeps weak references to the channels the viewer opened: a channel
  // we stop holding goes away with its events, so each one we use is held here.
  std::shared_ptr<rtc::DataChannel> authDC_;
  std::shared_ptr<rtc::DataChannel> inputDC_;
  std::vector<std::shared_ptr<rtc::DataChannel>> extraDCs_;
  std::shared_ptr<input::Backend> backend_;
  Quality quality_;
  int64_t target_ = 0;
  std::shared_ptr<input::Controller> ctrl_;
  bool inputDone_ = false;
  uint32_t display_ = 0;
  std::shared_ptr<rtc::DataChannel> sessDC_;
  std::shared_ptr<clipboard::Sync> clipSync_;
  std::shared_ptr<rtc::DataChannel> clipDC_;
  std::shared_ptr<rtc::DataChannel> filesDC_;
  bool answered_ = false;
  std::vector<std::string> localCands_;  // gathered before the answer was sent
};

void Peer::Go(std::function<void()> fn) {
  std::lock_guard lk(thmu_);
  if (closing_) return;
  threads_.emplace_back(std::move(fn));
}

base::Error Peer::Init() {
  rtc::Configuration rc;
  for (auto& srv : s_->ICEServers()) rc.ice_servers.push_back(srv);
  rc.ice_transport_policy =
      cfg_.ForceRelay ? rtc::ICETransportPolicy::kRelay : rtc::ICETransportPolicy::kAll;
  rc.local_addresses = cfg_.LocalAddresses;
  rc.logger = log_;
  if (cfg_.NewPeerConnection) {
    auto pc = cfg_.NewPeerConnection(rc);
    if (!pc.ok()) return pc.error();
    pc_ = *pc;
  } else {
    auto api = rtc::HostAPI();
    if (!api.ok()) return api.error();
    auto pc = api->api->NewPeerConnection(rc);
    if (!pc.ok()) return pc.error();
    pc_ = *pc;
  }
  auto track = pc_->AddVideoTrack("screen", "Corvane");
  if (!track.ok()) {
    pc_->Close();
    return track.error();
  }
  track_ = *track;
  bwe_ = pc_->Estimator();

  std::weak_ptr<Peer> weak = weak_from_this();
  pc_->OnICECandidate([weak](const rtc::ICECandidateInit& c) {
    auto p = weak.lock();
    if (!p || c.candidate.empty()) return;
    auto msg = R"({"kind":"candidate","candidate":)" + rtc::CandidateToJSON(c) + "}";
    {
      // Gathering starts while the answer is being made; the viewer can only use our
      // candidates once it has the answer, so they wait for it.
      std::lock_guard lk(p->mu_);
      if (!p->answered_) {
        p->localCands_.push_back(std::move(msg));
        return;
      }
    }
    p->s_->Send(msg);
  });
  pc_->OnConnectionStateChange([weak](rtc::PeerConnectionState st) {
    if (auto p = weak.lock()) p->OnState(st);
  });
  pc_->OnDataChannel([weak](std::shared_ptr<rtc::DataChannel> dc) {
    auto p = weak.lock();
    if (!p) return;
    auto label = dc->Label();
    if (label == "auth") {
      p->AttachAuth(dc);
    } else if (label == "input") {
      std::weak_ptr<rtc::DataChannel> wdc = dc;
      dc->OnOpen([weak, wdc] {
        auto p = weak.lock();
        auto dc = wdc.lock();
        if (!p || !dc) return;
        {
          std::lock_guard lk(p->mu_);
          p->inputDC_ = dc;
        }
        p->MaybeEnableInput();
      });
    } else if (label == "session" || label == "clipboard" || label == "files") {
      std::weak_ptr<rtc::DataChannel> wdc = dc;
      dc->OnOpen([weak, wdc] {
        auto p = weak.lock();
        auto dc = wdc.lock();
        if (!p || !dc) return;
        {
          std::lock_guard lk(p->mu_);
          p->extraDCs_.push_back(dc);
        }
        p->MaybeEnableExtras();
      });
    } else {
      dc->Close();
    }
  });

  auto deadline = cfg_.AuthDeadline.count() > 0
                      ? std::chrono::duration_cast<base::Clock::duration>(cfg_.AuthDeadline)
                      : std::chrono::duration_cast<base::Clock::duration>(kAuthDeadline);
  authTimer_ = base::AfterFunc(deadline, [weak] {
    auto p = weak.lock();
    if (!p || p->ctx_.Cancelled()) return;
    bool authed;
    {
      std::lock_guard lk(p->mu_);
      authed = p->grant_.has_value();
    }
    if (!authed) p->Fail(Err("viewer did not authenticate in time"));
  });
  Go([self = shared_from_this()] { self->ReadRTCP(); });
  return {};
}

base::Error Peer::Answer(const std::string& sdp) {
  auto ans = pc_->Answer(sdp);
  if (!ans.ok()) return ans.error();
  auto js = proto::Encode(proto::RTC{"answer", *ans, ""});
  if (!js.ok()) return js.error();
  if (auto err = s_->Send(*js)) return err;
  std::vector<std::string> cands;
  {
    std::lock_guard lk(mu_);
    answered_ = true;
    cands.swap(localCands_);
  }
  for (auto& c : cands) s_->Send(c);
  return {};
}

base::Error Peer::AddCandidate(const std::string& json) {
  auto c = rtc::CandidateFromJSON(json);
  if (!c.ok()) return c.error();
  return pc_->AddICECandidate(*c);
}

void Peer::Close() {
  authTimer_.Stop();
  life_.cancel();
  std::shared_ptr<input::Controller> ctrl;
  {
    std::lock_guard lk(mu_);
    ctrl = ctrl_;
  }
  if (ctrl) ctrl->ReleaseAll();
  if (pc_) pc_->Close();
  for (;;) {
    std::list<std::thread> ths;
    {
      std::lock_guard lk(thmu_);
      closing_ = true;
      ths.swap(threads_);
    }
    if (ths.empty()) break;
    for (auto& t : ths) {
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
  }
}

void Peer::OnState(rtc::PeerConnectionState st) {
  log_->Info("peer connection", {{"state", rtc::ToString(st)}});
  if (st == rtc::PeerConnectionState::kConnected) {
    {
      std::lock_guard lk(mu_);
      connected_ = true;
    }
    Go([self = shared_from_this()] { self->LogRoute(); });
    MaybeStream();
  } else if (st == rtc::PeerConnectionState::kFailed) {
    Fail(Err("WebRTC connection failed"));
  }
}

void Peer::LogRoute() {
  auto r = pc_->SelectedRoute();
  if (!r.ok()) return;
  log_->Info("media route", {{"local", r->local_type + " " + r->local_address},
                             {"remote", r->remote_type + " " + r->remote_address}});
}

void Peer::AttachAuth(std::shared_ptr<rtc::DataChannel> dc) {
  {
    // Held from the start: the handshake runs on a thread of its own that may start only
    // after the connection's own announcement of the channel has let go of it.
    std::lock_guard lk(mu_);
    authDC_ = dc;
  }
  auto inbox = std::make_shared<base::Queue<std::string>>(16);
  dc->OnMessage([inbox](rtc::DataChannel::Message m) { inbox->TryPush(std::move(m.data)); });
  dc->OnClose([inbox] { inbox->Close(); });
  std::weak_ptr<Peer> weak = weak_from_this();
  std::weak_ptr<rtc::DataChannel> wdc = dc;
  dc->OnOpen([weak, wdc, inbox] {
    auto p = weak.lock();
    if (!p) return;
    p->Go([weak, wdc, inbox] {
      auto p = weak.lock();
      auto dc = wdc.lock();
      if (!p || !dc) return;
      auto g = p->Authenticate(*dc, *inbox);
      if (!g.ok()) {
        auto err = g.error();
        p->log_->Warn("viewer not authorized", {{"err", err}});
        // The refusal reaches the viewer before the connection goes.
        p->ctx_.Sleep(kRefusalGrace);
        p->Fail(err);
        return;
      }
      {
        std::lock_guard lk(p->grants_->mu);
        p->grants_->g = *g;
      }
      {
        std::lock_guard lk(p->mu_);
        p->grant_ = *g;
      }
      p->log_->Info("viewer authorized", {{"control", g->Control}});
      if (p->cfg_.OnAuthorized) p->cfg_.OnAuthorized(p->s_->PeerID(), g->Control);
      p->MaybeStream();
      p->MaybeEnableInput();
      p->MaybeEnableExtras();
    });
  });
}

base::Result<auth::Grant> Peer::Authenticate(rtc::DataChannel& dc,
                                             base::Queue<std::string>& inbox) {
  auto local = pc_->LocalDescription();
  auto remote = pc_->RemoteDescription();
  if (!local || !remote) return Err("auth before negotiation finished");
  auto hostFP = auth::FingerprintFromSDP(*local);
  if (!hostFP.ok()) return hostFP.error();
  auto viewerFP = auth::FingerprintFromSDP(*remote);
  if (!viewerFP.ok()) return viewerFP.error();
  auth::Host h;
  h.Verifier = cfg_.Verifier;
  h.Approve = cfg_.Approve;
  h.AllowControl = bool(cfg_.NewInput);
  h.PeerID = s_->PeerID();
  h.Binding = auth::Binding{s_->ID(), *viewerFP, *hostFP};
  {
    std::lock_guard lk(grants_->mu);
    h.Prior = grants_->g;
  }
  return h.Run(ctx_, inbox,
               [&dc](const auth::Message& m) { return dc.SendText(auth::EncodeMessage(m)); });
}

// ---- video ----

void Peer::MaybeStream() {
  {
    std::lock_guard lk(mu_);
    if (!connected_ || !grant_) return;
  }
  streamOnce_.Do([this] { Go([self = shared_from_this()] { self->Stream(); }); });
}

base::Result<media::SourcePtr> Peer::OpenSource(uint32_t display) {
  if (cfg_.NewDisplaySource) return cfg_.NewDisplaySource(display);
  if (cfg_.NewSource) return cfg_.NewSource();
  return Err("no video source");
}

Quality Peer::GetQuality() {
  std::lock_guard lk(mu_);
  return quality_.cap == 0 ? kDefaultQuality : quality_;
}

int64_t Peer::LastTarget() {
  std::lock_guard lk(mu_);
  return target_;
}

std::shared_ptr<base::Event> Peer::StartFollower(const media::SourcePtr& src) {
  auto rc = std::dynamic_pointer_cast<media::RateController>(src);
  if (!rc || !bwe_) return nullptr;
  auto stop = std::make_shared<base::Event>();
  Go([self = shared_from_this(), rc, stop] {
    FollowHooks h;
    h.quality = [&] { return self->GetQuality(); };
    h.estimate = [&] { return self->bwe_->TargetBitrate(); };
    h.setBitrate = [&](int r) { rc->SetBitrate(r); };
    h.storeTarget = [&](int64_t t) {
      std::lock_guard lk(self->mu_);
      self->target_ = t;
    };
    h.log = self->log_;
    FollowBitrate(self->ctx_, *stop, h);
  });
  return stop;
}

void Peer::RequestKeyframe() {
  media::SourcePtr src;
  {
    std::lock_guard lk(mu_);
    src = src_;
  }
  if (src) src->RequestKeyframe();
}

void Peer::ReadRTCP() {
  for (;;) {
    auto err = track_->ReadKeyframeRequest(ctx_);
    if (!err) {
      RequestKeyframe();
      continue;
    }
    if (ctx_.Cancelled() || base::Is(err, rtc::ErrClosedPipe())) return;
    ctx_.Sleep(std::chrono::milliseconds(10));
  }
}

void Peer::Stream() {
  uint32_t display;
  {
    std::lock_guard lk(mu_);
    display = display_;
  }
  auto opened = OpenSource(display);
  if (!opened.ok()) {
    Fail(opened.error());
    return;
  }
  media::SourcePtr src = *opened;
  {
    std::lock_guard lk(mu_);
    src_ = src;
  }
  auto stop = StartFollower(src);
  src->RequestKeyframe();
  Framer framer(track_->PlayoutDelayID());
  auto frames = src->Frames();
  auto windowStart = base::Clock::now();
  int64_t count = 0, bytes = 0, writeErrors = 0;

  auto end = [&] {
    if (stop) stop->Set();
    src->Close();
  };
  for (;;) {
    base::WaitAny({&ctx_.Done(), &switchTo_, frames.get()});
    if (ctx_.Cancelled()) break;
    // A waiting switch goes first, so a busy frame queue cannot hold it back.
    if (auto d = switchTo_.TryPop()) {
      auto next = OpenSource(*d);
      if (!next.ok()) {
        log_->Warn("monitor switch failed", {{"display", *d}, {"err", next.error()}});
        SendDisplays(next.error().Message());
        continue;
      }
      if (stop) stop->Set();
      auto old = src;
      src = *next;
      frames = src->Frames();
      {
        std::lock_guard lk(mu_);
        src_ = src;
        display_ = *d;
      }
      old->Close();
      stop = StartFollower(src);
      src->RequestKeyframe();
      framer.Rebase();
      AimInput();
      SendDisplays("");
      log_->Info("viewer switched monitor", {{"display", *d}});
      continue;
    }
    auto f = frames->TryPop();
    if (!f) {
      if (!frames->Closed()) continue;
      if (auto err = src->Err()) Fail(err);
      break;
    }
    ++count;
    bytes += int64_t(f->Data.size());
    auto now = base::Clock::now();
    if (now - windowStart >= kStatsWindow) {
      double secs = std::chrono::duration<double>(now - windowStart).count();
      log_->Info("video sent",
                 {{"fps", double(count) / secs},
                  {"kbps", double(bytes) * 8 / secs / 1000},
                  {"target_kbps", (long long)(bwe_ ? bwe_->TargetBitrate() / 1000 : 0)},
                  {"write_errors", (long long)writeErrors}});
      windowStart = now;
      count = bytes = 0;
    }
    bool done = false;
    for (auto& pkt : framer.Packets(f->Data, f->Timestamp)) {
      auto err = track_->WriteRTP(pkt);
      if (!err) continue;
      if (ctx_.Cancelled() || base::Is(err, rtc::ErrClosedPipe())) {
        done = true;
        break;
      }
      ++writeErrors;
      if (writeErrors == 1 || writeErrors % 500 == 0)
        log_->Warn("video write failed", {{"err", err}, {"count", (long long)writeErrors}});
    }
    if (done) break;
  }
  end();
}

// ---- channels ----

void Peer::MaybeEnableInput() {
  std::shared_ptr<rtc::DataChannel> dc;
  bool control;
  {
    std::lock_guard lk(mu_);
    if (!inputDC_ || !grant_ || inputDone_) return;
    inputDone_ = true;
    dc = inputDC_;
    control = grant_->Control;
  }
  if (!control || !cfg_.NewInput) {
    dc->Close();
    return;
  }
  auto b = cfg_.NewInput();
  if (!b.ok()) {
    log_->Warn("remote control unavailable", {{"err", b.error()}});
    dc->Close();
    return;
  }
  auto ctrl = input::NewController(*b);
  {
    std::lock_guard lk(mu_);
    ctrl_ = ctrl;
    backend_ = *b;
  }
  AimInput();
  auto log = log_;
  dc->OnMessage([ctrl, log](rtc::DataChannel::Message m) {
    if (auto err = ctrl->HandleMessage(m.data)) log->Debug("bad input event", {{"err", err}});
  });
  std::weak_ptr<rtc::DataChannel> wdc = dc;
  ctrl->OnLocal([wdc](bool busy) {
    if (auto dc = wdc.lock())
      dc->SendText(std::string(R"({"t":"local","busy":)") + (busy ? "true" : "false") + "}");
  });
  std::function<void()> cancelWatch = [] {};
  auto watch = cfg_.WatchLocal ? cfg_.WatchLocal : [](std::function<void()> fn) {
    return input::WatchLocal(std::move(fn));
  };
  std::weak_ptr<input::Controller> wctrl = ctrl;
  auto reg = watch([wctrl] {
    if (auto c = wctrl.lock()) c->LocalInput();
  });
  if (!reg.ok())
    log_->Info("local input priority unavailable", {{"err", reg.error()}});
  else
    cancelWatch = *reg;
  dc->OnClose([cancelWatch, ctrl] {
    cancelWatch();
    ctrl->ReleaseAll();
  });
  log_->Info("viewer has remote control");
  dc->SendText(R"({"t":"ready","os":"darwin"})");
}

void Peer::MaybeEnableExtras() {
  std::vector<std::shared_ptr<rtc::DataChannel>> dcs;
  auth::Grant g;
  {
    std::lock_guard lk(mu_);
    if (!grant_) return;
    g = *grant_;
    dcs.swap(extraDCs_);
  }
  for (auto& dc : dcs) {
    auto label = dc->Label();
    bool control = g.Control && bool(cfg_.NewInput);
    if (label == "session") {
      StartSession(dc, g);
    } else if (label == "clipboard" && control && cfg_.Clipboard) {
      StartClipboard(dc);
    } else if (label == "files" && control && cfg_.FilesUser) {
      StartFiles(dc);
    } else {
      dc->Close();
    }
  }
}

void Peer::StartSession(std::shared_ptr<rtc::DataChannel> dc, auth::Grant g) {
  bool control = g.Control && bool(cfg_.NewInput);
  actions::Caps caps;
  caps.Lock = control && cfg_.Actions;
  std::weak_ptr<Peer> weak = weak_from_this();
  std::weak_ptr<rtc::DataChannel> wdc = dc;
  dc->OnMessage([weak, wdc, control](rtc::DataChannel::Message m) {
    auto p = weak.lock();
    auto dc = wdc.lock();
    if (!p || !dc || !m.is_string) return;
    p->OnSessionMessage(*dc, m.data, control);
  });
  SessionMsg ready;
  ready.T = "ready";
  ready.OS = kOS;
  ready.Control = control;
  ready.Caps = actions::EncodeCaps(caps);
  dc->SendText(EncodeSessionMsg(ready));
  {
    std::lock_guard lk(mu_);
    sessDC_ = dc;
  }
  SendDisplays("");
  Go([self = shared_from_this(), dc] { self->SessionTicker(dc); });
}

void Peer::StartClipboard(std::shared_ptr<rtc::DataChannel> dc) {
  auto [cctx, ccancel] = base::WithCancel(ctx_);
  std::weak_ptr<rtc::DataChannel> wdc = dc;
  clipboard::Pasteboard pb;
  pb.seq = [] { return clipboard::seq(); };
  pb.readText = [] { return clipboard::readText(); };
  pb.writeText = [](const std::string& t) { return clipboard::writeText(t); };
  pb.readFiles = [] { return clipboard::readFiles(); };
  pb.writeFiles = [](const std::vector<std::string>& p) { return clipboard::writeFiles(p); };
  auto sync = std::make_shared<clipboard::Sync>(
      [wdc](std::string_view msg) {
        auto dc = wdc.lock();
        if (!dc) return rtc::ErrClosedPipe();
        return dc->SendText(msg);
      },
      std::move(pb), log_);
  dc->OnMessage([sync](rtc::DataChannel::Message m) {
    if (m.is_string) sync->Handle(m.data);
  });
  dc->OnClose([cancel = ccancel] { cancel(); });
  {
    std::lock_guard lk(mu_);
    clipSync_ = sync;
    clipDC_ = dc;
  }
  Go([sync, cctx = cctx, cancel = ccancel] {
    sync->Run(cctx, false);
    cancel();
  });
  log_->Info("clipboard sharing on");
  dc->SendText(cfg_.FilesUser ? R"({"t":"ready","files":true})" : R"({"t":"ready"})");
}

void Peer::StartFiles(std::shared_ptr<rtc::DataChannel> dc) {
  auto sender = std::make_shared<DCSender>(dc);
  files::Sender fs;
  fs.Text = [sender](std::string_view t) { return sender->Text(t); };
  fs.Binary = [sender](std::string_view b) { return sender->Binary(b); };
  auto h = files::NewHost(cfg_.FilesUser, fs, log_);
  if (cfg_.OnFileReceived) h->SetOnReceived(cfg_.OnFileReceived);
  std::weak_ptr<Peer> weak = weak_from_this();
  h->SetOnClipboardFiles([weak](const std::vector<std::string>& paths) -> base::Error {
    auto p = weak.lock();
    std::shared_ptr<clipboard::Sync> sync;
    if (p) {
      std::lock_guard lk(p->mu_);
      sync = p->clipSync_;
    }
    if (!sync) return base::Error::New("clipboard sharing is off on the remote computer");
    return sync->SetLocalFiles(paths);
  });
  dc->OnMessage([h](rtc::DataChannel::Message m) { h->Message(m.data, !m.is_string); });
  dc->OnClose([h] { h->Close(); });
  {
    std::lock_guard lk(mu_);
    filesDC_ = dc;
  }
  Go([self = shared_from_this(), h] {
    self->ctx_.WaitDone();
    h->Close();
  });
  log_->Info("file transfer on");
  dc->SendText(R"({"t":"ready"})");
}

base::Error Peer::LockScreen() {
  return cfg_.Lock ? cfg_.Lock() : actions::Lock();
}

void Peer::OnSessionMessage(rtc::DataChannel& dc, const std::string& text, bool control) {
  auto m = DecodeSessionMsg(text);
  if (!m.ok()) return;
  bool canLock = control && cfg_.Actions;
  if (m->T == "act") {
    SessionMsg r;
    r.T = "result";
    r.ID = m->ID;
    r.A = m->A;
    base::Error err;
    if (!control || !cfg_.Actions) {
      err = base::Error::New("needs remote control");
    } else if (m->A == "lock" && canLock) {
      if (LockScreen()) err = base::Error::New("could not lock the screen");
    } else {
      err = base::Error::New("not available on the remote computer");
    }
    r.OK = !err;
    r.Msg = err ? err.Message() : "";
    if (err)
      log_->Info("viewer action", {{"action", m->A}, {"err", err}});
    else
      log_->Info("viewer action", {{"action", m->A}});
    dc.SendText(EncodeSessionMsg(r));
  } else if (m->T == "set") {
    {
      std::lock_guard lk(mu_);
      Quality cur = quality_.cap == 0 ? kDefaultQuality : quality_;
      bool wasSet = quality_.cap != 0;
      int64_t cap = QualityPreset(m->Quality);
      Quality next;
      next.cap = cap ? cap : cur.cap;
      next.adaptive = m->Adaptive ? *m->Adaptive : (!wasSet ? true : cur.adaptive);
      quality_ = next;
    }
    if (m->LockOnEnd && canLock) {
      std::lock_guard lk(grants_->mu);
      grants_->lockOnEnd = *m->LockOnEnd;
    }
    // Blocking the local user's input is not offered on this platform (the "block"
    // capability is off), so a "block" setting is ignored.
  } else if (m->T == "display") {
    if (m->ID >= 0 && cfg_.NewDisplaySource) {
      switchTo_.TryPop();
      switchTo_.TryPush(uint32_t(m->ID));
    }
  }
}

void Peer::SessionTicker(std::shared_ptr<rtc::DataChannel> dc) {
  std::string prev;
  for (int64_t tick = 0;; ++tick) {
    if (!ctx_.Sleep(kPerfTick)) return;
    if (dc->ReadyState() != rtc::DataChannelState::kOpen) return;
    if (tick % 3 == 0) {
      if (auto l = ListDisplays()) {
        base::Json j = base::Json::object();
        j["list"] = l->list;
        j["current"] = l->current;
        auto enc = j.dump();
        if (!prev.empty() && enc != prev) {
          SendDisplays("");
          AimInput();
        }
        prev = enc;
      }
    }
    media::SourcePtr src;
    {
      std::lock_guard lk(mu_);
      src = src_;
    }
    if (auto pr = std::dynamic_pointer_cast<media::PerfReporter>(src)) {
      base::Json j = base::Json::object();
      j["t"] = "perf";
      base::Json pj = pr->Perf();
      for (auto& [k, v] : pj.items()) j[k] = v;
      j["target_kbps"] = LastTarget() / 1000;
      dc->SendText(j.dump());
    }
  }
}

std::optional<Peer::DisplayList> Peer::ListDisplays() {
  if (!cfg_.Displays || !cfg_.NewDisplaySource) return std::nullopt;
  auto l = cfg_.Displays();
  if (!l.ok()) return std::nullopt;
  uint32_t display;
  {
    std::lock_guard lk(mu_);
    display = display_;
  }
  DisplayList out;
  out.list = *l;
  if (auto d = media::FindDisplay(out.list, display)) out.current = d->ID;
  return out;
}

void Peer::SendDisplays(const std::string& errText) {
  std::shared_ptr<rtc::DataChannel> dc;
  {
    std::lock_guard lk(mu_);
    dc = sessDC_;
  }
  if (!dc) return;
  auto l = ListDisplays();
  if (!l) return;
  SessionMsg m;
  m.T = "displays";
  m.Msg = errText;
  m.Displays = l->list;
  m.Current = l->current;
  dc->SendText(EncodeSessionMsg(m));
}

void Peer::AimInput() {
  std::shared_ptr<input::Backend> b;
  {
    std::lock_guard lk(mu_);
    b = backend_;
  }
  auto ss = std::dynamic_pointer_cast<input::ScreenSetter>(b);
  if (!ss || !cfg_.Displays) return;
  auto l = ListDisplays();
  if (!l) return;
  if (auto d = media::FindDisplay(l->list, l->current)) ss->SetScreen(input::ScreenOf(*d));
}

void Finish(GrantBox& gb, const Config& cfg, const base::LoggerPtr& log) {
  std::shared_ptr<input::Blocker> blocker;
  bool lock;
  {
    std::lock_guard lk(gb.mu);
    blocker = std::move(gb.blocker);
    gb.blockerOwner.reset();
    lock = gb.lockOnEnd;
    gb.lockOnEnd = false;
  }
  if (blocker) blocker->BlockLocal(false);
  if (lock) {
    auto err = cfg.Lock ? cfg.Lock() : actions::Lock();
    if (!err)
      log->Info("locked the computer at session end");
    else
      log->Warn("lock on session end failed", {{"err", "could not lock the screen"}});
  }
}

}  // namespace

DCSender::DCSender(const std::shared_ptr<rtc::DataChannel>& dc)
    : dc_(dc), low_(std::make_shared<base::Queue<int>>(1)) {
  dc->SetBufferedAmountLowThreshold(kLow);
  dc->OnBufferedAmountLow([low = low_] { low->TryPush(1); });
}

base::Error DCSender::Text(std::string_view s) {
  auto dc = dc_.lock();
  if (!dc) return Err("files channel closed");
  return dc->SendText(s);
}

base::Error DCSender::Binary(std::string_view b) {
  auto dc = dc_.lock();
  if (!dc) return Err("files channel closed");
  while (dc->BufferedAmount() > kHigh) {
    bool signalled =
        low_->Pop(base::Context::Background(), base::After(std::chrono::seconds(1))).has_value();
    if (!signalled && dc->ReadyState() != rtc::DataChannelState::kOpen)
      return Err("files channel closed");
  }
  return dc->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

std::string EncodeSessionMsg(const SessionMsg& m) {
  base::Json j = base::Json::object();
  j["t"] = m.T;
  if (m.ID) j["id"] = m.ID;
  if (!m.A.empty()) j["a"] = m.A;
  if (!m.Quality.empty()) j["quality"] = m.Quality;
  if (m.Adaptive) j["adaptive"] = *m.Adaptive;
  if (m.Block) j["block"] = *m.Block;
  if (m.LockOnEnd) j["lockOnEnd"] = *m.LockOnEnd;
  if (!m.OS.empty()) j["os"] = m.OS;
  if (m.Control) j["control"] = true;
  if (m.Caps) j["caps"] = base::Json::parse(*m.Caps);
  if (m.OK) j["ok"] = true;
  if (!m.Msg.empty()) j["msg"] = m.Msg;
  if (m.Displays && !m.Displays->empty()) j["list"] = *m.Displays;
  if (m.Current) j["current"] = m.Current;
  return j.dump();
}

base::Result<SessionMsg> DecodeSessionMsg(std::string_view text) {
  base::Json j = base::Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("bad session message");
  auto t = base::GetString(j, "t");
  if (!t) return Err("bad session message");
  SessionMsg m;
  m.T = *t;
  m.ID = base::GetInt(j, "id").value_or(0);
  m.A = base::GetString(j, "a").value_or("");
  m.Quality = base::GetString(j, "quality").value_or("");
  m.Adaptive = base::GetBool(j, "adaptive");
  m.Block = base::GetBool(j, "block");
  m.LockOnEnd = base::GetBool(j, "lockOnEnd");
  return m;
}

base::Error Serve(const base::Context& ctx, std::shared_ptr<Signaling> s, Config cfg) {
  base::LoggerPtr plog = base::OrDefault(cfg.Logger);
  auto grants = std::make_shared<GrantBox>();
  std::shared_ptr<Peer> peer;
  std::vector<std::string> pending;  // candidates that arrived before the first offer

  auto run = [&]() -> base::Error {
    base::Queue<base::Error> none{1};
    for (;;) {
      base::Queue<base::Error>& failed = peer ? peer->Failed() : none;
      base::WaitAny({&s->Signals(), &failed, &s->Done(), &ctx.Done()});
      if (auto e = failed.TryPop()) return *e;
      if (ctx.Cancelled()) return ctx.Err();
      auto sig = s->Signals().TryPop();
      if (!sig) {
        if (s->Done().Ready()) return s->Err();
        continue;
      }
      auto r = proto::DecodeRTC(*sig);
      if (!r.ok()) {
        plog->Warn("bad signal", {{"err", r.error()}});
        continue;
      }
      if (r->Kind == "offer") {
        if (peer) {
          plog->Info("viewer renegotiating, replacing peer connection");
          peer->Close();
          peer.reset();
        }
        auto p = std::make_shared<Peer>(s, cfg, grants, plog);
        if (auto err = p->Init()) return err;
        peer = p;
        if (auto err = peer->Answer(r->SDP))
          return base::Error::Prefix("host: answer offer: ", err);
        for (auto& c : pending) peer->AddCandidate(c);
        pending.clear();
      } else if (r->Kind == "candidate") {
        if (!rtc::CandidateFromJSON(r->Candidate).ok()) continue;
        if (peer) {
          if (auto err = peer->AddCandidate(r->Candidate))
            plog->Debug("add candidate", {{"err", err}});
        } else {
          pending.push_back(r->Candidate);
        }
      } else if (r->Kind == "ping") {
        base::Json j = base::Json::parse(*sig, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        j["kind"] = "pong";
        s->Send(j.dump());
      }
    }
  };
  auto err = run();
  if (peer) peer->Close();
  Finish(*grants, cfg, plog);
  s->Close();
  return err;
}

}  // namespace host

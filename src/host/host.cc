// Serve: the signal loop of one host session, and the set-up, negotiation and
// authentication of its peer connections (peer.h).
#include "host/host.h"

#include <mutex>
#include <thread>

#include "actions/actions.h"
#include "base/json.h"
#include "host/approval.h"
#include "host/peer.h"
#include "host/stream.h"
#include "proto/proto.h"
#include "rtc/sdp.h"

namespace host {

namespace {

constexpr std::chrono::seconds kAuthDeadline{130};
constexpr std::chrono::milliseconds kRefusalGrace{500};
// A browser receiving video reports every 0.5 to 1.5 s: twice that without a report means the
// path is gone (the network changed under one side, a NAT forgot its mapping).
constexpr std::chrono::seconds kPathSilence{3};
// A lost path is waited for this long (the viewer reconnects meanwhile); after that the
// session ends and frees what the viewer held.
constexpr std::chrono::seconds kViewerSilence{60};
constexpr std::chrono::milliseconds kPathCheck{250};

}  // namespace

base::Error Err(std::string msg) {
  return base::Error::New("host: " + std::move(msg));
}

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
  if (cfg_.Audio) {
    auto audio = pc_->AddAudioTrack("sound", "Corvane", rtc::AudioOptions{cfg_.AudioSource});
    if (audio.ok())
      audio_ = *audio;
    else
      log_->Warn("no sound for this viewer", {{"err", audio.error()}});
  }
  bwe_ = pc_->Estimator();
  // The stream runs on a thread of this peer's and the hooks are called from it (or from the
  // follower it owns and joins), so they may use the peer directly.
  VideoStream::Hooks vh;
  vh.open = [this](uint32_t display, int bitrate) { return OpenSource(display, bitrate); };
  vh.quality = [this] { return GetQuality(); };
  if (bwe_) {
    // While the sound goes out it keeps its share of the estimate and video yields the rest.
    vh.estimate = [bwe = bwe_, on = audioOn_] {
      int64_t bps = bwe->TargetBitrate();
      return on->load() ? rtc::VideoShare(bps) : bps;
    };
    vh.demand = [bwe = bwe_, on = audioOn_](int64_t bps) {
      bwe->SetDemand(on->load() ? bps + rtc::kAudioMaxBitrate : bps);
    };
  }
  vh.switched = [this](uint32_t, const base::Error& err) {
    if (err) {
      SendDisplays(err.Message());
      return;
    }
    AimInput();
    SendDisplays("");
  };
  vh.sound = [on = audioOn_] { return on->load(); };
  vh.log = log_;
  sending_ = std::make_shared<PausableTrack>(track_);
  video_ = std::make_unique<VideoStream>(sending_, std::move(vh));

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
      if (label == "session") {
        dc->OnClose([weak] {
          if (auto p = weak.lock()) p->SessionChannelClosed();
        });
      }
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

  Go([self = shared_from_this()] { self->ReadRTCP(); });
  Go([self = shared_from_this()] { self->WatchPath(); });
  return {};
}

base::Error Peer::Answer(const std::string& sdp) {
  auto ans = pc_->Answer(sdp);
  if (!ans.ok()) return ans.error();
  if (rtc::FindSection(sdp, "audio") >= 0) {
    if (!cfg_.Audio)
      log_->Info("sound sharing is off; the viewer gets no sound");
    else if (audio_ && !audio_->Negotiated())
      log_->Warn("no sound for this viewer: the offer's audio could not be answered");
  }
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
  life_.cancel();
  // The connection is closed first: its dispatch thread may still deliver input events that
  // were queued before, and only once it has stopped is the release the last word.
  if (pc_) pc_->Close();
  std::shared_ptr<input::Controller> ctrl;
  std::shared_ptr<Unwatch> unwatch;
  {
    std::lock_guard lk(mu_);
    ctrl = ctrl_;
    unwatch = unwatch_;
  }
  if (unwatch) unwatch->Run();
  if (ctrl) ctrl->Close();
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
    bool known, first = false;
    {
      std::lock_guard lk(grants_->mu);
      known = grants_->g.has_value();
      if (known && !grants_->lostSince) {
        grants_->lostSince = base::Clock::now();
        first = true;
      }
    }
    // A viewer let in before may come back on a new connection of this session; the silence
    // limit decides when it stops being waited for.
    if (!known) Fail(Err("WebRTC connection failed"));
    if (first && cfg_.OnReconnecting) cfg_.OnReconnecting(s_->PeerID(), true);
  }
}

// Checks both directions of the path. The "session" channel carries a beat every 250 ms,
// which lets the viewer notice a lost path within a second whatever the screen does. The
// viewer acknowledges it on the path we send on: a beat left unacknowledged, with nothing
// else acknowledged either, for the path silence means the viewer no longer receives what we
// send (its side may have moved to another candidate pair while ours still sends on the dead
// one). The viewer's RTCP reports cover the other direction. Either silence makes the path
// lost: the picture stops going out; it is back once the reports come and the beats are
// acknowledged again. A session whose path has been lost for the silence limit ends,
// whichever of its connections is current by then. Until the first report the reports'
// silence counts from the moment the connection came up: a browser sends its first within
// seconds, and one whose network drops before then (the path can carry the channels' data
// again before any report gets through) must not hold the session forever.
void Peer::WatchPath() {
  auto ms = [](std::chrono::milliseconds v, auto def) {
    return v.count() > 0 ? std::chrono::duration_cast<base::Clock::duration>(v)
                         : std::chrono::duration_cast<base::Clock::duration>(def);
  };
  const auto limit = ms(cfg_.ViewerSilence, kViewerSilence);
  const auto pathSilence = std::min(ms(cfg_.PathSilence, kPathSilence), limit);
  const auto step = std::min<base::Clock::duration>(kPathCheck, pathSilence / 4);
  std::optional<base::Clock::time_point> unackedSince, connectedAt;
  while (ctx_.Sleep(step)) {
    auto now = base::Clock::now();
    const auto report = pc_->LastRemoteReport();
    auto last = report;
    bool connected, lost;
    std::shared_ptr<rtc::DataChannel> sess;
    {
      std::lock_guard lk(mu_);
      connected = connected_;
      lost = pathLost_;
      sess = sessDC_;
    }
    std::optional<base::Clock::time_point> since;
    {
      std::lock_guard lk(grants_->mu);
      since = grants_->lostSince;
    }
    if (connected && !connectedAt) connectedAt = now;
    if (!last) last = connectedAt;
    if (sess && sess->BufferedAmount() > 0) {
      if (!unackedSince) unackedSince = now;
      // Acknowledgements that still come say our packets still arrive, only more slowly
      // than we queue them (a download filling the association ahead of the beat).
      if (auto ack = pc_->LastRemoteAck(); ack && *ack > *unackedSince) unackedSince = *ack;
    } else {
      unackedSince.reset();
    }
    if (connected && (last || unackedSince)) {
      base::Clock::duration silent{0};
      base::Clock::time_point from = now;
      if (last) {
        silent = now - *last;
        from = *last;
      }
      if (unackedSince && now - *unackedSince > silent) {
        silent = now - *unackedSince;
        from = *unackedSince;
      }
      if (silent >= pathSilence) {
        if (!lost) PathLost(from, silent);
      } else if (report && (lost || since)) {
        // This connection carries the viewer's reports: the path is back, on this connection
        // or on one the viewer made anew.
        PathBack();
        since.reset();
      }
    }
    {
      std::lock_guard lk(grants_->mu);
      since = grants_->lostSince;
    }
    if (since && now - *since >= limit) {
      log_->Warn("the viewer stopped answering",
                 {{"silent_ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(now - *since).count()}});
      Fail(Err("the viewer stopped answering"));
      return;
    }
    if (sess && sess->ReadyState() == rtc::DataChannelState::kOpen)
      sess->SendText(R"({"t":"beat"})");
  }
}

void Peer::PathLost(base::Clock::time_point since, base::Clock::duration silent) {
  {
    std::lock_guard lk(mu_);
    pathLost_ = true;
  }
  bool first;
  std::shared_ptr<actions::Curtain> curtain;
  {
    std::lock_guard lk(grants_->mu);
    first = !grants_->lostSince;
    if (first) grants_->lostSince = since;
    curtain = std::move(grants_->curtain);
  }
  // Nobody is looking on any more: the monitors come back (the viewer asks again once it is).
  if (curtain) {
    curtain->Lift();
    log_->Info("curtain lifted: the viewer's path was lost");
  }
  sending_->Pause(true);
  // The sound too: on a path that comes back (over TCP above all) what was queued meanwhile
  // would arrive late and all at once.
  if (audio_) audio_->Pause(true);
  if (first && cfg_.OnReconnecting) cfg_.OnReconnecting(s_->PeerID(), true);
  log_->Warn(
      "viewer path lost; waiting for it to reconnect",
      {{"silent_ms", std::chrono::duration_cast<std::chrono::milliseconds>(silent).count()}});
}

void Peer::PathBack() {
  bool was;
  {
    std::lock_guard lk(mu_);
    pathLost_ = false;
  }
  {
    std::lock_guard lk(grants_->mu);
    was = grants_->lostSince.has_value();
    grants_->lostSince.reset();
  }
  sending_->Pause(false);
  if (audio_) audio_->Pause(false);
  // The viewer's decoder lost what went before: it needs a picture it can start from.
  video_->RequestKeyframe();
  if (was && cfg_.OnReconnecting) cfg_.OnReconnecting(s_->PeerID(), false);
  log_->Info("viewer path back");
}

void Peer::Detach() {
  bool closed;
  {
    std::lock_guard lk(mu_);
    detached_ = true;
    closed = sessionClosed_;
  }
  if (closed) Fail(Err("the viewer closed the connection"));
}

bool Peer::Connected() {
  std::lock_guard lk(mu_);
  return connected_;
}

void Peer::SessionChannelClosed() {
  bool detached;
  {
    std::lock_guard lk(mu_);
    sessionClosed_ = true;
    detached = detached_;
  }
  if (detached) Fail(Err("the viewer closed the connection"));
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
  h.Sign = cfg_.Sign;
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
  streamOnce_.Do([this] {
    StartAudio();
    Go([self = shared_from_this()] {
      if (auto err = self->video_->Run(self->ctx_, 0)) self->Fail(err);
    });
  });
}

void Peer::StartAudio() {
  if (!audio_ || !audio_->Negotiated()) return;
  if (auto err = audio_->Start()) {
    log_->Warn("no sound for this viewer", {{"err", err}});
    return;
  }
  audioOn_->store(true);
  log_->Info("sound sharing on", {{"kbps", audio_->Bitrate() / 1000}});
}

base::Result<media::SourcePtr> Peer::OpenSource(uint32_t display, int bitrate) {
  const bool vp8 = track_->Codec() == rtc::VideoCodec::kVP8;
  if (cfg_.NewVideoSource) {
    media::Options o;
    o.Display = display;
    o.Bitrate = bitrate;
    o.Codec = vp8 ? media::Codec::kVP8 : media::Codec::kH264;
    return cfg_.NewVideoSource(o);
  }
  if (vp8) return Err("this host sends H.264 only, and the viewer takes no H.264");
  if (cfg_.NewDisplaySource) return cfg_.NewDisplaySource(display, bitrate);
  if (cfg_.NewSource) return cfg_.NewSource(bitrate);
  return Err("no video source");
}

Quality Peer::GetQuality() {
  std::lock_guard lk(mu_);
  return quality_.cap == 0 ? kDefaultQuality : quality_;
}

void Peer::ReadRTCP() {
  for (;;) {
    auto err = track_->ReadKeyframeRequest(ctx_);
    if (!err) {
      video_->RequestKeyframe();
      continue;
    }
    if (ctx_.Cancelled() || base::Is(err, rtc::ErrClosedPipe())) return;
    ctx_.Sleep(std::chrono::milliseconds(10));
  }
}

void Finish(GrantBox& gb, const Config& cfg, const base::LoggerPtr& log) {
  std::shared_ptr<input::Blocker> blocker;
  std::shared_ptr<actions::Curtain> curtain;
  bool lock;
  {
    std::lock_guard lk(gb.mu);
    gb.ended = true;
    curtain = std::move(gb.curtain);
    blocker = std::move(gb.blocker);
    gb.blockerOwner.reset();
    lock = gb.lockOnEnd;
    gb.lockOnEnd = false;
  }
  if (blocker) blocker->BlockLocal(false);
  // The monitors come back before the screen is locked, so the lock is seen.
  if (curtain) curtain->Lift();
  if (lock) {
    auto err = cfg.Lock ? cfg.Lock() : actions::Lock();
    if (!err)
      log->Info("locked the computer at session end");
    else
      log->Warn("lock on session end failed", {{"err", "could not lock the screen"}});
  }
}

base::Error Serve(const base::Context& ctx, std::shared_ptr<Signaling> s, Config cfg) {
  base::LoggerPtr plog = base::OrDefault(cfg.Logger);
  auto grants = std::make_shared<GrantBox>();
  std::shared_ptr<Peer> peer;
  std::vector<std::string> pending;  // candidates that arrived before the first offer

  // The viewer holds a session slot of this device from the start, so the time it has to
  // authenticate runs from the start of the session: a new offer brings a new connection but
  // no new time, nor a second request to the user.
  const auto authLimit = cfg.AuthDeadline.count() > 0
                             ? std::chrono::duration_cast<base::Clock::duration>(cfg.AuthDeadline)
                             : std::chrono::duration_cast<base::Clock::duration>(kAuthDeadline);
  const base::Clock::time_point authBy = base::Clock::now() + authLimit;
  auto [sctx, endSession] = base::WithCancel(ctx);
  auto approval = std::make_shared<SessionApproval>(cfg.Approve, sctx);
  cfg.Approve = approval->Approver();
  // Until the viewer is let in, the deadline; none after.
  auto authDeadline = [&]() -> base::Deadline {
    std::lock_guard lk(grants->mu);
    if (grants->g) return std::nullopt;
    return authBy;
  };
  const base::Error lateErr = Err("viewer did not authenticate in time");

  auto run = [&]() -> base::Error {
    base::Queue<base::Error> none{1};
    for (;;) {
      base::Queue<base::Error>& failed = peer ? peer->Failed() : none;
      const base::Deadline until = authDeadline();
      int woke = base::WaitAny({&s->Signals(), &failed, &s->Done(), &ctx.Done()}, until);
      if (auto e = failed.TryPop()) return *e;
      if (ctx.Cancelled()) return ctx.Err();
      // Checked on every turn, not only when nothing else is waiting: a viewer that keeps the
      // queue full (offers faster than connections are made) must not outrun it.
      if (until && base::Clock::now() >= *until && authDeadline()) return lateErr;
      if (woke < 0) continue;
      auto sig = s->Signals().TryPop();
      if (!sig) {
        if (!s->Done().Ready()) continue;
        base::Error err = s->Err();
        // The signaling path went away (a server restart, either side's link to it) while
        // the viewer's connection stands: the session needs signaling only to start or to
        // renegotiate, so it goes on until the connection itself ends.
        if (!peer || !peer->Connected() || !s->Lost()) return err;
        plog->Info("signaling lost; the session goes on over its connection", {{"err", err}});
        peer->Detach();
        for (;;) {
          const base::Waitable* w[] = {&peer->Failed(), &ctx.Done()};
          int r = base::WaitAny(w, authDeadline());
          if (auto e = peer->Failed().TryPop()) return *e;
          if (r >= 0) return ctx.Err();
          if (authDeadline()) return lateErr;
        }
      }
      auto r = proto::DecodeRTC(*sig);
      if (!r.ok()) {
        plog->Warn("bad signal", {{"err", r.error()}});
        continue;
      }
      if (r->Kind == "offer") {
        if (peer) {
          // Until the new connection carries the viewer's reports the session is between
          // paths: the silence limit runs from here unless it already ran.
          if (peer->Connected()) {
            bool first = false;
            {
              std::lock_guard lk(grants->mu);
              if (grants->g && !grants->lostSince) {
                grants->lostSince = base::Clock::now();
                first = true;
              }
            }
            if (first && cfg.OnReconnecting) cfg.OnReconnecting(s->PeerID(), true);
          }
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
        auto parsed = base::ParseJson(*sig);
        if (!parsed.ok() || !parsed->is_object()) continue;
        base::Json& j = *parsed;
        j["kind"] = "pong";
        s->Send(j.dump());
      }
    }
  };
  auto err = run();
  if (peer) peer->Close();
  endSession();
  approval->Close();
  Finish(*grants, cfg, plog);
  s->Close();
  return err;
}

}  // namespace host

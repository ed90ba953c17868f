// The data channels of a host session: "input" for remote control, "session" for settings,
// actions, the display list and the performance report, "clipboard" and "files".
#include <mutex>
#include <thread>

#include "actions/actions.h"
#include "actions/caps_json.h"
#include "base/json.h"
#include "clipboard/native.h"
#include "clipboard/sync.h"
#include "files/host.h"
#include "host/host.h"
#include "host/peer.h"
#include "input/controller.h"
#include "input/native.h"
#include "media/json.h"

namespace host {

namespace {

constexpr std::chrono::seconds kPerfTick{2};
constexpr std::string_view kOS = "linux";

}  // namespace

// The channel's opening and the viewer's authentication can come in either order, and both call
// this. The call that finds both the channel and the grant does the work; inputDone_, set under
// the same lock, keeps it from happening twice on one connection.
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
    // Stored before any handler is attached, so that Peer::Close can find the controller and close
    // it once the connection has stopped.
    std::lock_guard lk(mu_);
    ctrl_ = ctrl;
    backend_ = *b;
  }
  // Reads backend_, so it must come after the store above. It comes before OnMessage so that the
  // screen is set before the first event is handled.
  AimInput();
  auto log = log_;
  dc->OnMessage([ctrl, log](rtc::DataChannel::Message m) {
    if (auto err = ctrl->HandleMessage(m.data)) log->Debug("bad input event", {{"err", err}});
  });
  // The channel's message handler owns the controller, so a strong reference back to the channel
  // would make a cycle that keeps both alive.
  std::weak_ptr<rtc::DataChannel> wdc = dc;
  ctrl->OnLocal([wdc](bool busy) {
    if (auto dc = wdc.lock())
      dc->SendText(std::string(R"({"t":"local","busy":)") + (busy ? "true" : "false") + "}");
  });
  auto watch = cfg_.WatchLocal ? cfg_.WatchLocal : [](std::function<void()> fn) {
    return input::WatchLocal(std::move(fn));
  };
  // The watcher's callback must not own the controller, or the registration would keep it alive
  // after the channel and the peer are gone.
  std::weak_ptr<input::Controller> wctrl = ctrl;
  auto reg = watch([wctrl] {
    if (auto c = wctrl.lock()) c->LocalInput();
  });
  // The registration lives in a process-wide table, so it ends with the channel or with this
  // peer, whichever goes first (a renegotiation or the end of the session closes the peer
  // without the channel's close ever being delivered).
  auto unwatch = std::make_shared<Unwatch>();
  if (!reg.ok())
    log_->Info("local input priority unavailable", {{"err", reg.error()}});
  else
    unwatch->cancel = *reg;
  {
    std::lock_guard lk(mu_);
    unwatch_ = unwatch;
  }
  dc->OnClose([unwatch, ctrl] {
    unwatch->Run();
    ctrl->Close();
  });
  log_->Info("viewer has remote control");
  // Sent last, when the handlers are in place, so that a viewer that waits for "ready" has its
  // first event handled.
  dc->SendText(R"({"t":"ready","os":"linux"})");
}

// Called for each extra channel that opens and once more after authentication. Until there is a
// grant the channels stay in extraDCs_; the swap then takes them out under the lock, so concurrent
// calls cannot start the same channel twice.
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
    // Settings and the display list are open to a view-only viewer too. Clipboard and files also
    // need control and their own configuration; a channel that does not qualify is closed.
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
  std::string curtainWhy;
  caps.Curtain = CurtainOffered(control, &curtainWhy);
  std::weak_ptr<Peer> weak = weak_from_this();
  std::weak_ptr<rtc::DataChannel> wdc = dc;
  // The handler is held by the channel itself, so it refers to the channel and the peer weakly.
  // Binary messages are dropped.
  dc->OnMessage([weak, wdc, control](rtc::DataChannel::Message m) {
    auto p = weak.lock();
    auto dc = wdc.lock();
    if (!p || !dc || !m.is_string) return;
    p->OnSessionMessage(dc, m.data, control);
  });
  SessionMsg ready;
  ready.T = "ready";
  ready.OS = kOS;
  ready.Control = control;
  ready.Caps = actions::EncodeCaps(caps);
  ready.CurtainWhy = curtainWhy;
  {
    // The curtain belongs to the session, not to this connection: a viewer that comes back while
    // the monitors are dark learns it from "on". The new channel also replaces the one that
    // CurtainLiftedLocally reports to.
    std::lock_guard lk(grants_->mu);
    if (grants_->curtain && grants_->curtain->Drawn()) ready.On = true;
    grants_->sessionDC = dc;
  }
  dc->SendText(EncodeSessionMsg(ready));
  {
    // Published only after "ready" has been sent. SendDisplays and the beats of WatchPath take the
    // channel from here, so neither can get ahead of it.
    std::lock_guard lk(mu_);
    sessDC_ = dc;
  }
  SendDisplays("");
  Go([self = shared_from_this(), dc] { self->SessionTicker(dc); });
}

void Peer::StartClipboard(std::shared_ptr<rtc::DataChannel> dc) {
  // A child of the peer's context, so the clipboard loop ends with the peer or, through OnClose,
  // with the channel alone.
  auto [cctx, ccancel] = base::WithCancel(ctx_);
  std::weak_ptr<rtc::DataChannel> wdc = dc;
  clipboard::Pasteboard pb;
  pb.seq = [] { return clipboard::seq(); };
  pb.readText = [] { return clipboard::readText(); };
  pb.writeText = [](const std::string& t) { return clipboard::writeText(t); };
  pb.readFiles = [] { return clipboard::readFiles(); };
  pb.writeFiles = [](const std::vector<std::string>& p) { return clipboard::writeFiles(p); };
  pb.readImage = [] { return clipboard::readImage(); };
  pb.writeImage = [](const clipboard::Image& i) { return clipboard::writeImage(i); };
  auto sync = std::make_shared<clipboard::Sync>(
      [wdc](std::string_view msg) {
        // Once the channel is gone the sync gets a closed-pipe error instead of keeping the
        // channel alive.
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
    // Kept so that the files channel can put received files on the clipboard, see StartFiles.
    std::lock_guard lk(mu_);
    clipSync_ = sync;
    clipDC_ = dc;
  }
  Go([sync, cctx = cctx, cancel = ccancel] {
    sync->Run(cctx, false);
    cancel();
  });
  log_->Info("clipboard sharing on");
  // "images": this side takes images; images go to the viewer once its Sync says so.
  dc->SendText(clipboard::ReadyMessage(cfg_.FilesUser != nullptr, true));
}

void Peer::StartFiles(std::shared_ptr<rtc::DataChannel> dc) {
  auto sender = std::make_shared<DCSender>(dc);
  files::Sender fs;
  fs.Text = [sender](std::string_view t) { return sender->Text(t); };
  fs.Binary = [sender](std::string_view b) { return sender->Binary(b); };
  auto h = files::NewHost(cfg_.FilesUser, fs, log_);
  if (cfg_.OnFileReceived) h->SetOnReceived(cfg_.OnFileReceived);
  if (cfg_.OnFileSent) h->SetOnSent(cfg_.OnFileSent);
  std::weak_ptr<Peer> weak = weak_from_this();
  // The sync is looked up at each call because the clipboard channel may open after this one, or
  // not at all. It is copied under the lock and used after its release.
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
  // Ends the transfers when the peer ends, even if the channel's close is not delivered. The
  // thread stays until then, so after an ordinary channel close the host is closed a second time.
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

// Tells whether the curtain can be used and, if not, the reason the viewer is given. The checks go
// from the viewer's rights to the settings to the display, and the first that fails decides. *why
// is written only on refusal; when the curtain is offered the caller's string stays as it was.
bool Peer::CurtainOffered(bool control, std::string* why) {
  std::string w;
  if (!control || !cfg_.Actions)
    w = "";  // the viewer knows it has no control
  else if (!cfg_.NewCurtain)
    w = "settings";
  else if (!cfg_.CurtainUnavailable.empty())
    w = "display";
  else
    return true;
  if (why) *why = w;
  return false;
}

// Drawing starts the watchdog process and waits for it, so it runs on a thread of its own;
// one change at a time.
void Peer::SetCurtain(const std::shared_ptr<rtc::DataChannel>& dc, SessionMsg r, bool on) {
  // The reply carries the requested state even when the change fails; "ok" tells the two apart.
  r.On = on;
  {
    std::lock_guard lk(grants_->mu);
    if (grants_->curtainBusy) {
      ReplyAction(*dc, r, base::Error::New("the curtain is already changing"));
      return;
    }
    // The flag is in the session's shared box, so it also holds off a request that comes over a
    // replacement connection.
    grants_->curtainBusy = true;
  }
  Go([self = shared_from_this(), dc, r, on] {
    std::shared_ptr<actions::Curtain> old;
    {
      // Taken out of the box so that lifting and drawing, which can be slow, run without the lock.
      std::lock_guard lk(self->grants_->mu);
      old = std::move(self->grants_->curtain);
    }
    base::Error err;
    if (old && on && old->Drawn()) {
      std::lock_guard lk(self->grants_->mu);
      self->grants_->curtain = std::move(old);  // already dark
    } else {
      // Reached when turning off, or when a curtain is held that is no longer drawn. The old one
      // is lifted before a new one is made.
      if (old) old->Lift();
      old.reset();
      if (on) {
        // The box owns the curtain and the curtain owns this callback, so a strong reference would
        // form a cycle.
        std::weak_ptr<GrantBox> weak = self->grants_;
        auto c = self->cfg_.NewCurtain([weak] { CurtainLiftedLocally(weak); });
        if (!c.ok()) {
          self->log_->Warn("curtain", {{"err", c.error()}});
          err = base::Error::New("could not turn the remote computer's monitors off");
        } else {
          std::shared_ptr<actions::Curtain> late;
          {
            // The session may have finished while the curtain was being drawn. Finish has then
            // already emptied the box, so a curtain stored now would stay down; it is lifted here
            // instead, after the lock is released.
            std::lock_guard lk(self->grants_->mu);
            if (self->grants_->ended)
              late = std::move(*c);
            else
              self->grants_->curtain = std::move(*c);
          }
          if (late) late->Lift();
        }
      }
    }
    {
      // Cleared before the reply, so a viewer that asks again as soon as it has the answer is not
      // refused as busy.
      std::lock_guard lk(self->grants_->mu);
      self->grants_->curtainBusy = false;
    }
    self->ReplyAction(*dc, r, err);
  });
}

// The person at the computer took the screen back (on the curtain's thread, or the thread
// that took control back): the viewer hears of it on the current session channel.
void CurtainLiftedLocally(const std::weak_ptr<GrantBox>& weak) {
  auto gb = weak.lock();
  if (!gb) return;
  std::shared_ptr<rtc::DataChannel> dc;
  {
    std::lock_guard lk(gb->mu);
    dc = gb->sessionDC.lock();
  }
  if (!dc) return;
  SessionMsg m;
  m.T = "curtain";
  m.On = false;
  m.Msg = "local";
  dc->SendText(EncodeSessionMsg(m));
}

// Completes the prepared reply from err, where an empty error means success. The text of err goes
// to the viewer as it is, so callers pass a general message and keep details out of it. On failure
// "ok" is absent, as the encoder leaves out false.
void Peer::ReplyAction(rtc::DataChannel& dc, SessionMsg r, const base::Error& err) {
  r.OK = !err;
  r.Msg = err ? err.Message() : "";
  if (err)
    log_->Info("viewer action", {{"action", r.A}, {"err", err}});
  else
    log_->Info("viewer action", {{"action", r.A}});
  dc.SendText(EncodeSessionMsg(r));
}

void Peer::OnSessionMessage(const std::shared_ptr<rtc::DataChannel>& dc, const std::string& text,
                            bool control) {
  // Malformed messages and unknown types are ignored without a reply.
  auto m = DecodeSessionMsg(text);
  if (!m.ok()) return;
  bool canLock = control && cfg_.Actions;
  if (m->T == "act") {
    SessionMsg r;
    r.T = "result";
    r.ID = m->ID;
    r.A = m->A;
    if (!control || !cfg_.Actions) {
      ReplyAction(*dc, r, base::Error::New("needs remote control"));
    } else if (m->A == "lock" && canLock) {
      // Locking may take many seconds (each way of locking gets time to show the lock), and
      // this thread also delivers the viewer's input and the connection's other events, so
      // the lock runs on a thread of its own and answers when it is done.
      bool busy;
      {
        // Test and set under one lock: of two requests close together, only the first starts a
        // thread and the second is refused.
        std::lock_guard lk(mu_);
        busy = locking_;
        locking_ = true;
      }
      if (busy) {
        ReplyAction(*dc, r, base::Error::New("the screen is already being locked"));
        return;
      }
      Go([self = shared_from_this(), dc, r] {
        base::Error err;
        if (self->LockScreen()) err = base::Error::New("could not lock the screen");
        {
          std::lock_guard lk(self->mu_);
          self->locking_ = false;
        }
        self->ReplyAction(*dc, r, err);
      });
    } else if (m->A == "curtain" && CurtainOffered(control, nullptr)) {
      // A request without "on" means draw, so {"t":"act","a":"curtain"} turns the monitors off.
      SetCurtain(dc, r, m->On.value_or(true));
    } else {
      ReplyAction(*dc, r, base::Error::New("not available on the remote computer"));
    }
  } else if (m->T == "set") {
    {
      std::lock_guard lk(mu_);
      // A cap of 0 means that no quality was chosen yet. A preset that yields 0 keeps the current
      // cap, so a message can change "adaptive" alone. If "adaptive" is absent, the first setting
      // turns it on and later ones keep what was set.
      Quality cur = quality_.cap == 0 ? kDefaultQuality : quality_;
      bool wasSet = quality_.cap != 0;
      int64_t cap = QualityPreset(m->Quality);
      Quality next;
      next.cap = cap ? cap : cur.cap;
      next.adaptive = m->Adaptive ? *m->Adaptive : (!wasSet ? true : cur.adaptive);
      quality_ = next;
    }
    if (m->LockOnEnd && canLock) {
      // Kept in the shared box, so the choice outlives a replaced connection and Finish finds it
      // at the end of the session.
      std::lock_guard lk(grants_->mu);
      grants_->lockOnEnd = *m->LockOnEnd;
    }
    // Blocking the local user's input is not offered on this platform (the "block"
    // capability is off), so a "block" setting is ignored.
  } else if (m->T == "display") {
    // A negative ID must be dropped before the cast, which would turn -1 into 4294967295. The
    // outcome is reported through the stream's switched hook, which sends the display list again.
    if (m->ID >= 0 && cfg_.NewDisplaySource) video_->SwitchTo(uint32_t(m->ID));
  } else if (m->T == "bye") {
    // The viewer left on purpose (it closed its window or pressed Disconnect): nothing to
    // wait for, whatever happens to the signaling or the path afterwards.
    log_->Info("the viewer left");
    Fail(Err("the viewer left"));
  }
}

// Sends the performance report every 2 s and looks at the displays on every third tick. The sleep
// comes first, so the displays are checked about 2, 8 and 14 s after the start. It ends with the
// peer's context or once the channel is no longer open.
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
        // The first pass only records the list, as StartSession has already sent it. The whole
        // text is compared, so a change of the current display counts as well as a change in the
        // list.
        if (!prev.empty() && enc != prev) {
          SendDisplays("");
          // A display may have moved or changed size, so the input backend needs its screen set
          // anew.
          AimInput();
        }
        prev = enc;
      }
    }
    // The source is fetched on each tick because switching displays can replace it. A source that
    // does not report performance sends nothing.
    if (auto pr = std::dynamic_pointer_cast<media::PerfReporter>(video_->Source())) {
      base::Json j = base::Json::object();
      j["t"] = "perf";
      base::Json pj = pr->Perf();
      for (auto& [k, v] : pj.items()) j[k] = v;
      // Bits per second to kilobits: 2500000 becomes 2500. Written after the source's own values,
      // so it wins over a key of the same name.
      j["target_kbps"] = video_->Target() / 1000;
      dc->SendText(j.dump());
    }
  }
}

// Gives nothing when displays cannot be listed or switched, or when listing fails, and the callers
// then do nothing. If the streamed display is not in the list, current keeps its default.
std::optional<Peer::DisplayList> Peer::ListDisplays() {
  if (!cfg_.Displays || !cfg_.NewDisplaySource) return std::nullopt;
  auto l = cfg_.Displays();
  if (!l.ok()) return std::nullopt;
  DisplayList out;
  out.list = *l;
  if (auto d = media::FindDisplay(out.list, video_->Display())) out.current = d->ID;
  return out;
}

// Does nothing before the session channel is published. A failed switch passes its error text,
// which goes out as "msg" together with the list and the current display.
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

// Points remote input at the display being streamed. It is needed when input is enabled, after a
// switch and after a change of the display list. Without a backend, or with one that cannot be
// given a screen, it does nothing.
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

// The one-slot queue serves as a wake-up flag: a signal that finds it full is dropped, as one is
// already waiting. The callback holds the queue and not the sender, so it may still run after the
// sender is gone.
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

// Blocks the calling thread while more than kHigh bytes are queued, which keeps a large file from
// piling up in memory. Text does not wait.
base::Error DCSender::Binary(std::string_view b) {
  auto dc = dc_.lock();
  if (!dc) return Err("files channel closed");
  while (dc->BufferedAmount() > kHigh) {
    // A wake-up left from earlier only leads to another look at the amount. The one-second limit
    // lets the loop notice a channel that closed and will not signal any more.
    bool signalled =
        low_->Pop(base::Context::Background(), base::After(std::chrono::seconds(1))).has_value();
    if (!signalled && dc->ReadyState() != rtc::DataChannelState::kOpen)
      return Err("files channel closed");
  }
  return dc->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

// Leaves out empty, zero and false fields, so the viewer must read a missing "ok" or "control" as
// false and a missing "id" or "current" as 0. The optional flags are written whenever they are
// set: "on" goes out as false when the curtain is lifted.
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
  if (m.Caps) {
    // Caps holds JSON text; parsing it first embeds it as an object rather than a quoted string.
    // Text that does not parse is left out.
    if (auto caps = base::ParseJson(*m.Caps); caps.ok()) j["caps"] = std::move(*caps);
  }
  if (!m.CurtainWhy.empty()) j["curtain_why"] = m.CurtainWhy;
  if (m.On) j["on"] = *m.On;
  if (m.OK) j["ok"] = true;
  if (!m.Msg.empty()) j["msg"] = m.Msg;
  if (m.Displays && !m.Displays->empty()) j["list"] = *m.Displays;
  if (m.Current) j["current"] = m.Current;
  return j.dump();
}

// Reads only the fields a viewer sends; "t" is the one that must be there. The optional flags stay
// unset when absent, which lets OnSessionMessage tell "not mentioned" from false. A missing "id"
// becomes 0, so a "display" message without one asks for display 0.
base::Result<SessionMsg> DecodeSessionMsg(std::string_view text) {
  // The shared parser bounds the nesting and stays linear on objects with many keys.
  auto parsed = base::ParseJson(text);
  if (!parsed.ok() || !parsed->is_object()) return Err("bad session message");
  const base::Json& j = *parsed;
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
  m.On = base::GetBool(j, "on");
  return m;
}

}  // namespace host

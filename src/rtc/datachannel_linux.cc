/*
 * Wraps one webrtcbin data channel: its signals arrive on the stack's threads, are copied, and are
 * run through a dispatcher. Events that reach the dispatcher before Announced wait in a list, and
 * Detach makes it drop those still queued. Pad probes on the SCTP encoder and decoder feed a
 * shared ledger, from which a channel works out how many of its bytes the peer has yet to
 * acknowledge. Without a usable ledger, webrtcbin's own buffered amount and low signal serve
 * instead. Attach must follow construction, since it needs a shared_ptr to own the object.
 */
#include "rtc/datachannel_linux.h"

#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "rtc/sctp_ledger.h"

namespace rtc {

namespace {

// ---------------------------------------------------------------- data channels

class GstDataChannel final : public GstChannel,
                             public std::enable_shared_from_this<GstDataChannel> {
 public:
  GstDataChannel(GstWebRTCDataChannel* ch, std::shared_ptr<Dispatcher> d, base::LoggerPtr log,
                 std::shared_ptr<SctpLedger> ledger)
      : ch_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch))),
        disp_(std::move(d)),
        log_(std::move(log)),
        ledger_(std::move(ledger)) {
    gchar* label = nullptr;
    gint id = -1;
    g_object_get(ch_, "label", &label, "id", &id, nullptr);
    label_ = label ? label : "";
    g_free(label);
    id_ = id;
    // The ledger is asked by 16-bit stream number, and the casts elsewhere would turn an ID of -1
    // into stream 65535. Dropping the ledger here puts the channel on webrtcbin's own count.
    if (id_ < 0 || id_ > 65535) ledger_.reset();
  }

  ~GstDataChannel() override {
    Detach();
    g_object_unref(ch_);
  }

  // Not part of the constructor because weak_from_this is empty until a shared_ptr owns the
  // object. The handlers and the ledger watch hold weak references, so neither keeps the channel
  // alive.
  void Attach() override {
    W w = weak_from_this();
    std::lock_guard<std::mutex> lk(mu_);
    handlers_.push_back(Connect<W>(ch_, "on-open", G_CALLBACK(SigOpen), w));
    handlers_.push_back(Connect<W>(ch_, "on-close", G_CALLBACK(SigClose), w));
    handlers_.push_back(Connect<W>(ch_, "on-error", G_CALLBACK(SigError), w));
    handlers_.push_back(Connect<W>(ch_, "on-message-string", G_CALLBACK(SigString), w));
    handlers_.push_back(Connect<W>(ch_, "on-message-data", G_CALLBACK(SigData), w));
    handlers_.push_back(Connect<W>(ch_, "on-buffered-amount-low", G_CALLBACK(SigLow), w));
    if (ledger_) {
      acked_base_ = ledger_->Acked(uint16_t(id_));
      watch_ = ledger_->Watch(uint16_t(id_), [w](uint64_t before, uint64_t after) {
        if (auto s = w.lock()) s->OnAcked(before, after);
      });
    }
  }

  void Announced() override {
    std::vector<std::function<void()>> early;
    {
      std::lock_guard<std::mutex> lk(mu_);
      announced_ = true;
      early.swap(early_);
    }
    // The channel may have opened before Attach connected on-open, so the state is checked as
    // well. If a held-back on-open is also in the list, the flag in DeliverOpen stops a second
    // call. Both steps run without mu_, which the Deliver methods lock themselves.
    if (ReadyState() == DataChannelState::kOpen) DeliverOpen();
    for (auto& f : early) f();
  }

  // Swapping the handler list and the watch out under the lock makes a repeated call harmless: the
  // destructor's call after an explicit one finds nothing to disconnect.
  void Detach() override {
    std::vector<gulong> hs;
    uint64_t watch = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      hs.swap(handlers_);
      std::swap(watch, watch_);
      detached_ = true;
    }
    for (gulong h : hs) g_signal_handler_disconnect(ch_, h);
    if (watch) ledger_->Unwatch(watch);
  }

  std::string Label() const override { return label_; }
  int ID() const override { return id_; }

  // Asked of the stack on each call, so it can already say open while the open event is still
  // waiting for the dispatcher. States not listed read as closed.
  DataChannelState ReadyState() const override {
    GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(ch_, "ready-state", &st, nullptr);
    switch (st) {
      case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING:
        return DataChannelState::kConnecting;
      case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
        return DataChannelState::kOpen;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
        return DataChannelState::kClosing;
      default:
        return DataChannelState::kClosed;
    }
  }

  base::Error SendText(std::string_view text) override {
    if (auto err = CheckSend(text.size())) return err;
    std::string s(text);  // the stack wants a NUL-terminated string
    // Counted before the stack has it: its acknowledgement may come back before we return.
    queued_ += text.size();
    GError* gerr = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(ch_, s.c_str(), &gerr)) {
      // A refused message will not be acknowledged, so its bytes would otherwise stay in
      // BufferedAmount.
      queued_ -= text.size();
      return SendError(gerr);
    }
    return {};
  }

  base::Error Send(std::span<const uint8_t> data) override {
    if (auto err = CheckSend(data.size())) return err;
    GBytes* b = g_bytes_new(data.data(), data.size());
    queued_ += data.size();
    GError* gerr = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(ch_, b, &gerr);
    g_bytes_unref(b);
    if (!ok) {
      queued_ -= data.size();
      return SendError(gerr);
    }
    return {};
  }

  // With the ledger: what was queued and the peer has not acknowledged yet, which includes
  // what the SCTP stack still holds in its send buffer. Without: what webrtcbin has not yet
  // handed to the SCTP stack.
  uint64_t BufferedAmount() const override {
    if (ledger_ && ledger_->Usable()) return Unacked(ledger_->Acked(uint16_t(id_)));
    guint64 v = 0;
    g_object_get(ch_, "buffered-amount", &v, nullptr);
    return v;
  }

  // Kept in two places: OnAcked compares against low_threshold_, while webrtcbin needs the
  // property to raise its own signal when no ledger is usable.
  void SetBufferedAmountLowThreshold(uint64_t bytes) override {
    low_threshold_ = bytes;
    g_object_set(ch_, "buffered-amount-low-threshold", guint64(bytes), nullptr);
  }

  void Close() override { gst_webrtc_data_channel_close(ch_); }

  void OnOpen(std::function<void()> fn) override { Set(on_open_, std::move(fn)); }
  void OnMessage(std::function<void(Message)> fn) override { Set(on_message_, std::move(fn)); }
  void OnClose(std::function<void()> fn) override { Set(on_close_, std::move(fn)); }
  void OnBufferedAmountLow(std::function<void()> fn) override { Set(on_low_, std::move(fn)); }

 private:
  using W = std::weak_ptr<GstDataChannel>;

  // Signal handlers, on the stack's threads: copy and hand off.
  static void SigOpen(GstWebRTCDataChannel*, W* w) {
    // The lambda holds a strong reference, so the channel lives until the dispatcher has run or
    // dropped the event.
    if (auto s = w->lock()) s->Post([s] { s->DeliverOpen(); });
  }
  static void SigClose(GstWebRTCDataChannel*, W* w) {
    if (auto s = w->lock()) s->Post([s] { s->DeliverClose(); });
  }
  static void SigError(GstWebRTCDataChannel*, GError* err, W* w) {
    if (auto s = w->lock())
      s->log_->Debug("rtc: data channel error", {{"label", s->label_}, {"err", FromGError(err)}});
  }
  static void SigString(GstWebRTCDataChannel*, const gchar* str, W* w) {
    auto s = w->lock();
    if (!s) return;
    Message m{true, str ? std::string(str) : std::string()};
    s->Post([s, m = std::move(m)]() mutable { s->DeliverMessage(std::move(m)); });
  }
  static void SigData(GstWebRTCDataChannel*, GBytes* data, W* w) {
    auto s = w->lock();
    if (!s) return;
    Message m{false, {}};
    if (data) {
      gsize n = 0;
      auto* p = static_cast<const char*>(g_bytes_get_data(data, &n));
      // A null or empty payload is still delivered, as an empty binary message.
      if (p && n) m.data.assign(p, n);
    }
    s->Post([s, m = std::move(m)]() mutable { s->DeliverMessage(std::move(m)); });
  }
  static void SigLow(GstWebRTCDataChannel*, W* w) {
    auto s = w->lock();
    if (!s) return;
    // Both sources at once would report low twice, and webrtcbin's signal ignores bytes the SCTP
    // stack still holds.
    if (s->ledger_ && s->ledger_->Usable()) return;  // OnAcked tells instead
    s->Post([s] { s->DeliverLow(); });
  }

  // The ledger counts per stream, so what was acknowledged before Attach is subtracted first. With
  // acked_base_ 1000 and queued_ 500, a total of 1300 leaves 200 outstanding; a total of 1600
  // gives 0, where a plain unsigned subtraction would wrap to a huge number.
  uint64_t Unacked(uint64_t acked) const {
    uint64_t mine = acked - acked_base_, queued = queued_.load();
    return mine >= queued ? 0 : queued - mine;  // the stack's own messages may count too
  }

  // On the thread that brought the peer's acknowledgement.
  void OnAcked(uint64_t before, uint64_t after) {
    if (!ledger_->Usable()) return;
    uint64_t low = low_threshold_.load();
    // Fires on the crossing, not on each acknowledgement below the threshold. With a threshold of
    // 100, going from 150 to 80 outstanding posts one event, and going on from 80 to 20 posts
    // none.
    if (Unacked(before) > low && Unacked(after) <= low) {
      auto s = shared_from_this();
      Post([s] { s->DeliverLow(); });
    }
  }

  template <class F>
  void Set(F& slot, F fn) {
    std::lock_guard<std::mutex> lk(mu_);
    slot = std::move(fn);
  }

  // Hands an event to the dispatch thread, holding it back until the channel is announced.
  void Post(std::function<void()> fn) {
    auto self = shared_from_this();
    disp_->Post([self, fn = std::move(fn)]() mutable {
      {
        // The flags are tested when the dispatcher runs the event, not when it is posted, so a
        // Detach in between still takes effect. The lock ends before fn runs because fn locks mu_
        // again.
        std::lock_guard<std::mutex> lk(self->mu_);
        if (self->detached_) return;
        if (!self->announced_) {
          self->early_.push_back(std::move(fn));
          return;
        }
      }
      fn();
    });
  }

  // Reached from both Announced and the on-open signal; the first to arrive wins. The flag is set
  // even when no handler is there, so one installed later is not told of the opening.
  void DeliverOpen() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (open_delivered_ || detached_) return;
      open_delivered_ = true;
      fn = on_open_;
    }
    if (fn) fn();
  }
  void DeliverClose() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (close_delivered_ || detached_) return;
      close_delivered_ = true;
      fn = on_close_;
    }
    if (fn) fn();
  }
  // The handler is copied under mu_ and called without it, so it may replace handlers or call
  // Detach without deadlock.
  void DeliverMessage(Message m) {
    std::function<void(Message)> fn;
    {
      std::lock_guard<std::mutex> lk(mu_);
      fn = on_message_;
    }
    if (fn) fn(std::move(m));
  }
  void DeliverLow() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lk(mu_);
      fn = on_low_;
    }
    if (fn) fn();
  }

  // A message of exactly kMaxMessageSize passes. The state can still change before the stack gets
  // the message, which is why SendError looks at it again.
  base::Error CheckSend(size_t n) const {
    if (n > kMaxMessageSize)
      return base::Error::New("rtc: message of " + std::to_string(n) + " bytes exceeds " +
                              std::to_string(kMaxMessageSize));
    switch (ReadyState()) {
      case DataChannelState::kOpen:
        return {};
      case DataChannelState::kConnecting:
        return base::Error::New("rtc: data channel " + label_ + " is not open yet");
      default:
        return ErrClosedPipe();
    }
  }

  // Takes ownership of gerr, so its text is read before it is freed. A channel that closed during
  // the send gives ErrClosedPipe, the same error CheckSend returns for a closed one.
  base::Error SendError(GError* gerr) const {
    std::string m = FromGError(gerr);
    if (gerr) g_error_free(gerr);
    if (ReadyState() != DataChannelState::kOpen) return ErrClosedPipe();
    return base::Error::New("rtc: send on " + label_ + ": " + m);
  }

  GstWebRTCDataChannel* ch_;
  std::shared_ptr<Dispatcher> disp_;
  base::LoggerPtr log_;
  std::shared_ptr<SctpLedger> ledger_;
  std::string label_;
  int id_ = -1;
  uint64_t acked_base_ = 0;  // the stream's acknowledged bytes before this channel
  // Payload bytes handed to the stack since construction, less refused sends. It is not reduced by
  // acknowledgements; Unacked does that subtraction. Atomic because OnAcked reads it on another
  // thread without mu_.
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> low_threshold_{0};

  // Guards the members below it. Handlers must not be called while it is held.
  mutable std::mutex mu_;
  std::vector<gulong> handlers_;
  uint64_t watch_ = 0;
  bool announced_ = false, detached_ = false;
  bool open_delivered_ = false, close_delivered_ = false;
  std::vector<std::function<void()>> early_;
  std::function<void()> on_open_, on_close_, on_low_;
  std::function<void(Message)> on_message_;
};

}  // namespace

std::shared_ptr<GstChannel> NewGstChannel(GstWebRTCDataChannel* ch, std::shared_ptr<Dispatcher> d,
                                          base::LoggerPtr log, std::shared_ptr<SctpLedger> ledger) {
  return std::make_shared<GstDataChannel>(ch, std::move(d), std::move(log), std::move(ledger));
}

// ---------------------------------------------------------------- SCTP packets

namespace {

// Each probe owns one of these, and the shared pointer keeps the ledger alive even when no channel
// uses it.
struct LedgerProbe {
  std::shared_ptr<SctpLedger> ledger;
  bool outgoing;
};

void FeedLedger(const LedgerProbe& p, GstBuffer* buf) {
  GstMapInfo m;
  // A buffer that cannot be mapped is left out of the ledger but still travels on.
  if (!gst_buffer_map(buf, &m, GST_MAP_READ)) return;
  std::span<const uint8_t> packet(m.data, m.size);
  if (p.outgoing)
    p.ledger->Sent(packet);
  else
    p.ledger->Received(packet);
  gst_buffer_unmap(buf, &m);
}

// Packets may come singly or as a list, and both forms must be counted or the totals would fall
// behind. The probe only reads, so each packet passes on unchanged.
GstPadProbeReturn OnSctpPacket(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto& p = *static_cast<LedgerProbe*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    FeedLedger(p, GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0, n = gst_buffer_list_length(list); i < n; i++)
      FeedLedger(p, gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

void AddLedgerProbe(GstPad* pad, std::shared_ptr<SctpLedger> ledger, bool outgoing) {
  gst_pad_add_probe(pad,
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    OnSctpPacket, new LedgerProbe{std::move(ledger), outgoing},
                    [](gpointer d) { delete static_cast<LedgerProbe*>(d); });
}

}  // namespace

// Returns null unless both elements and both pads are found, as the ledger needs the outgoing
// packets and the peer's replies together. Channels given a null ledger fall back to webrtcbin's
// count.
std::shared_ptr<SctpLedger> WatchSctp(GstElement* webrtc) {
  GstElement* enc = FindChild(webrtc, "sctpenc");
  GstElement* dec = FindChild(webrtc, "sctpdec");
  std::shared_ptr<SctpLedger> ledger;
  if (enc && dec) {
    GstPad* src = gst_element_get_static_pad(enc, "src");
    GstPad* sink = gst_element_get_static_pad(dec, "sink");
    if (src && sink) {
      ledger = std::make_shared<SctpLedger>();
      AddLedgerProbe(src, ledger, true);
      AddLedgerProbe(sink, ledger, false);
    }
    if (src) gst_object_unref(src);
    if (sink) gst_object_unref(sink);
  }
  // Only the local references are dropped; the probes stay on the pads and keep feeding the
  // ledger.
  if (enc) gst_object_unref(enc);
  if (dec) gst_object_unref(dec);
  return ledger;
}

}  // namespace rtc

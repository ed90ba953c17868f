#include "rtc/video_linux.h"

#include <gst/app/gstappsrc.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/queue.h"
#include "rtc/nack.h"
#include "rtc/pacer.h"
#include "rtc/rtp.h"

namespace rtc {

namespace {

// Packets older than this are not kept for retransmission: by the time a retransmission
// of an older one arrived, the viewer has asked for a key frame or shown later frames.
constexpr guint kRetransmissionHorizonMs = 1000;
constexpr auto kRepairGap = std::chrono::seconds(1);
constexpr size_t kTrackedRequests = 1024;
// Every retransmission is sent a second time this much later. Without it a retransmission
// lost on the way costs the viewer a whole retry interval, which a browser that only
// receives (and so knows no round-trip time) keeps at 100 ms: at 2 % random loss one lost
// packet in fifty froze the picture for about 150 ms. Twice sent, one in 2 500. The repeat
// comes later rather than back to back, so a burst of loss that took the first is likely
// over. It takes from the same retransmission budget, and one refused is simply not sent.
constexpr GstClockTime kRepeatDelay = 10 * GST_MSECOND;
constexpr const char* kRepeatField = "corvane-repeat";
// What every packet costs on the path besides its payload: the SRTP authentication tag, UDP
// and IPv4 headers. Rates measured without it read low against a link's capacity, the more
// so for small packets such as the padding of probes.
constexpr uint32_t kTransportBytes = 10 + 8 + 20;
// RTP header with our two one-byte header extensions (playout delay, congestion control).
constexpr uint32_t kHeaderBytes = 12 + 12 + kTransportBytes;
// A padding packet as the pacer makes it, with the congestion-control extension.
constexpr uint32_t kPaddingPacketBytes = 12 + 8 + PacerOptions{}.padding_bytes + kTransportBytes;

class Track final : public GstVideoTrack, public std::enable_shared_from_this<Track> {
 public:
  Track(std::string id, std::string stream, base::LoggerPtr log)
      : id_(std::move(id)), stream_(std::move(stream)), log_(base::OrDefault(log)), kf_(1) {
    PacerOptions opts;
    opts.packet_overhead = kTransportBytes;
    pacer_ = std::make_unique<Pacer>([this](std::span<const uint8_t> p) { return Push(p); },
                                     [this] { KeyframeRequested(); }, opts);
  }

  ~Track() override {
    pacer_->Close();
    if (appsrc_) gst_object_unref(appsrc_);
  }

  std::string ID() const override { return id_; }
  std::string StreamID() const override { return stream_; }

  base::Error WriteRTP(std::span<const uint8_t> packet) override {
    uint8_t pt;
    uint32_t ssrc;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return ErrClosedPipe();
      if (!appsrc_) return base::Error::New("rtc: video track is not negotiated yet");
      pt = pt_;
      ssrc = ssrc_;
    }
    std::vector<uint8_t> buf(packet.begin(), packet.end());
    if (!SetPayloadTypeAndSSRC(buf, pt, ssrc)) return base::Error::New("rtc: malformed RTP packet");
    return pacer_->Write(std::move(buf));
  }

  uint8_t PlayoutDelayID() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return playout_id_;
  }
  uint8_t TransportCCID() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return twcc_id_;
  }
  uint8_t PayloadType() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return pt_;
  }
  uint32_t SSRC() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return ssrc_;
  }
  std::string ProfileLevelID() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return profile_;
  }
  void SetProfileLevelID(std::string profile) override {
    std::lock_guard<std::mutex> lk(mu_);
    profile_ = std::move(profile);
  }
  VideoCodec Codec() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return codec_;
  }
  void SetCodec(VideoCodec c) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      codec_ = c;
    }
    pacer_->SetCodec(c);
  }

  base::Error ReadKeyframeRequest(const base::Context& ctx) override {
    if (kf_.Pop(ctx)) return {};
    if (ctx.Cancelled()) return ctx.Err();
    return ErrClosedPipe();
  }

  void KeyframeRequested() override { kf_.PushReplace(true); }

  void Bind(GstElement* appsrc, uint8_t pt, uint32_t ssrc, uint8_t twcc_id,
            uint8_t playout_id) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (appsrc_) gst_object_unref(appsrc_);
    appsrc_ = GST_ELEMENT(gst_object_ref(appsrc));
    pt_ = pt;
    ssrc_ = ssrc;
    twcc_id_ = twcc_id;
    playout_id_ = playout_id;
  }

  void SetTargetBitrate(int64_t bps) override { pacer_->SetTargetBitrate(bps); }
  void SetLinkCapacity(int64_t bps) override { pacer_->SetLinkCapacity(bps); }
  void Probe(const ProbeRequest& p) override { pacer_->Probe(p.bitrate, p.duration); }
  void SetRoundTrip(std::chrono::nanoseconds rtt) override {
    std::lock_guard<std::mutex> lk(mu_);
    nacks_.SetRoundTrip(rtt);
  }

  GstElement* NewRetransmissionGate() override {
    GstElement* gate = gst_element_factory_make("identity", nullptr);
    if (!gate) return nullptr;
    g_object_set(gate, "silent", TRUE, nullptr);
    GstPad* src = gst_element_get_static_pad(gate, "src");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, OnUpstream,
                      new std::weak_ptr<Track>(weak_from_this()),
                      [](gpointer d) { delete static_cast<std::weak_ptr<Track>*>(d); });
    gst_object_unref(src);
    GstPad* sink = gst_element_get_static_pad(gate, "sink");
    gst_pad_add_probe(sink,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      OnGate, new std::weak_ptr<Track>(weak_from_this()),
                      [](gpointer d) { delete static_cast<std::weak_ptr<Track>*>(d); });
    gst_object_unref(sink);
    return gate;
  }

  void PassSSRC(uint32_t ssrc) override {
    std::lock_guard<std::mutex> lk(mu_);
    pass_ssrc_ = ssrc;
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    pacer_->Close();
    kf_.Close();
    uint64_t dropped = rtx_dropped_.load();
    if (dropped) log_->Debug("rtc: retransmissions over budget", {{"dropped", (long long)dropped}});
    if (uint64_t held = rtx_held_.load())
      log_->Debug("rtc: requests answered by a copy on its way", {{"held", (long long)held}});
  }

 private:
  // The pacer's writer: adds the congestion-control placeholder (which the session fills
  // in; without it the browser sends no feedback) and hands the packet to the appsrc.
  base::Error Push(std::span<const uint8_t> packet) {
    GstElement* src;
    uint8_t twcc;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || !appsrc_) return ErrClosedPipe();
      src = GST_ELEMENT(gst_object_ref(appsrc_));
      twcc = twcc_id_;
    }
    base::Error err;
    std::vector<uint8_t> buf(packet.begin(), packet.end());
    if (twcc && !GetHeaderExtension(buf, twcc)) {
      static const uint8_t kPlaceholder[2] = {0, 0};
      err = SetHeaderExtension(buf, twcc, kPlaceholder);
    }
    if (err) {
    } else if (gst_app_src_get_current_level_bytes(GST_APP_SRC(src)) >= kSendQueueBytes) {
      err = base::Error::New("rtc: video send queue full");
    } else {
      GstFlowReturn r =
          gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_new_memdup(buf.data(), buf.size()));
      if (r == GST_FLOW_FLUSHING || r == GST_FLOW_EOS)
        err = ErrClosedPipe();
      else if (r != GST_FLOW_OK)
        err = base::Error::New("rtc: video push failed: " + std::string(gst_flow_get_name(r)));
    }
    gst_object_unref(src);
    return err;
  }

  // Whether a packet leaving webrtcbin's retransmission sender may go on.
  bool Admit(GstBuffer* buf) {
    // Most of what passes is our own media, already paced: the header says so without
    // mapping the whole packet.
    uint8_t hdr[12];
    if (gst_buffer_extract(buf, 0, hdr, sizeof hdr) != sizeof hdr) return false;
    uint32_t ssrc =
        uint32_t(hdr[8]) << 24 | uint32_t(hdr[9]) << 16 | uint32_t(hdr[10]) << 8 | hdr[11];
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (ssrc_ == 0 || ssrc == ssrc_ || ssrc == pass_ssrc_) return true;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return false;
    // A retransmitted padding packet comes out as the original sequence number alone: it
    // costs next to nothing and must not be refused, or the viewer waits for the gap in the
    // sequence to fill before it decodes on.
    auto payload = RTPPayload(std::span<const uint8_t>(map.data, map.size));
    bool valid = payload.has_value();
    bool filler = valid && payload->size() <= 2;
    uint16_t osn = valid && payload->size() >= 2 ? uint16_t((*payload)[0] << 8 | (*payload)[1]) : 0;
    gst_buffer_unmap(buf, &map);
    if (!valid) return false;
    if (filler) return true;
    bool first;
    {
      std::lock_guard<std::mutex> lk(mu_);
      first = first_copy_.erase(osn) > 0;
    }
    if (pacer_->AllowRetransmission(gst_buffer_get_size(buf))) return true;
    rtx_dropped_++;
    // A repeat that does not fit is only a lost chance: the first copy went out.
    if (first) Repair();
    return false;
  }

  // The viewer will not get a packet it waits for, and would wait seconds before it gave up
  // on the frame: a key frame repairs the picture sooner (not more than once a second).
  void Repair() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lk(mu_);
    if (last_repair_ && now - *last_repair_ < kRepairGap) return;
    last_repair_ = now;
    kf_.PushReplace(true);
  }

  // A retransmission request on its way to the retransmission sender; false: it came before
  // the last copy could have arrived, and goes no further. A packet sent again and again and
  // still asked for did not arrive however often it was sent, or the sender no longer has
  // it: the viewer is stuck on it.
  bool Requested(uint32_t seq) {
    NackLedger::Decision d;
    {
      std::lock_guard<std::mutex> lk(mu_);
      d = nacks_.OnRequest(uint16_t(seq), std::chrono::steady_clock::now());
      if (d.send) {
        if (first_copy_.size() > kTrackedRequests) first_copy_.clear();
        first_copy_.insert(uint16_t(seq));
      }
    }
    if (!d.send) rtx_held_++;
    if (d.stuck) Repair();
    return d.send;
  }

  // The retransmission sender is the gate's sibling in the bin webrtcbin made for it.
  void LimitRetransmissionStore(GstPad* pad) {
    if (rtx_configured_.exchange(true)) return;
    GstElement* gate = gst_pad_get_parent_element(pad);
    if (!gate) return;
    GstObject* bin = gst_object_get_parent(GST_OBJECT(gate));
    gst_object_unref(gate);
    if (!bin) return;
    if (GST_IS_BIN(bin)) {
      GstIterator* it = gst_bin_iterate_elements(GST_BIN(bin));
      GValue v = G_VALUE_INIT;
      while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
        auto* e = GST_ELEMENT(g_value_get_object(&v));
        GstElementFactory* f = gst_element_get_factory(e);
        if (f && std::string_view(GST_OBJECT_NAME(f)) == "rtprtxsend")
          g_object_set(e, "max-size-time", kRetransmissionHorizonMs, nullptr);
        g_value_reset(&v);
      }
      g_value_unset(&v);
      gst_iterator_free(it);
    }
    gst_object_unref(bin);
  }

  static GstPadProbeReturn OnUpstream(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    const GstStructure* st = ev ? gst_event_get_structure(ev) : nullptr;
    if (!st || !gst_structure_has_name(st, "GstRTPRetransmissionRequest")) return GST_PAD_PROBE_OK;
    if (gst_structure_has_field(st, kRepeatField)) return GST_PAD_PROBE_OK;
    auto t = static_cast<std::weak_ptr<Track>*>(data)->lock();
    guint seq = 0;
    if (t && gst_structure_get_uint(st, "seqnum", &seq) && !t->Requested(seq))
      return GST_PAD_PROBE_DROP;
    RepeatLater(pad, st);
    return GST_PAD_PROBE_OK;
  }

  // Sends the request into the gate's source pad again after kRepeatDelay, from the system
  // clock's thread. The copy is marked so that it is not repeated in turn. After the session
  // ended the pad has no peer and the event goes nowhere.
  static void RepeatLater(GstPad* pad, const GstStructure* st) {
    GstStructure* copy = gst_structure_copy(st);
    gst_structure_set(copy, kRepeatField, G_TYPE_BOOLEAN, TRUE, nullptr);
    struct Pending {
      GstPad* pad;
      GstEvent* ev;
    };
    auto* p = new Pending{GST_PAD(gst_object_ref(pad)),
                          gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, copy)};
    GstClock* clock = gst_system_clock_obtain();
    GstClockID id = gst_clock_new_single_shot_id(clock, gst_clock_get_time(clock) + kRepeatDelay);
    GstClockReturn r = gst_clock_id_wait_async(
        id,
        [](GstClock*, GstClockTime, GstClockID, gpointer d) -> gboolean {
          auto* p = static_cast<Pending*>(d);
          GstEvent* ev = p->ev;
          p->ev = nullptr;
          gst_pad_send_event(p->pad, ev);
          return TRUE;
        },
        p,
        [](gpointer d) {
          auto* p = static_cast<Pending*>(d);
          if (p->ev) gst_event_unref(p->ev);
          gst_object_unref(p->pad);
          delete p;
        });
    if (r == GST_CLOCK_BADTIME || r == GST_CLOCK_UNSCHEDULED || r == GST_CLOCK_UNSUPPORTED) {
      // Refused before the clock took the destroy function: free it here. (On a later
      // failure the clock frees it with the entry.)
      gst_event_unref(p->ev);
      gst_object_unref(p->pad);
      delete p;
    }
    gst_clock_id_unref(id);
    gst_object_unref(clock);
  }

  static GstPadProbeReturn OnGate(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto t = static_cast<std::weak_ptr<Track>*>(data)->lock();
    if (!t) return GST_PAD_PROBE_OK;
    t->LimitRetransmissionStore(pad);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
      GstBuffer* buf = gst_pad_probe_info_get_buffer(info);
      return !buf || t->Admit(buf) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* list = gst_pad_probe_info_get_buffer_list(info);
      if (!list) return GST_PAD_PROBE_OK;
      list = gst_buffer_list_make_writable(list);
      GST_PAD_PROBE_INFO_DATA(info) = list;
      gst_buffer_list_foreach(
          list,
          [](GstBuffer** b, guint, gpointer d) -> gboolean {
            if (*b && !static_cast<Track*>(d)->Admit(*b)) {
              gst_buffer_unref(*b);
              *b = nullptr;
            }
            return TRUE;
          },
          t.get());
      if (gst_buffer_list_length(list) == 0) return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
  }

  std::string id_, stream_;
  base::LoggerPtr log_;
  base::Queue<bool> kf_;
  mutable std::mutex mu_;
  bool closed_ = false;
  GstElement* appsrc_ = nullptr;
  uint8_t pt_ = 0, twcc_id_ = 0, playout_id_ = 0;
  std::string profile_;
  uint32_t ssrc_ = 0;
  VideoCodec codec_ = VideoCodec::kH264;
  uint32_t pass_ssrc_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_repair_;
  NackLedger nacks_;               // which retransmission requests are answered
  std::set<uint16_t> first_copy_;  // asked for by the viewer, not yet sent again
  std::atomic<bool> rtx_configured_{false};
  std::atomic<uint64_t> rtx_dropped_{0}, rtx_held_{0};
  std::unique_ptr<Pacer> pacer_;  // last: its thread calls into the members above
};

}  // namespace

std::shared_ptr<GstVideoTrack> NewGstVideoTrack(std::string id, std::string stream,
                                                base::LoggerPtr log) {
  return std::make_shared<Track>(std::move(id), std::move(stream), std::move(log));
}

namespace {
std::string CapsWith(const VideoOffer& vo, uint32_t ssrc, std::string caps) {
  caps += ",ssrc=(uint)" + std::to_string(ssrc) +
          ",rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true"
          ",rtcp-fb-transport-cc=(boolean)true";
  if (vo.transport_cc_id)
    caps += ",extmap-" + std::to_string(vo.transport_cc_id) + "=(string)" +
            std::string(kTransportCCURI);
  if (vo.playout_delay_id)
    caps += ",extmap-" + std::to_string(vo.playout_delay_id) + "=(string)" +
            std::string(kPlayoutDelayURI);
  return caps;
}
}  // namespace

std::string H264Caps(const VideoOffer& vo, uint32_t ssrc) {
  return CapsWith(vo, ssrc,
                  "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=" +
                      std::to_string(vo.payload_type) +
                      ",packetization-mode=(string)1,profile-level-id=(string)" +
                      vo.profile_level_id + ",level-asymmetry-allowed=(string)1");
}

std::string VideoCaps(const VideoOffer& vo, uint32_t ssrc) {
  if (vo.codec != VideoCodec::kVP8) return H264Caps(vo, ssrc);
  return CapsWith(vo, ssrc,
                  "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=" +
                      std::to_string(vo.payload_type));
}

// Parses one "RTPTWCCPackets" event into estimator input. The session hands the packets
// over as a GValueArray of "RTPTWCCPacket" structures (list and array forms are accepted too).
std::vector<PacketFeedback> ParseTWCC(const GstStructure* s) {
  std::vector<PacketFeedback> out;
  const GValue* field = gst_structure_get_value(s, "packets");
  if (!field) return out;
  std::vector<const GValue*> items;
  if (GST_VALUE_HOLDS_LIST(field)) {
    for (guint i = 0; i < gst_value_list_get_size(field); i++)
      items.push_back(gst_value_list_get_value(field, i));
  } else if (GST_VALUE_HOLDS_ARRAY(field)) {
    for (guint i = 0; i < gst_value_array_get_size(field); i++)
      items.push_back(gst_value_array_get_value(field, i));
  } else {
    static const GType value_array = g_type_from_name("GValueArray");
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (value_array && G_VALUE_HOLDS(field, value_array)) {
      auto* arr = static_cast<GValueArray*>(g_value_get_boxed(field));
      for (guint i = 0; arr && i < arr->n_values; i++) items.push_back(&arr->values[i]);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  out.reserve(items.size());
  for (const GValue* v : items) {
    if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* p = gst_value_get_structure(v);
    guint seq = 0, size = 0;
    guint64 local = GST_CLOCK_TIME_NONE, remote = GST_CLOCK_TIME_NONE;
    gboolean lost = FALSE;
    gst_structure_get_uint(p, "seqnum", &seq);
    gst_structure_get_uint(p, "size", &size);
    gst_structure_get_uint64(p, "local-ts", &local);
    gst_structure_get_uint64(p, "remote-ts", &remote);
    gst_structure_get_boolean(p, "lost", &lost);
    if (!GST_CLOCK_TIME_IS_VALID(local)) continue;  // not sent by us as far as the session knows
    PacketFeedback f;
    f.seq = uint16_t(seq);
    f.send_time_ns = int64_t(local);
    // The session reports the payload length: add the header we send with every packet, and
    // count a padding-only packet (payload 0) at its full size, or probes would look empty.
    f.size = size == 0 ? kPaddingPacketBytes : size + kHeaderBytes;
    f.lost = lost || !GST_CLOCK_TIME_IS_VALID(remote);
    f.arrival_time_ns = f.lost ? 0 : int64_t(remote);
    out.push_back(f);
  }
  return out;
}

}  // namespace rtc

#include "rtc/audio_linux.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "rtc/gst_linux.h"
#include "rtc/rtp.h"

namespace rtc {

namespace {

// What the default output plays. The name is understood by PulseAudio and pipewire-pulse.
constexpr const char* kDefaultSource =
    "pulsesrc name=capture device=@DEFAULT_MONITOR@ client-name=Corvane";
// The encoder's bitrate is changed only by this much or more: each change costs the encoder
// a little, and smaller steps are not heard.
constexpr int kBitrateStep = 4000;

class Track final : public GstAudioTrack, public std::enable_shared_from_this<Track> {
 public:
  Track(std::string id, std::string stream, AudioOptions opts, base::LoggerPtr log)
      : id_(std::move(id)),
        stream_(std::move(stream)),
        opts_(std::move(opts)),
        log_(base::OrDefault(log)) {}

  ~Track() override {
    Close();
    if (bin_) gst_object_unref(bin_);
    if (enc_) gst_object_unref(enc_);
  }

  std::string ID() const override { return id_; }
  std::string StreamID() const override { return stream_; }

  bool Negotiated() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return bound_;
  }

  int Bitrate() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return bitrate_;
  }

  uint32_t SSRC() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return ssrc_;
  }

  base::Error Link(GstElement* pipe, GstPad* sink, const AudioOffer& ao, uint32_t ssrc) override {
    std::string source = opts_.source.empty() ? kDefaultSource : opts_.source;
    std::string desc = source +
                       " ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2"
                       " ! opusenc name=enc ! rtpopuspay name=pay ! capsfilter name=caps";
    GError* gerr = nullptr;
    GstElement* bin = gst_parse_bin_from_description(desc.c_str(), TRUE, &gerr);
    if (!bin) {
      std::string m = FromGError(gerr);
      if (gerr) g_error_free(gerr);
      return base::Error::New("rtc: the audio capture cannot be built: " + m);
    }
    if (gerr) g_error_free(gerr);  // a warning only
    GstElement* enc = gst_bin_get_by_name(GST_BIN(bin), "enc");
    GstElement* pay = gst_bin_get_by_name(GST_BIN(bin), "pay");
    GstElement* filter = gst_bin_get_by_name(GST_BIN(bin), "caps");
    int bitrate;
    {
      std::lock_guard<std::mutex> lk(mu_);
      bitrate = bitrate_;
    }
    // 20 ms frames with in-band FEC sized for some loss, and DTX so that silence costs
    // next to nothing (the payloader then leaves the empty frames out).
    g_object_set(enc, "bitrate", bitrate, "frame-size", 20, "inband-fec", TRUE, "dtx", TRUE,
                 "packet-loss-percentage", 10, nullptr);
    gst_util_set_object_arg(G_OBJECT(enc), "audio-type", "generic");
    g_object_set(pay, "pt", guint(ao.payload_type), "ssrc", guint(ssrc), "dtx", TRUE, nullptr);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(pay), "auto-header-extension"))
      g_object_set(pay, "auto-header-extension", FALSE, nullptr);
    GstCaps* caps = gst_caps_from_string(OpusCaps(ao, ssrc).c_str());
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_object_unref(pay);
    gst_object_unref(filter);

    // Held stopped: the capture starts once the viewer may see and hear.
    gst_element_set_locked_state(bin, TRUE);
    gst_bin_add(GST_BIN(pipe), bin);
    GstPad* src = gst_element_get_static_pad(bin, "src");
    base::Error err;
    if (!src || gst_pad_link(src, sink) != GST_PAD_LINK_OK) {
      err = base::Error::New("rtc: linking the audio capture failed");
    } else {
      // The probe holds a weak reference: a packet on its way as the connection closes finds
      // the track gone rather than freed.
      gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, OnBuffer,
                        new std::weak_ptr<Track>(weak_from_this()),
                        [](gpointer d) { delete static_cast<std::weak_ptr<Track>*>(d); });
      gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, OnUpstream, nullptr, nullptr);
    }
    if (src) gst_object_unref(src);
    std::lock_guard<std::mutex> lk(mu_);
    bin_ = GST_ELEMENT(gst_object_ref(bin));
    enc_ = enc;
    ssrc_ = ssrc;
    twcc_id_ = ao.transport_cc_id;
    return err;
  }

  void Bind() override {
    std::lock_guard<std::mutex> lk(mu_);
    bound_ = bin_ != nullptr;
  }

  base::Error Start() override {
    GstElement* bin;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return ErrClosedPipe();
      if (!bound_) return base::Error::New("rtc: the viewer takes no audio");
      if (started_) return {};
      started_ = true;
      bin = GST_ELEMENT(gst_object_ref(bin_));
    }
    gst_element_set_locked_state(bin, FALSE);
    base::Error err;
    if (!gst_element_sync_state_with_parent(bin)) {
      // Most often no sound server runs (the pipeline's log says what the source reported).
      gst_element_set_state(bin, GST_STATE_NULL);
      gst_element_set_locked_state(bin, TRUE);
      err = base::Error::New("rtc: the sound capture did not start (is a sound server running?)");
    }
    gst_object_unref(bin);
    return err;
  }

  void SetEstimate(int64_t bps) override {
    int want = AudioBitrate(bps);
    GstElement* enc = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || std::abs(want - bitrate_) < kBitrateStep) return;
      bitrate_ = want;
      if (enc_) enc = GST_ELEMENT(gst_object_ref(enc_));
    }
    if (!enc) return;
    g_object_set(enc, "bitrate", want, nullptr);
    gst_object_unref(enc);
  }

  void Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }

  void Pause(bool on) override { paused_.store(on); }

 private:
  // Every packet gets the 2-byte transport-wide-cc placeholder the session fills in, so the
  // estimator sees the sound among the video.
  GstBuffer* WithPlaceholder(GstBuffer* buf) {
    uint8_t id;
    {
      std::lock_guard<std::mutex> lk(mu_);
      id = twcc_id_;
    }
    if (!id) return nullptr;
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return nullptr;
    std::vector<uint8_t> pkt(map.data, map.data + map.size);
    gst_buffer_unmap(buf, &map);
    if (GetHeaderExtension(pkt, id)) return nullptr;
    static const uint8_t kPlaceholder[2] = {0, 0};
    if (SetHeaderExtension(pkt, id, kPlaceholder)) return nullptr;
    GstBuffer* out = gst_buffer_new_memdup(pkt.data(), pkt.size());
    gst_buffer_copy_into(out, buf,
                         GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS |
                                            GST_BUFFER_COPY_META),
                         0, 0);
    return out;
  }

  static GstPadProbeReturn OnBuffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstBuffer* buf = gst_pad_probe_info_get_buffer(info);
    auto t = static_cast<std::weak_ptr<Track>*>(data)->lock();
    if (!buf || !t) return GST_PAD_PROBE_OK;
    if (t->paused_.load()) return GST_PAD_PROBE_DROP;
    if (GstBuffer* out = t->WithPlaceholder(buf)) {
      gst_buffer_unref(buf);
      GST_PAD_PROBE_INFO_DATA(info) = out;
    }
    return GST_PAD_PROBE_OK;
  }

  // The session's congestion feedback reaches every stream of the bundle; the video track's
  // pad takes it for the estimator, here it only goes no further.
  static GstPadProbeReturn OnUpstream(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    const GstStructure* s = ev ? gst_event_get_structure(ev) : nullptr;
    if (s && gst_structure_has_name(s, "RTPTWCCPackets")) return GST_PAD_PROBE_DROP;
    return GST_PAD_PROBE_OK;
  }

  std::string id_, stream_;
  AudioOptions opts_;
  base::LoggerPtr log_;
  mutable std::mutex mu_;
  bool closed_ = false, bound_ = false, started_ = false;
  std::atomic<bool> paused_{false};
  GstElement* bin_ = nullptr;
  GstElement* enc_ = nullptr;
  uint32_t ssrc_ = 0;
  uint8_t twcc_id_ = 0;
  int bitrate_ = AudioBitrate(kInitialBitrate);
};

}  // namespace

std::shared_ptr<GstAudioTrack> NewGstAudioTrack(std::string id, std::string stream,
                                                AudioOptions opts, base::LoggerPtr log) {
  return std::make_shared<Track>(std::move(id), std::move(stream), std::move(opts), std::move(log));
}

std::string OpusCaps(const AudioOffer& ao, uint32_t ssrc) {
  std::string caps =
      "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=" +
      std::to_string(ao.payload_type) + ",encoding-params=(string)2,ssrc=(uint)" +
      std::to_string(ssrc) +
      ",minptime=(string)10,useinbandfec=(string)1,stereo=(string)1,sprop-stereo=(string)1"
      ",rtcp-fb-transport-cc=(boolean)true";
  if (ao.transport_cc_id)
    caps += ",extmap-" + std::to_string(ao.transport_cc_id) + "=(string)" +
            std::string(kTransportCCURI);
  return caps;
}

}  // namespace rtc

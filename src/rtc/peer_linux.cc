// The host's WebRTC connection on GStreamer's webrtcbin (with libnice for ICE): the
// connection object and its answer path. Start-up and ICE configuration are in
// prepare_linux.cc, the hooks on the stack in hooks_linux.cc, the tracks in video_linux.cc and
// audio_linux.cc.
//
// Layout per connection: a pipeline holding webrtcbin and, once the offer is known, an
// appsrc (application/x-rtp) linked to one of webrtcbin's sink pads, and the audio capture
// bin linked to another. Things learnt the hard way with browsers as the remote side:
//  - the appsrc caps must name the offer's H.264 payload type (or webrtcbin silently answers
//    another codec), carry an ssrc (or picture-loss requests never reach the appsrc pad), and
//    list the offer's extmap IDs for transport-wide-cc and playout-delay;
//  - every packet needs a 2-byte transport-wide-cc placeholder which the RTP session fills
//    in; without it the browser sends no congestion feedback;
//  - the per-packet feedback and key-frame requests come back as upstream events on the
//    appsrc pad, on the RTCP thread;
//  - max-bundle, or the browser rejects the answer;
//  - the ice-agent object is a floating reference webrtcbin never sinks: only borrow it.
#include <gst/sdp/sdp.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "base/queue.h"
#include "base/strings.h"
#include "rtc/peer_internal_linux.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"
#include "rtc/stats_linux.h"

namespace rtc {

const base::Error& ErrClosedPipe() {
  static const base::Error e = base::Error::New("rtc: write on closed pipe");
  return e;
}

std::string_view ToString(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::kNew:
      return "new";
    case PeerConnectionState::kConnecting:
      return "connecting";
    case PeerConnectionState::kConnected:
      return "connected";
    case PeerConnectionState::kDisconnected:
      return "disconnected";
    case PeerConnectionState::kFailed:
      return "failed";
    case PeerConnectionState::kClosed:
      return "closed";
  }
  return "unknown";
}

namespace {

// What one answer links to webrtcbin.
struct Media {
  std::optional<VideoOffer> vo;
  GstWebRTCRTPTransceiver* trans = nullptr;
  GstElement* appsrc = nullptr;
  uint32_t ssrc = 0;
  std::optional<AudioOffer> ao;  // set when the answer is to send audio
  GstWebRTCRTPTransceiver* audio_trans = nullptr;
  uint32_t audio_ssrc = 0;
};

class GstPeer final : public PeerConnection {
 public:
  GstPeer(std::shared_ptr<Core> core, GstElement* pipe, GstElement* webrtc)
      : core_(std::move(core)), pipe_(pipe), webrtc_(webrtc) {}

  ~GstPeer() override {
    Close();
    // The elements live as long as this object, so an Answer or SelectedRoute racing with
    // Close never touches freed elements.
    gst_element_set_state(pipe_, GST_STATE_NULL);
    gst_object_unref(pipe_);  // holds webrtcbin and the appsrc
  }

  void ConnectSignals() {
    CoreRef ref = core_;
    handlers_.push_back(
        Connect<CoreRef>(webrtc_, "on-ice-candidate", G_CALLBACK(OnIceCandidate), ref));
    handlers_.push_back(
        Connect<CoreRef>(webrtc_, "notify::connection-state", G_CALLBACK(OnConnectionState), ref));
    handlers_.push_back(
        Connect<CoreRef>(webrtc_, "notify::ice-connection-state", G_CALLBACK(OnIceState), ref));
    handlers_.push_back(
        Connect<CoreRef>(webrtc_, "on-data-channel", G_CALLBACK(OnDataChannelSignal), ref));
    handlers_.push_back(
        Connect<CoreRef>(webrtc_, "request-aux-sender", G_CALLBACK(OnRequestAuxSender), ref));
    rtpbin_ = FindChild(webrtc_, "rtpbin");  // its RTP session manager, which parses reports
    if (rtpbin_) {
      rtpbin_handler_ =
          Connect<CoreRef>(rtpbin_, "on-ssrc-active", G_CALLBACK(OnSourceActive), ref);
    } else {
      core_->log->Warn("rtc: no RTP session manager found; the remote side's reports go unseen");
    }
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipe_));
    gst_bus_set_sync_handler(bus, OnBusMessage, new CoreRef(ref),
                             [](gpointer d) { delete static_cast<CoreRef*>(d); });
    gst_object_unref(bus);
  }

  void OnICECandidate(std::function<void(const ICECandidateInit&)> fn) override {
    std::lock_guard<std::mutex> lk(core_->mu);
    core_->on_candidate = std::move(fn);
  }
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) override {
    std::lock_guard<std::mutex> lk(core_->mu);
    core_->on_state = std::move(fn);
  }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) override {
    std::lock_guard<std::mutex> lk(core_->mu);
    core_->on_channel = std::move(fn);
  }

  base::Result<std::shared_ptr<VideoTrack>> AddVideoTrack(std::string track_id,
                                                          std::string stream_id) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return ErrClosedPipe();
    if (answered_) return base::Error::New("rtc: video track must be added before the answer");
    std::lock_guard<std::mutex> clk(core_->mu);
    if (core_->track) return base::Error::New("rtc: connection already has a video track");
    auto t = NewGstVideoTrack(std::move(track_id), std::move(stream_id), core_->log);
    if (core_->bwe) t->SetTargetBitrate(core_->bwe->TargetBitrate());
    core_->track = t;
    return std::shared_ptr<VideoTrack>(t);
  }

  base::Result<std::shared_ptr<AudioTrack>> AddAudioTrack(std::string track_id,
                                                          std::string stream_id,
                                                          AudioOptions opts) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return ErrClosedPipe();
    if (answered_) return base::Error::New("rtc: audio track must be added before the answer");
    std::lock_guard<std::mutex> clk(core_->mu);
    if (core_->audio) return base::Error::New("rtc: connection already has an audio track");
    auto t =
        NewGstAudioTrack(std::move(track_id), std::move(stream_id), std::move(opts), core_->log);
    if (core_->bwe) t->SetEstimate(core_->bwe->TargetBitrate());
    core_->audio = t;
    return std::shared_ptr<AudioTrack>(t);
  }

  base::Result<std::string> Answer(std::string_view offer_sdp) override {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return ErrClosedPipe();
    if (answered_) return base::Error::New("rtc: offer already answered");
    answered_ = true;
    lk.unlock();

    std::shared_ptr<GstVideoTrack> track;
    std::shared_ptr<GstAudioTrack> audio;
    {
      std::lock_guard<std::mutex> clk(core_->mu);
      track = core_->track;
      audio = core_->audio;
    }
    Media m;
    std::random_device rd;
    if (track) {
      auto parsed = ParseVideoOffer(offer_sdp);
      if (!parsed.ok()) return parsed.error();
      m.vo = *parsed;
      m.ssrc = uint32_t(rd()) | 1;  // never 0, which would mean "unset"
      auto linked = LinkVideo(*m.vo, m.ssrc, track->StreamID(), &m.trans);
      if (!linked.ok()) return linked.error();
      m.appsrc = *linked;
    }
    m.ao = ParseAudioOffer(offer_sdp);
    if (m.ao && audio) {
      do {
        m.audio_ssrc = uint32_t(rd()) | 1;
        // One SSRC per stream of the bundle.
      } while (m.audio_ssrc == m.ssrc);
      if (auto err = LinkAudio(*audio, *m.ao, m.audio_ssrc, &m.audio_trans)) {
        // The picture matters more than the sound: answer without it.
        core_->log->Warn("rtc: no sound for this viewer", {{"err", err}});
        m.ao.reset();
      } else if (track) {
        track->PassSSRC(m.audio_ssrc);
      }
    } else if (m.ao) {
      m.ao.reset();
    }
    auto result = Negotiate(offer_sdp, m, track, audio);
    if (m.trans) gst_object_unref(m.trans);
    if (m.audio_trans) gst_object_unref(m.audio_trans);
    return result;
  }

  base::Error AddICECandidate(const ICECandidateInit& c) override {
    if (c.candidate.empty()) return {};  // end of candidates
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return ErrClosedPipe();
    if (!remote_set_) {
      pending_.push_back(c);
      return {};
    }
    return AddLocked(c);
  }

  std::optional<std::string> LocalDescription() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return local_;
  }
  std::optional<std::string> RemoteDescription() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return remote_;
  }
  PeerConnectionState ConnectionState() const override {
    std::lock_guard<std::mutex> lk(core_->mu);
    return core_->state;
  }

  base::Result<Route> SelectedRoute() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return ErrClosedPipe();
    }
    Promise p;
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, p.get());
    auto reply = p.Wait("get statistics");
    if (!reply.ok()) return reply.error();
    if (!*reply) return base::Error::New("rtc: get statistics: empty reply");
    return RouteFromStats(reply->get());
  }

  std::shared_ptr<BandwidthEstimator> Estimator() const override { return core_->bwe; }

  std::optional<base::Clock::time_point> LastRemoteReport() const override {
    int64_t t = core_->last_report.load(std::memory_order_relaxed);
    if (t == 0) return std::nullopt;
    return base::Clock::time_point(base::Clock::duration(t));
  }

  std::optional<base::Clock::time_point> LastRemoteAck() const override {
    std::shared_ptr<SctpLedger> ledger;
    {
      std::lock_guard<std::mutex> lk(core_->mu);
      ledger = core_->ledger;
    }
    if (!ledger) return std::nullopt;
    return ledger->LastAck();
  }

  void Close() override {
    std::vector<gulong> hs;
    std::shared_ptr<GstVideoTrack> track;
    std::shared_ptr<GstAudioTrack> audio;
    std::vector<std::shared_ptr<GstChannel>> chans;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return;
      closed_ = true;
      hs.swap(handlers_);
    }
    {
      std::lock_guard<std::mutex> lk(core_->mu);
      core_->closed = true;
      track = core_->track;
      audio = core_->audio;
      for (auto& w : core_->channels)
        if (auto c = w.lock()) chans.push_back(std::move(c));
      core_->channels.clear();
    }
    if (track) track->Close();
    if (audio) audio->Close();
    for (auto& c : chans) c->Detach();
    for (gulong h : hs) g_signal_handler_disconnect(webrtc_, h);
    if (rtpbin_) {
      g_signal_handler_disconnect(rtpbin_, rtpbin_handler_);
      gst_object_unref(rtpbin_);
      rtpbin_ = nullptr;
    }
    if (probe_pad_) {
      gst_pad_remove_probe(probe_pad_, probe_id_);
      gst_object_unref(probe_pad_);
      probe_pad_ = nullptr;
    }
    gst_element_set_state(pipe_, GST_STATE_NULL);
    core_->disp->Stop();
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipe_));
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
  }

 private:
  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

  // Creates the appsrc with the caps of the offer's codec we send and links it to a new webrtcbin
  // sink pad, which makes webrtcbin create the transceiver the offer's video section will take.
  base::Result<GstElement*> LinkVideo(const VideoOffer& vo, uint32_t ssrc,
                                      const std::string& stream_id,
                                      GstWebRTCRTPTransceiver** trans) {
    std::string caps_text = VideoCaps(vo, ssrc);
    GstCaps* caps = gst_caps_from_string(caps_text.c_str());
    if (!caps) return base::Error::New("rtc: bad video caps");
    GstElement* src = gst_element_factory_make("appsrc", "video");
    if (!src) {
      gst_caps_unref(caps);
      return base::Error::New("rtc: appsrc element missing");
    }
    g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp",
                 TRUE, "block", FALSE, "max-bytes", guint64(kSendQueueBytes * 2), nullptr);
    gst_bin_add(GST_BIN(pipe_), src);  // the pipeline owns it from here
    GstPad* srcpad = gst_element_get_static_pad(src, "src");
    GstPad* sinkpad = gst_element_request_pad_simple(webrtc_, "sink_%u");
    base::Error err;
    if (!sinkpad) {
      err = base::Error::New("rtc: webrtcbin refused a video pad");
    } else if (gst_pad_link(srcpad, sinkpad) != GST_PAD_LINK_OK) {
      err = base::Error::New("rtc: linking the video source failed");
    } else {
      // The stream ID travels as the msid (the track part is the stack's own).
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(sinkpad), "msid"))
        g_object_set(sinkpad, "msid", stream_id.c_str(), nullptr);
      g_object_get(sinkpad, "transceiver", trans, nullptr);
      // Pin the payload type before the offer is applied, and retransmit on NACK (with RTX
      // when the offer has it for our payload type).
      if (*trans) g_object_set(*trans, "codec-preferences", caps, "do-nack", TRUE, nullptr);
      CoreRef* ref = new CoreRef(core_);
      probe_id_ = gst_pad_add_probe(srcpad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, OnUpstreamEvent, ref,
                                    [](gpointer d) { delete static_cast<CoreRef*>(d); });
      probe_pad_ = GST_PAD(gst_object_ref(srcpad));
    }
    if (sinkpad) gst_object_unref(sinkpad);
    gst_object_unref(srcpad);
    gst_caps_unref(caps);
    if (err) return err;
    return src;
  }

  // Builds the audio track's capture bin and links it to a new webrtcbin sink pad, whose
  // transceiver takes the offer's audio section.
  base::Error LinkAudio(GstAudioTrack& audio, const AudioOffer& ao, uint32_t ssrc,
                        GstWebRTCRTPTransceiver** trans) {
    GstPad* sinkpad = gst_element_request_pad_simple(webrtc_, "sink_%u");
    if (!sinkpad) return base::Error::New("rtc: webrtcbin refused an audio pad");
    base::Error err = audio.Link(pipe_, sinkpad, ao, ssrc);
    if (!err) {
      // The same stream ID as the video: the viewer plays the two in step.
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(sinkpad), "msid"))
        g_object_set(sinkpad, "msid", audio.StreamID().c_str(), nullptr);
      g_object_get(sinkpad, "transceiver", trans, nullptr);
      GstCaps* caps = gst_caps_from_string(OpusCaps(ao, ssrc).c_str());
      if (*trans && caps) g_object_set(*trans, "codec-preferences", caps, nullptr);
      if (caps) gst_caps_unref(caps);
    }
    gst_object_unref(sinkpad);
    return err;
  }

  base::Result<std::string> Negotiate(std::string_view offer_sdp, const Media& m,
                                      const std::shared_ptr<GstVideoTrack>& track,
                                      const std::shared_ptr<GstAudioTrack>& audio) {
    const auto& vo = m.vo;
    if (Closed()) return ErrClosedPipe();
    if (gst_element_set_state(pipe_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return base::Error::New("rtc: starting the pipeline failed");

    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    std::string text(offer_sdp);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                     guint(text.size()), msg) != GST_SDP_OK ||
        gst_sdp_message_medias_len(msg) == 0) {
      gst_sdp_message_free(msg);
      return base::Error::New("rtc: unreadable offer SDP");
    }
    GstWebRTCSessionDescription* offer =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
    {
      Promise p;
      g_signal_emit_by_name(webrtc_, "set-remote-description", offer, p.get());
      auto r = p.Wait("set remote description");
      gst_webrtc_session_description_free(offer);
      if (!r.ok()) return r.error();
    }
    std::vector<ICECandidateInit> pending;
    {
      std::lock_guard<std::mutex> lk(mu_);
      remote_ = text;
      remote_set_ = true;
      pending.swap(pending_);
      for (auto& c : pending) {
        if (auto err = AddLocked(c)) core_->log->Debug("rtc: add candidate", {{"err", err}});
      }
    }
    if (m.trans)
      g_object_set(m.trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    if (m.audio_trans)
      g_object_set(m.audio_trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                   nullptr);
    DeclineUnusedAudio(offer_sdp, m.audio_trans != nullptr);

    if (Closed()) return ErrClosedPipe();
    GstWebRTCSessionDescription* answer = nullptr;
    {
      Promise p;
      g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p.get());
      auto r = p.Wait("create answer");
      if (!r.ok()) return r.error();
      if (!*r) return base::Error::New("rtc: create answer: empty reply");
      gst_structure_get(r->get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
      if (!answer) return base::Error::New("rtc: create answer: no answer in the reply");
    }
    gchar* sdp_text = gst_sdp_message_as_text(answer->sdp);
    std::string answer_sdp = sdp_text ? sdp_text : "";
    g_free(sdp_text);

    if (vo) {
      // webrtcbin answers another codec rather than failing when our caps do not fit.
      auto f = MediaFormats(answer_sdp, vo->mline);
      std::string want = base::ToLower(ToString(vo->codec)) + "/";
      bool ours = false;
      if (f)
        for (auto& [pt, enc] : f->rtpmap)
          if (pt == vo->payload_type && base::ToLower(enc).starts_with(want)) ours = true;
      if (!ours) {
        gst_webrtc_session_description_free(answer);
        return base::Error::New("rtc: the answer does not send " +
                                std::string(ToString(vo->codec)) + " on payload type " +
                                std::to_string(vo->payload_type));
      }
    }
    {
      std::lock_guard<std::mutex> lk(core_->mu);
      core_->local_mids = SectionMids(answer_sdp);
      core_->local_ufrag = IceUfrag(answer_sdp, 0);
    }
    if (Closed()) {
      gst_webrtc_session_description_free(answer);
      return ErrClosedPipe();
    }
    {
      Promise p;
      g_signal_emit_by_name(webrtc_, "set-local-description", answer, p.get());
      auto r = p.Wait("set local description");
      gst_webrtc_session_description_free(answer);
      if (!r.ok()) return r.error();
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      local_ = answer_sdp;
    }
    if (track && vo) {
      uint8_t twcc = ExtensionID(answer_sdp, vo->mline, kTransportCCURI);
      uint8_t playout = ExtensionID(answer_sdp, vo->mline, kPlayoutDelayURI);
      track->SetCodec(vo->codec);
      track->Bind(m.appsrc, uint8_t(vo->payload_type), m.ssrc, twcc, playout);
      core_->log->Debug("rtc: video negotiated", {{"codec", std::string(ToString(vo->codec))},
                                                  {"pt", vo->payload_type},
                                                  {"profile", vo->profile_level_id},
                                                  {"twcc_id", int(twcc)},
                                                  {"playout_id", int(playout)}});
    }
    if (audio && m.ao) {
      if (SendsOpus(answer_sdp, *m.ao)) {
        audio->Bind();
        core_->log->Debug("rtc: audio negotiated",
                          {{"pt", m.ao->payload_type}, {"twcc_id", int(m.ao->transport_cc_id)}});
      } else {
        core_->log->Warn("rtc: no sound for this viewer: the answer does not send Opus");
      }
    }
    return answer_sdp;
  }

  static bool SendsOpus(const std::string& answer_sdp, const AudioOffer& ao) {
    auto f = MediaFormats(answer_sdp, ao.mline);
    if (!f) return false;
    std::string dir = Direction(answer_sdp, ao.mline);
    if (dir != "sendonly" && dir != "sendrecv") return false;
    for (auto& [pt, enc] : f->rtpmap)
      if (pt == ao.payload_type && base::ToLower(enc).starts_with("opus/")) return true;
    return false;
  }

  // An audio section we do not send on (sharing the sound is off, or the offer has no Opus)
  // is answered inactive, which the viewer takes as "no sound" without any error: the
  // transceivers webrtcbin made for the offer's sections that no pad of ours feeds are set so.
  void DeclineUnusedAudio(std::string_view offer_sdp, bool sending) {
    int mline = FindSection(offer_sdp, "audio");
    if (mline < 0) return;
    for (guint i = 0;; i++) {
      GstWebRTCRTPTransceiver* t = nullptr;
      g_signal_emit_by_name(webrtc_, "get-transceiver", gint(i), &t);
      if (!t) break;
      guint tm = G_MAXUINT;
      GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
      g_object_get(t, "mlineindex", &tm, "kind", &kind, nullptr);
      if (tm == guint(mline) && !(sending && kind == GST_WEBRTC_KIND_AUDIO))
        g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
      gst_object_unref(t);
    }
  }

  // Caller holds mu_.
  base::Error AddLocked(const ICECandidateInit& c) {
    guint mline = 0;
    if (c.sdp_mline_index) {
      mline = *c.sdp_mline_index;
    } else if (c.sdp_mid && remote_) {
      auto mids = SectionMids(*remote_);
      auto it = std::find(mids.begin(), mids.end(), *c.sdp_mid);
      if (it == mids.end()) return base::Error::New("rtc: candidate for unknown mid " + *c.sdp_mid);
      mline = guint(it - mids.begin());
    }
    std::string cand = c.candidate;
    if (cand.starts_with("a=")) cand.erase(0, 2);
    if (!cand.starts_with("candidate:")) return base::Error::New("rtc: malformed candidate");
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, cand.c_str());
    return {};
  }

  std::shared_ptr<Core> core_;
  GstElement* pipe_;
  GstElement* webrtc_;  // owned by pipe_

  mutable std::mutex mu_;
  bool closed_ = false, answered_ = false, remote_set_ = false;
  std::vector<gulong> handlers_;
  std::vector<ICECandidateInit> pending_;
  std::optional<std::string> local_, remote_;
  GstPad* probe_pad_ = nullptr;
  gulong probe_id_ = 0;
  GstElement* rtpbin_ = nullptr;
  gulong rtpbin_handler_ = 0;
};

base::Result<std::shared_ptr<PeerConnection>> NewGstPeer(const Configuration& cfg,
                                                         std::shared_ptr<BandwidthEstimator> bwe) {
  WaitPrepared();
  auto core = std::make_shared<Core>();
  core->log = base::OrDefault(cfg.logger);
  core->bwe = std::move(bwe);
  core->disp = std::make_shared<Dispatcher>(core->log);

  GstElement* pipe = gst_pipeline_new(nullptr);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipe || !webrtc) {
    if (pipe) gst_object_unref(pipe);
    if (webrtc) gst_object_unref(webrtc);
    return base::Error::New("rtc: webrtcbin is not available (GStreamer bad plugins and libnice)");
  }
  gst_bin_add(GST_BIN(pipe), webrtc);
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  ConfigureICE(webrtc, cfg, core->log);

  auto peer = std::make_shared<GstPeer>(core, pipe, webrtc);
  // Events that could not be queued are lost: the connection cannot go on as if they had
  // been delivered, so it ends as failed (and its owner releases what the viewer held).
  core->disp->OnOverflow([weak = std::weak_ptr<Core>(core)] {
    auto c = weak.lock();
    if (!c) return;
    std::function<void(PeerConnectionState)> fn;
    {
      std::lock_guard<std::mutex> lk(c->mu);
      if (c->state == PeerConnectionState::kFailed || c->state == PeerConnectionState::kClosed)
        return;
      c->state = PeerConnectionState::kFailed;
      fn = c->on_state;
    }
    if (fn) fn(PeerConnectionState::kFailed);
  });
  core->disp->Start(core->disp);
  peer->ConnectSignals();
  if (gst_element_set_state(pipe, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    peer->Close();
    return base::Error::New("rtc: starting webrtcbin failed");
  }
  return std::shared_ptr<PeerConnection>(peer);
}

class HostAPIImpl final : public API {
 public:
  base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(
      const Configuration& cfg) override {
    auto bwe =
        std::make_shared<BandwidthEstimator>(EstimatorOptions{.initial_bitrate = kInitialBitrate,
                                                              .min_bitrate = kMinBitrate,
                                                              .max_bitrate = kMaxBitrate});
    auto pc = NewGstPeer(cfg, bwe);
    if (!pc.ok()) return pc.error();
    // The one-slot hand-over: the first connection's estimator is the API's.
    slot_.TryPush(bwe);
    return pc;
  }

  std::shared_ptr<BandwidthEstimator> Estimator() {
    std::lock_guard<std::mutex> lk(mu_);
    if (!kept_) {
      if (auto e = slot_.TryPop()) kept_ = *e;
    }
    return kept_;
  }

 private:
  base::Queue<std::shared_ptr<BandwidthEstimator>> slot_{1};
  std::mutex mu_;
  std::shared_ptr<BandwidthEstimator> kept_;
};

}  // namespace

base::Result<HostAPIResult> HostAPI() {
  StartPrepare();
  auto api = std::make_shared<HostAPIImpl>();
  HostAPIResult r;
  r.api = api;
  r.estimator = [api] { return api->Estimator(); };
  return r;
}

}  // namespace rtc

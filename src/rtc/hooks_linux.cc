// The hooks of a connection on webrtcbin, its RTP session manager, the video appsrc's pad and
// the pipeline's bus. They run on the stack's threads: each copies what it learnt into a task
// for the connection's dispatch thread.
#include <gst/video/video.h>

#include <chrono>

#include "rtc/peer_internal_linux.h"

namespace rtc {

namespace {

PeerConnectionState MapState(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerConnectionState::kNew;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerConnectionState::kConnecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerConnectionState::kConnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerConnectionState::kDisconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerConnectionState::kFailed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerConnectionState::kClosed;
  }
  return PeerConnectionState::kNew;
}

}  // namespace

void OnIceCandidate(GstElement*, guint mline, const gchar* cand, CoreRef* ref) {
  auto core = ref->lock();
  if (!core || !cand || !*cand) return;  // empty: end of candidates
  ICECandidateInit c;
  c.candidate = cand;
  if (c.candidate.starts_with("a=")) c.candidate.erase(0, 2);
  c.sdp_mline_index = uint16_t(mline);
  {
    std::lock_guard<std::mutex> lk(core->mu);
    if (mline < core->local_mids.size() && !core->local_mids[mline].empty())
      c.sdp_mid = core->local_mids[mline];
    c.username_fragment = core->local_ufrag;
  }
  auto raw = core;
  core->disp->Post([raw, c = std::move(c)] {
    std::function<void(const ICECandidateInit&)> fn;
    {
      std::lock_guard<std::mutex> lk(raw->mu);
      fn = raw->on_candidate;
    }
    if (fn) fn(c);
  });
}

void OnConnectionState(GstElement* webrtc, GParamSpec*, CoreRef* ref) {
  auto core = ref->lock();
  if (!core) return;
  GstWebRTCPeerConnectionState gs = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &gs, nullptr);
  PeerConnectionState st = MapState(gs);
  auto raw = core;
  core->disp->Post([raw, st] {
    std::function<void(PeerConnectionState)> fn;
    {
      std::lock_guard<std::mutex> lk(raw->mu);
      if (raw->state == st) return;
      raw->state = st;
      fn = raw->on_state;
    }
    raw->log->Debug("rtc: connection state", {{"state", std::string(ToString(st))}});
    if (fn) fn(st);
  });
}

void OnIceState(GstElement* webrtc, GParamSpec*, CoreRef* ref) {
  auto core = ref->lock();
  if (!core) return;
  GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "ice-connection-state", &s, nullptr);
  core->log->Debug("rtc: ICE state", {{"state", int(s)}});
}

void OnDataChannelSignal(GstElement* webrtc, GstWebRTCDataChannel* ch, CoreRef* ref) {
  auto core = ref->lock();
  if (!core || !ch) return;
  std::shared_ptr<SctpLedger> ledger;
  bool missing = false;
  {
    // Under the lock (it only walks webrtcbin's children and adds two probes): a second
    // channel announced meanwhile must not go without the ledger.
    std::lock_guard<std::mutex> lk(core->mu);
    if (!core->ledger_looked) {
      core->ledger_looked = true;
      core->ledger = WatchSctp(webrtc);
      missing = !core->ledger;
    }
    ledger = core->ledger;
  }
  if (missing) core->log->Warn("rtc: SCTP elements not found; channels fill the stack's buffer");
  auto dc = NewGstChannel(ch, core->disp, core->log, ledger);
  dc->Attach();
  {
    std::lock_guard<std::mutex> lk(core->mu);
    if (core->closed) {
      dc->Detach();
      return;
    }
    core->channels.push_back(dc);
  }
  auto raw = core;
  core->disp->Post([raw, dc] {
    std::function<void(std::shared_ptr<DataChannel>)> fn;
    {
      std::lock_guard<std::mutex> lk(raw->mu);
      fn = raw->on_channel;
    }
    if (fn) fn(dc);
    dc->Announced();
  });
}

namespace {

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

GstPadProbeReturn OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* ref = static_cast<CoreRef*>(data);
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (!ev) return GST_PAD_PROBE_OK;
  auto core = ref->lock();
  if (!core) return GST_PAD_PROBE_OK;
  if (gst_video_event_is_force_key_unit(ev)) {
    // Only the request matters; "all-headers" is not passed on: the encoder repeats its
    // headers with every key frame anyway, and forwarding it caused key-frame storms.
    std::shared_ptr<GstVideoTrack> track;
    {
      std::lock_guard<std::mutex> lk(core->mu);
      track = core->track;
    }
    if (track) track->KeyframeRequested();
    return GST_PAD_PROBE_DROP;
  }
  const GstStructure* s = gst_event_get_structure(ev);
  if (s && gst_structure_has_name(s, "RTPTWCCPackets")) {
    auto packets = ParseTWCC(s);
    int64_t now = MonotonicNs();
    auto bwe = core->bwe;
    bool first = false;
    std::shared_ptr<GstVideoTrack> track;
    std::shared_ptr<GstAudioTrack> audio;
    {
      std::lock_guard<std::mutex> lk(core->mu);
      first = !core->twcc_logged;
      core->twcc_logged = true;
      track = core->track;
      audio = core->audio;
    }
    if (first) core->log->Debug("rtc: first congestion feedback", {{"packets", packets.size()}});
    auto log = core->log;
    core->disp->Post([bwe, track, audio, log, packets = std::move(packets), now] {
      int64_t before = bwe->TargetBitrate();
      bwe->OnFeedback(packets, now);
      int64_t after = bwe->TargetBitrate();
      if (after < before * 9 / 10 || after > before * 11 / 10) {
        auto st = bwe->GetStats();
        log->Debug("rtc: estimate", {{"kbps", (long long)(after / 1000)},
                                     {"acked_kbps", (long long)(st.acked_bitrate / 1000)},
                                     {"probe_kbps", (long long)(st.probe_result / 1000)},
                                     {"usage", std::string(ToString(st.usage))},
                                     {"shared", st.shared},
                                     {"lost", (long long)st.lost}});
      }
      if (audio) audio->SetEstimate(after);
      if (!track) return;
      // The pacer follows the estimate and sends the probes the estimator asks for.
      track->SetTargetBitrate(after);
      track->SetLinkCapacity(bwe->Capacity());
      track->SetRoundTrip(std::chrono::nanoseconds(bwe->RoundTrip()));
      if (auto probe = bwe->NextProbe(now)) {
        log->Debug("rtc: probe", {{"kbps", (long long)(probe->bitrate / 1000)}});
        track->Probe(*probe);
      }
    });
    return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

GstElement* OnRequestAuxSender(GstElement*, GstObject*, CoreRef* ref) {
  auto core = ref->lock();
  if (!core) return nullptr;
  std::shared_ptr<GstVideoTrack> track;
  {
    std::lock_guard<std::mutex> lk(core->mu);
    track = core->track;
  }
  return track ? track->NewRetransmissionGate() : nullptr;
}

void OnSourceActive(GstElement*, guint, guint, CoreRef* ref) {
  if (auto core = ref->lock())
    core->last_report.store(base::Clock::now().time_since_epoch().count(),
                            std::memory_order_relaxed);
}

namespace {

// A sync handler that answers DROP owns the message and must release it. Each message holds
// a reference to the element that posted it, so one left behind per state change kept the
// whole pipeline (every element, webrtcbin's threads and sockets) alive after its connection
// had closed.
GstBusSyncReply DropMessage(GstMessage* msg) {
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

}  // namespace

GstBusSyncReply OnBusMessage(GstBus*, GstMessage* msg, gpointer data) {
  auto* ref = static_cast<CoreRef*>(data);
  if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR && GST_MESSAGE_TYPE(msg) != GST_MESSAGE_WARNING)
    return DropMessage(msg);
  auto core = ref->lock();
  if (!core) return DropMessage(msg);
  GError* err = nullptr;
  gchar* dbg = nullptr;
  bool is_error = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR;
  if (is_error)
    gst_message_parse_error(msg, &err, &dbg);
  else
    gst_message_parse_warning(msg, &err, &dbg);
  std::string text = FromGError(err);
  std::string src = GST_MESSAGE_SRC_NAME(msg) ? GST_MESSAGE_SRC_NAME(msg) : "";
  if (err) g_error_free(err);
  g_free(dbg);
  auto log = core->log;
  core->disp->Post([log, is_error, text, src] {
    if (is_error)
      log->Warn("rtc: pipeline error", {{"element", src}, {"err", text}});
    else
      log->Debug("rtc: pipeline warning", {{"element", src}, {"err", text}});
  });
  return DropMessage(msg);
}

}  // namespace rtc

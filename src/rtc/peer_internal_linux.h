// What the parts of the webrtcbin-based connection share (internal to the rtc module): the
// process-wide start-up, the state the stack's threads may touch, and the hooks on webrtcbin,
// its RTP session manager and its bus (hooks_linux.cc). Every hook copies what it learnt into a
// task for the connection's dispatch thread, so the stack's threads never wait for our code.
#pragma once

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/audio_linux.h"
#include "rtc/datachannel_linux.h"
#include "rtc/gst_linux.h"
#include "rtc/rtc.h"
#include "rtc/video_linux.h"

namespace rtc {

// ---- configuration (prepare_linux.cc); the process-wide start-up is in gst_linux.h

// Applies the ICE servers, the relay policy and the local addresses of cfg to webrtcbin.
void ConfigureICE(GstElement* webrtc, const Configuration& cfg, const base::LoggerPtr& log);

// ---- the connection's shared state

// What the stack's threads may touch: it never owns GStreamer elements, so the last
// reference may drop anywhere without tearing down a pipeline on a streaming thread.
struct Core {
  base::LoggerPtr log;
  std::shared_ptr<Dispatcher> disp;
  std::shared_ptr<BandwidthEstimator> bwe;

  std::mutex mu;
  std::function<void(const ICECandidateInit&)> on_candidate;
  std::function<void(PeerConnectionState)> on_state;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel;
  std::vector<std::string> local_mids;
  std::optional<std::string> local_ufrag;
  PeerConnectionState state = PeerConnectionState::kNew;
  std::vector<std::weak_ptr<GstChannel>> channels;
  // Follows the SCTP association, looked for once the first channel arrives (webrtcbin has
  // made its SCTP elements by then); null when they could not be watched.
  std::shared_ptr<SctpLedger> ledger;
  bool ledger_looked = false;
  std::shared_ptr<GstVideoTrack> track;
  std::shared_ptr<GstAudioTrack> audio;
  bool closed = false;
  bool twcc_logged = false;
  // Clock::time_point of the remote side's last RTCP report as ticks since the clock's
  // epoch; 0 = none yet. Written on the RTCP thread without taking mu.
  std::atomic<int64_t> last_report{0};
};

using CoreRef = std::weak_ptr<Core>;

// ---- hooks (hooks_linux.cc); the user data is a CoreRef

void OnIceCandidate(GstElement*, guint mline, const gchar* cand, CoreRef* ref);
void OnConnectionState(GstElement* webrtc, GParamSpec*, CoreRef* ref);
void OnIceState(GstElement* webrtc, GParamSpec*, CoreRef* ref);
void OnDataChannelSignal(GstElement* webrtc, GstWebRTCDataChannel* ch, CoreRef* ref);
// Upstream events reaching the video appsrc: congestion feedback and key-frame requests.
GstPadProbeReturn OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data);
// webrtcbin asks for an element to put after its retransmission sender: the track's gate.
GstElement* OnRequestAuxSender(GstElement*, GstObject*, CoreRef* ref);
// rtpbin's "on-ssrc-active": a sender or receiver report from that source was processed.
void OnSourceActive(GstElement*, guint, guint, CoreRef* ref);
// The pipeline's bus: errors and warnings go to the log, everything else is dropped.
GstBusSyncReply OnBusMessage(GstBus*, GstMessage* msg, gpointer data);

}  // namespace rtc

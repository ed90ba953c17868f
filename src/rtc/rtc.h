// The WebRTC stack of the host: one peer connection per viewer that answers the viewer's
// offer, sends one H.264 video track written as ready-made RTP packets, receives the data
// channels the viewer opens, trickles ICE both ways and estimates the send bandwidth from
// transport-wide congestion-control feedback.
//
// Threads: every callback (candidates, connection state, data channels and their events)
// runs on one dispatch thread per connection, in the order the stack produced the events,
// never on the stack's own threads. Callbacks may call back into the connection and its
// channels, but should not block for long: they hold up the connection's later events.
// After Close() returns, no callback of that connection runs any more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "rtc/estimator.h"
#include "rtc/sdp.h"

namespace rtc {

// Writes to a closed track or channel fail with this (test with base::Is).
const base::Error& ErrClosedPipe();

// Outgoing data-channel messages (text or binary) are capped at this size.
inline constexpr size_t kMaxMessageSize = 64 * 1024;

// The bandwidth estimator's bounds for host connections.
inline constexpr int64_t kInitialBitrate = 2500000;
inline constexpr int64_t kMinBitrate = 250000;
inline constexpr int64_t kMaxBitrate = 10000000;

struct ICEServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp", "turns:..."
  std::string username;
  std::string credential;  // password credential; empty = none
};

enum class ICETransportPolicy { kAll, kRelay };

struct Configuration {
  std::vector<ICEServer> ice_servers;
  ICETransportPolicy ice_transport_policy = ICETransportPolicy::kAll;
  // Gather candidates only on these local IP addresses (empty = every interface). Loopback
  // addresses are used only when listed here.
  std::vector<std::string> local_addresses;
  base::LoggerPtr logger;  // nullptr = the default logger
};

enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view ToString(PeerConnectionState s);

// The standard RTCIceCandidateInit.
struct ICECandidateInit {
  std::string candidate;  // "candidate:..." (empty = end of candidates)
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};
// {"candidate":..,"sdpMid":..,"sdpMLineIndex":..,"usernameFragment":..} (absent fields left out).
std::string CandidateToJSON(const ICECandidateInit& c);
base::Result<ICECandidateInit> CandidateFromJSON(std::string_view json);

enum class DataChannelState { kConnecting, kOpen, kClosing, kClosed };

// A reliable, ordered data channel opened by the remote side.
class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string Label() const = 0;
  virtual int ID() const = 0;
  virtual DataChannelState ReadyState() const = 0;

  // Queue a message; errors when it exceeds kMaxMessageSize, when the channel is not open
  // (ErrClosedPipe once closed) or when the stack refuses it. Never waits for the network.
  virtual base::Error SendText(std::string_view text) = 0;
  virtual base::Error Send(std::span<const uint8_t> data) = 0;

  // Bytes of this channel's messages the connection still holds: queued, or sent and not
  // yet acknowledged by the peer where the stack lets us follow its acknowledgements (the
  // SCTP stack keeps them in its send buffer until then); otherwise only those not yet
  // handed to the transport. OnBufferedAmountLow fires when it falls to the threshold.
  virtual uint64_t BufferedAmount() const = 0;
  virtual void SetBufferedAmountLowThreshold(uint64_t bytes) = 0;
  virtual void Close() = 0;

  struct Message {
    bool is_string = false;
    std::string data;  // text or bytes
  };
  // Event handlers; set them in the OnDataChannel callback so no event is missed (events
  // that occur before a handler is set are delivered to it once it is set there, because
  // they are dispatched after that callback returns). OnOpen fires also for a channel that
  // was already open when it was announced.
  virtual void OnOpen(std::function<void()> fn) = 0;
  virtual void OnMessage(std::function<void(Message)> fn) = 0;
  virtual void OnClose(std::function<void()> fn) = 0;
  virtual void OnBufferedAmountLow(std::function<void()> fn) = 0;
};

// The outgoing video track: H.264 (or VP8, for a viewer that offers no H.264 we can send) at
// 90 kHz, written as ready-made RTP packets.
class VideoTrack {
 public:
  virtual ~VideoTrack() = default;

  virtual std::string ID() const = 0;
  virtual std::string StreamID() const = 0;

  // Queues one RTP packet for the track's pacer, which sends it in bursts at a multiple of
  // the bandwidth estimate and numbers it on the wire (the caller's sequence number only
  // orders). The track sets the negotiated payload type and SSRC and, when transport-wide
  // congestion control was negotiated, adds the placeholder for its sequence number (the stack
  // fills it in). Other extensions (playout delay) are the caller's, with the IDs below. Fails
  // before the answer is made and with ErrClosedPipe after Close. Never blocks on the network.
  virtual base::Error WriteRTP(std::span<const uint8_t> packet) = 0;

  // Negotiated one-byte header-extension IDs (1..14), 0 when not negotiated.
  virtual uint8_t PlayoutDelayID() const = 0;
  virtual uint8_t TransportCCID() const = 0;
  virtual uint8_t PayloadType() const = 0;
  virtual uint32_t SSRC() const = 0;
  // The answered H.264 profile-level-id ("f4001f": the viewer decodes 4:4:4 pictures too);
  // empty before the answer.
  virtual std::string ProfileLevelID() const { return {}; }
  // The codec the answer sends (H.264 before the answer is made).
  virtual VideoCodec Codec() const { return VideoCodec::kH264; }

  // Waits for the viewer's next picture-loss indication or full intra request (requests
  // arriving while nobody waits are coalesced into one). Returns ErrClosedPipe once the
  // connection is closed and the context's error when ctx ends first.
  virtual base::Error ReadKeyframeRequest(const base::Context& ctx) = 0;
};

// The audio bitrate bounds: Opus speech and music stay clear at the floor, and more than the
// cap buys nothing a remote desktop needs.
inline constexpr int kAudioMinBitrate = 32000;
inline constexpr int kAudioMaxBitrate = 64000;
// What the sound takes of the connection's estimate `bps`: a small share within the bounds.
// Video gets the rest (VideoShare), so it yields first when the link is tight.
int AudioBitrate(int64_t bps);
int64_t VideoShare(int64_t bps);

struct AudioOptions {
  // The sound to capture, as a GStreamer launch description of a raw-audio source; empty =
  // what the default output plays (its monitor source, through PulseAudio or pipewire-pulse).
  std::string source;
};

// The outgoing audio track: the host's sound, captured and encoded as Opus (48 kHz stereo,
// in-band FEC, DTX, 20 ms frames) inside the stack, on the connection's clock so the viewer
// can keep it in step with the video. Its bitrate follows AudioBitrate of the estimate.
class AudioTrack {
 public:
  virtual ~AudioTrack() = default;

  virtual std::string ID() const = 0;
  // Whether the answer sends audio: false before the answer and when the offer had no Opus.
  virtual bool Negotiated() const = 0;
  // Starts capturing and sending (again a no-op). Fails when the track is not negotiated or
  // the capture cannot start (no audio service); the connection goes on without sound.
  virtual base::Error Start() = 0;
  // The bitrate the encoder runs at (bit/s).
  virtual int Bitrate() const = 0;
  // While paused the capture goes on but nothing is sent (a path the viewer no longer
  // answers on): once resumed the viewer hears what plays now, not a backlog. Any thread.
  virtual void Pause(bool on) = 0;
};

// The selected ICE candidate pair.
struct Route {
  std::string local_type;  // "host", "srflx", "prflx", "relay" or "unknown"
  std::string local_address;
  std::string remote_type;
  std::string remote_address;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Local candidates as they are gathered (not the end-of-candidates signal).
  virtual void OnICECandidate(std::function<void(const ICECandidateInit&)> fn) = 0;
  virtual void OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) = 0;
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) = 0;

  // The one outgoing video track; at most one per connection, added before Answer.
  virtual base::Result<std::shared_ptr<VideoTrack>> AddVideoTrack(std::string track_id,
                                                                  std::string stream_id) = 0;

  // The one outgoing audio track; at most one per connection, added before Answer. The offer's
  // audio section is answered with Opus when a track was added, else declined (inactive).
  virtual base::Result<std::shared_ptr<AudioTrack>> AddAudioTrack(std::string track_id,
                                                                  std::string stream_id,
                                                                  AudioOptions opts) {
    (void)track_id, (void)stream_id, (void)opts;
    return base::Error::New("rtc: this connection sends no audio");
  }

  // Sets the remote offer, creates the answer and sets it as the local description; returns
  // the answer SDP. The answer carries no candidates: they trickle through OnICECandidate.
  // Blocks until the stack has replied (bounded); must not be called from a callback.
  virtual base::Result<std::string> Answer(std::string_view offer_sdp) = 0;

  // Adds a remote candidate (queued until the offer is set). An empty candidate is the
  // end-of-candidates signal and is accepted.
  virtual base::Error AddICECandidate(const ICECandidateInit& c) = 0;

  virtual std::optional<std::string> LocalDescription() const = 0;
  virtual std::optional<std::string> RemoteDescription() const = 0;
  virtual PeerConnectionState ConnectionState() const = 0;

  // The nominated, succeeded candidate pair, from the connection's statistics.
  virtual base::Result<Route> SelectedRoute() = 0;

  // This connection's send-side bandwidth estimator.
  virtual std::shared_ptr<BandwidthEstimator> Estimator() const = 0;

  // When the remote side's last RTCP report (sender or receiver report) arrived; nothing
  // before the first. A browser reports every few seconds for as long as the path works,
  // whether or not media flows, so a long silence means the other side is gone even where
  // ICE itself never notices (the ICE agent here does not check consent).
  virtual std::optional<base::Clock::time_point> LastRemoteReport() const = 0;

  // When the remote side last acknowledged data-channel data (new or repeated); nothing
  // before the first, or where the stack's acknowledgements cannot be followed. The remote
  // side acknowledges only what reached it, so this says whether what we send still arrives
  // on the path we send on, which the reports alone do not (they may come on another pair).
  virtual std::optional<base::Clock::time_point> LastRemoteAck() const { return std::nullopt; }

  // Idempotent. Ends media and channels, waits for a running callback unless called from one.
  virtual void Close() = 0;
};

// Builds host peer connections: Opus audio (when a track is added), H.264 (packetization mode 1;
// High 4:4:4 Predictive f4001f when offered, else profile-level-ids 42001f, 42e01f, 4d001f,
// 64001f in that order of preference, else another level of a profile that decodes Constrained
// Baseline) or VP8 without H.264, the playout-delay
// and transport-wide congestion-control extensions, NACK/PLI/FIR feedback, max-bundle, and a
// send-side bandwidth estimator (2.5 Mbit/s initial, 250 kbit/s to 10 Mbit/s) per connection.
class API {
 public:
  virtual ~API() = default;
  virtual base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(
      const Configuration& cfg) = 0;
};

struct HostAPIResult {
  std::shared_ptr<API> api;
  // The estimator of the connection created from `api` (nullptr before one was created).
  std::function<std::shared_ptr<BandwidthEstimator>()> estimator;
};

// A configured API for one host connection. Starts the stack on first use.
base::Result<HostAPIResult> HostAPI();

// A media element the stack loads at run time that this system lacks, with the Debian
// package that brings it. `essential`: hosting cannot work without it (else only sound).
struct MissingElement {
  std::string element;
  std::string package;
  bool essential = true;
};
// Looks every element up once (starting the stack); empty when all are there.
std::vector<MissingElement> MissingElements();
// "Sharing this screen needs the GStreamer element webrtcbin, ...: install gstreamer1.0-...";
// empty when nothing essential is missing.
std::string MissingElementsProblem(const std::vector<MissingElement>& missing);

// Starts the stack and creates the process's DTLS certificate in the background, so the
// first connection does not wait for it. Call once at process start; idempotent.
void Prepare();

}  // namespace rtc

// The outgoing video track of a connection: packets go through the pacer into an appsrc linked
// to webrtcbin, and a gate after webrtcbin's retransmission sender keeps retransmissions within
// the pacer's budget.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "rtc/estimator.h"
#include "rtc/rtc.h"
#include "rtc/sdp.h"

namespace rtc {

class GstVideoTrack : public VideoTrack {
 public:
  // From the RTCP thread: never waits; requests pile up into one.
  virtual void KeyframeRequested() = 0;
  // Called by the connection once the answer is made.
  virtual void Bind(GstElement* appsrc, uint8_t pt, uint32_t ssrc, uint8_t twcc_id,
                    uint8_t playout_id) = 0;
  // Called by the connection with the answered H.264 profile-level-id.
  virtual void SetProfileLevelID(std::string profile) = 0;
  // The codec the answer sends; before Bind (H.264 until then).
  virtual void SetCodec(VideoCodec c) = 0;
  virtual void SetTargetBitrate(int64_t bps) = 0;
  virtual void SetLinkCapacity(int64_t bps) = 0;
  virtual void Probe(const ProbeRequest& p) = 0;
  // The path's round trip as the congestion feedback shows it (0: not known): the viewer's
  // repeated requests for a packet within it are answered by the copy already on its way.
  virtual void SetRoundTrip(std::chrono::nanoseconds rtt) = 0;
  // A new element (floating reference) for webrtcbin's "request-aux-sender": it passes the
  // media and lets retransmissions through only within the budget, and limits how old a
  // packet the retransmission sender keeps.
  virtual GstElement* NewRetransmissionGate() = 0;
  // Packets of this SSRC (another stream of the bundle, such as the sound) pass the gate as
  // media, never as retransmissions.
  virtual void PassSSRC(uint32_t ssrc) = 0;
  virtual void Close() = 0;
};

std::shared_ptr<GstVideoTrack> NewGstVideoTrack(std::string id, std::string stream,
                                                base::LoggerPtr log);

// Caps for the appsrc that feeds the offer's H.264 payload type with our SSRC.
std::string H264Caps(const VideoOffer& vo, uint32_t ssrc);
// The same for the codec the offer was chosen for (H.264 or VP8).
std::string VideoCaps(const VideoOffer& vo, uint32_t ssrc);

// Parses one "RTPTWCCPackets" event structure into estimator input.
std::vector<PacketFeedback> ParseTWCC(const GstStructure* s);

// Bytes the appsrc may hold before writes fail.
inline constexpr guint64 kSendQueueBytes = 4 << 20;

}  // namespace rtc

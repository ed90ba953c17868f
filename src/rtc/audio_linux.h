// The outgoing audio track of a connection: a capture bin in the connection's pipeline
// (source, conversion to 48 kHz stereo, Opus encoder, RTP payloader) linked to webrtcbin,
// held stopped until Start.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>

#include "base/log.h"
#include "rtc/rtc.h"
#include "rtc/sdp.h"

namespace rtc {

class GstAudioTrack : public AudioTrack {
 public:
  virtual std::string StreamID() const = 0;
  // Called by the connection while it answers an offer with Opus: builds the capture bin in
  // `pipe` (held stopped) and links it to webrtcbin's sink pad `sink`.
  virtual base::Error Link(GstElement* pipe, GstPad* sink, const AudioOffer& ao, uint32_t ssrc) = 0;
  // Called once the answer sends Opus on the linked pad.
  virtual void Bind() = 0;
  // The connection's estimate changed: the encoder follows AudioBitrate of it.
  virtual void SetEstimate(int64_t bps) = 0;
  virtual uint32_t SSRC() const = 0;
  // Stops the capture; the pipeline (and the bin in it) is the connection's to tear down.
  virtual void Close() = 0;
};

std::shared_ptr<GstAudioTrack> NewGstAudioTrack(std::string id, std::string stream,
                                                AudioOptions opts, base::LoggerPtr log);

// Caps for the payloader's output and the transceiver: the offer's Opus payload type with
// our SSRC.
std::string OpusCaps(const AudioOffer& ao, uint32_t ssrc);

}  // namespace rtc

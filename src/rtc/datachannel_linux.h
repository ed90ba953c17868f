// The data channels of a connection, on webrtcbin's GstWebRTCDataChannel.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <memory>

#include "rtc/gst_linux.h"
#include "rtc/rtc.h"
#include "rtc/sctp_ledger.h"

namespace rtc {

// What the connection needs of a channel beyond the public interface.
class GstChannel : public DataChannel {
 public:
  // Connects the channel's signals; events are held back until Announced has run.
  virtual void Attach() = 0;
  // Runs on the dispatch thread after the connection's OnDataChannel callback saw the
  // channel: replays what happened meanwhile, and the open state it may already have.
  virtual void Announced() = 0;
  // Stops all events (the connection is closing).
  virtual void Detach() = 0;
};

// `ledger` (may be null) follows the connection's SCTP association: with it, the channel's
// buffered amount counts its bytes until the peer acknowledged them.
std::shared_ptr<GstChannel> NewGstChannel(GstWebRTCDataChannel* ch, std::shared_ptr<Dispatcher> d,
                                          base::LoggerPtr log,
                                          std::shared_ptr<SctpLedger> ledger = nullptr);

// A ledger fed by probes on the SCTP elements webrtcbin holds once data channels were
// negotiated (the packets between them and DTLS); null when they are not there. The probes
// keep the ledger as long as the pipeline lives.
std::shared_ptr<SctpLedger> WatchSctp(GstElement* webrtc);

}  // namespace rtc

// The data channels of a connection, on webrtcbin's GstWebRTCDataChannel.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <memory>

#include "rtc/gst_linux.h"
#include "rtc/rtc.h"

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

std::shared_ptr<GstChannel> NewGstChannel(GstWebRTCDataChannel* ch, std::shared_ptr<Dispatcher> d,
                                          base::LoggerPtr log);

}  // namespace rtc

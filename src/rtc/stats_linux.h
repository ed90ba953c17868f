// Reading webrtcbin's statistics.
#pragma once

#include <gst/gst.h>

#include "base/result.h"
#include "rtc/rtc.h"

namespace rtc {

// The first nominated, succeeded candidate pair of a "get-stats" reply.
base::Result<Route> RouteFromStats(const GstStructure* stats);

}  // namespace rtc

// A browser's offer as the host reads it: the video section and H.264 format it picks, the
// mids, extension IDs, formats and ICE credentials of every section.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtc/rtp.h"
#include "rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view sdp(reinterpret_cast<const char*>(data), size);
  if (auto vo = rtc::ParseVideoOffer(sdp); vo.ok()) {
    if (vo->mline < 0 || vo->payload_type < 0 || vo->payload_type > 127) std::abort();
    if (vo->transport_cc_id > 14 || vo->playout_delay_id > 14) std::abort();
  }
  auto mids = rtc::SectionMids(sdp);
  for (int i = 0; i <= int(mids.size()) && i < 8; ++i) {
    for (auto uri : {rtc::kTransportCCURI, rtc::kPlayoutDelayURI}) {
      uint8_t id = rtc::ExtensionID(sdp, i, uri);
      if (id > 14) std::abort();
    }
    (void)rtc::MediaFormats(sdp, i);
    (void)rtc::IceUfrag(sdp, i);
  }
  (void)rtc::MediaFormats(sdp, -1);
  (void)rtc::IceUfrag(sdp, -1);
  return 0;
}

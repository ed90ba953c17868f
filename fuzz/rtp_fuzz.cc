// RTP packets as the header code reads them: extension elements, the payload and whether it
// starts a key frame, and writing an element or the connection's fields into them.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "rtc/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> packet(data, size);
  for (uint8_t id = 0; id <= 15; ++id) (void)rtc::GetHeaderExtension(packet, id);
  if (auto payload = rtc::RTPPayload(packet)) {
    if (payload->data() < data || payload->data() + payload->size() > data + size) std::abort();
    (void)rtc::StartsH264Keyframe(*payload);
  }
  (void)rtc::StartsH264Keyframe(packet);

  // Setting an element on a packet that takes it leaves it readable with that value.
  std::vector<uint8_t> copy(data, data + size);
  const uint8_t value[3] = {1, 2, 3};
  uint8_t id = size ? uint8_t(data[0] % 16) : 1;
  if (!rtc::SetHeaderExtension(copy, id, value)) {
    auto got = rtc::GetHeaderExtension(copy, id);
    if (!got || *got != std::vector<uint8_t>(value, value + 3)) std::abort();
  }
  (void)rtc::SetPayloadTypeAndSSRC(copy, 96, 0x12345678);
  return 0;
}

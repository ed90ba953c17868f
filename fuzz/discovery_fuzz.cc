// LAN discovery: any device on the network may answer a probe, and the scan reads what it
// says about itself; the responder decides from the sender's address whether to answer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "direct/direct.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto info = direct::DecodeInfo(text); info.ok()) {
    auto back = direct::DecodeInfo(direct::EncodeInfo(*info));
    if (!back.ok() || back->ID != info->ID || back->Name != info->Name ||
        back->Port != info->Port || back->Version != info->Version)
      std::abort();
  }
  (void)direct::LocalSender(text);
  return 0;
}

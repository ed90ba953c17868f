// Signaling records from a server or a LAN peer: every decoder, and that what decodes
// encodes again and decodes to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto m = proto::Decode(text); m.ok()) {
    auto enc = proto::Encode(*m);
    if (!enc.ok()) std::abort();  // the raw values came from valid JSON
    auto back = proto::Decode(*enc);
    if (!back.ok() || !(*back == *m)) std::abort();
    if (!m->Data.empty()) {
      if (auto r = proto::DecodeRTC(m->Data); r.ok()) (void)proto::Encode(*r);
    }
    (void)proto::NormalizeID(m->Target);
    (void)proto::FormatID(m->ID);
    (void)proto::CompareVersions(m->AppVersion, "0.8.2 (25b762c, 2026-10-15)");
    if (m->Update) (void)proto::CompareVersions(m->Update->Version, m->AppVersion);
  }
  if (auto r = proto::DecodeRTC(text); r.ok()) {
    auto enc = proto::Encode(*r);
    if (!enc.ok()) std::abort();
    auto back = proto::DecodeRTC(*enc);
    if (!back.ok() || !(*back == *r)) std::abort();
  }
  if (auto u = proto::DecodeUpdate(text); u.ok()) {
    auto back = proto::DecodeUpdate(proto::Encode(*u));
    if (!back.ok() || !(*back == *u)) std::abort();
  }
  if (auto s = proto::DecodeICEServers(text); s.ok()) {
    auto back = proto::DecodeICEServers(proto::EncodeICEServers(*s));
    if (!back.ok() || *back != *s) std::abort();
  }
  auto [id, ok] = proto::NormalizeID(text);
  if (ok && proto::FormatID(id).size() != 11) std::abort();
  (void)proto::CompareVersions(text, "1.0");
  return 0;
}

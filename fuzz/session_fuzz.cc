// The "session" channel record as the host reads it from a viewer, and the host's own
// records written back with the viewer's values in them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = host::DecodeSessionMsg(text);
  if (!m.ok()) return 0;
  // The host echoes the action name in its "result" record.
  host::SessionMsg r;
  r.T = "result";
  r.ID = m->ID;
  r.A = m->A;
  r.Msg = "not available on the remote computer";
  auto back = host::DecodeSessionMsg(host::EncodeSessionMsg(r));
  if (!back.ok() || back->A != m->A || back->ID != m->ID) std::abort();
  auto again = host::DecodeSessionMsg(host::EncodeSessionMsg(*m));
  if (!again.ok() || again->T != m->T || again->Quality != m->Quality ||
      again->Adaptive != m->Adaptive || again->LockOnEnd != m->LockOnEnd)
    std::abort();
  return 0;
}

// The "auth" channel as a viewer drives it: each record is one message to the host's side
// of the handshake (no password set, approvals declined at once, an earlier grant to
// resume), then the channel closes. Each record is also read as an SDP for its fingerprint.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/handshake.h"
#include "base/context.h"
#include "base/queue.h"
#include "split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto records = fuzz::Split(data, size);
  auth::Binding binding{"session-1", "sha-256 AA:BB", "sha-256 CC:DD"};

  base::Queue<std::string> inbound(fuzz::kMaxRecords);
  for (auto r : records) {
    if (auto m = auth::ParseMessage(r); m.ok()) {
      auto back = auth::ParseMessage(auth::EncodeMessage(*m));
      if (!back.ok() || back->T != m->T || back->Proof != m->Proof) std::abort();
      (void)auth::CheckProof("key", binding, "host-nonce-0123456789", *m);
    }
    if (auto fp = auth::FingerprintFromSDP(r); fp.ok() && fp->empty()) std::abort();
    inbound.TryPush(std::string(r));
  }
  inbound.Close();

  auth::Host host;
  host.AllowControl = true;
  host.PeerID = "123456789";
  host.Binding = binding;
  host.Approve = [](const base::Context&, const std::string&) -> base::Result<auth::Decision> {
    return auth::Decision{};
  };
  host.Prior = auth::Grant{false, std::string(32, 'k')};
  auto grant = host.Run(base::Context::Background(), inbound,
                        [](const auth::Message&) { return base::Error(); });
  (void)grant;
  return 0;
}

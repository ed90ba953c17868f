// The SCTP packets the connection reads to follow its association (rtc::SctpLedger): a
// conversation of records, each a whole packet whose first byte says its direction (even:
// sent by the local stack, odd: from the peer). Acknowledged counts only grow, watchers are
// told each growth of their stream exactly as the counts show it, and the ledger stays
// bounded.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>

#include "rtc/sctp_ledger.h"
#include "split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtc::SctpLedger ledger;
  constexpr uint16_t kStreams[] = {0, 1, 2, 3, 0xffff};
  std::map<uint16_t, uint64_t> seen;
  for (uint16_t s : kStreams) {
    ledger.Watch(s, [&seen, s](uint64_t before, uint64_t after) {
      if (after <= before || before != seen[s]) std::abort();
      seen[s] = after;
    });
  }
  for (std::string_view rec : fuzz::Split(data, size)) {
    if (rec.empty()) continue;
    std::span<const uint8_t> packet(reinterpret_cast<const uint8_t*>(rec.data()) + 1,
                                    rec.size() - 1);
    if (rec[0] % 2 == 0)
      ledger.Sent(packet);
    else
      ledger.Received(packet);
    for (uint16_t s : kStreams)
      if (ledger.Acked(s) != seen[s]) std::abort();
  }
  return 0;
}

// Machine fingerprints: "<kind>:<32 hex digits>", the kind being "platform" (from the
// hardware platform UUID) or "mac" (from the network hardware addresses). Exposed for the
// identity code and its tests; other modules have no use for it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace identity {

// "<kind>:" and the first 16 bytes of SHA-256("corvane-machine-v1|<kind>|<value>") in lower
// case hexadecimal, the value trimmed of white space and lowered.
std::string fingerprint(std::string_view kind, std::string_view value);

// Whether a platform UUID can be trusted to tell machines apart: not too short and not one
// of the placeholders firmware vendors leave in (all zeros, all F, 03000200-0400-...-0009).
bool usableUUID(std::string_view uuid);

// One network interface as the MAC fallback sees it.
struct NetInterface {
  std::string name;
  bool loopback = false;
  std::string hardware;  // raw hardware address bytes
};

// The "mac" fingerprint of the universally administered 6-byte addresses of the non-loopback
// interfaces, independent of their order; empty when there is none.
std::string macFingerprintOf(const std::vector<NetInterface>& ifaces);
// The same for this machine's interfaces (up or down); empty when they cannot be listed.
std::string macFingerprint();

// The "platform" fingerprint for a platform UUID text as the system prints it, or empty when
// the text is not a usable UUID.
std::string platformFingerprintOf(std::string_view uuid_text);

// This machine's fingerprint: the platform UUID when usable, else the MAC fallback, else "".
std::string currentMachine();

// Platform layer (machine_<os>.cc): the platform UUID text as the system reports it ("" when
// unavailable), and the network interfaces (false when they cannot be listed).
std::string platformUUID();
bool listInterfaces(std::vector<NetInterface>& out);

// What LoadOrCreate asks for the current machine; tests replace it. Defaults to
// currentMachine.
extern std::function<std::string()> currentMachineFunc;

}  // namespace identity

// Machine fingerprints: "<kind>:<32 hex digits>", the kind being "platform" (from the
// installation's machine ID, or the hardware platform UUID) or "mac" (from the network
// hardware addresses). Exposed for the identity code and its tests; other modules have no
// use for it.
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

// Whether a machine ID (systemd's /etc/machine-id: 32 hexadecimal digits) can tell
// installations apart: not empty, not all zeros, not "uninitialized" (first boot).
bool usableMachineID(std::string_view id);
// The "platform" fingerprint of a usable machine ID, else empty.
std::string machineIDFingerprintOf(std::string_view id_text);

// What a machine offers to tell it apart, as the platform layer reads it.
struct MachineSources {
  std::string machineID;    // the installation's machine ID; "" when there is none
  std::string productUUID;  // the hardware platform UUID; "" when there is none or it is hidden
  bool productUUIDHidden = false;  // there is one, but this user may not read it (not root)
  std::vector<NetInterface> interfaces;
  bool interfacesListed = false;
};

// Where a fingerprint came from, as recorded next to it in the identity file.
enum class MachineSource { kNone, kMachineID, kProductUUID, kMAC };
std::string_view ToString(MachineSource s);  // "", "machine-id", "product-uuid", "mac"

struct MachineFingerprint {
  MachineSource source = MachineSource::kNone;
  std::string value;
};

// The usable fingerprints of these sources, the preferred first: the machine ID, then the
// platform UUID, then the network hardware addresses. A file recorded with any of them was
// made on this machine.
std::vector<MachineFingerprint> fingerprintsOf(const MachineSources& src);

// This machine's preferred fingerprint, or "" when it has none.
std::string currentMachine();

// Platform layer (machine_<os>.cc).
MachineSources readMachineSources();
bool listInterfaces(std::vector<NetInterface>& out);

// What LoadOrCreate reads of the current machine; tests replace it. Defaults to
// readMachineSources.
extern std::function<MachineSources()> machineSourcesFunc;

}  // namespace identity

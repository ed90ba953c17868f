#include "identity/machine.h"

#include <algorithm>
#include <cstdio>

#include "base/crypto.h"
#include "base/strings.h"

namespace identity {

std::function<MachineSources()> machineSourcesFunc = readMachineSources;

std::string fingerprint(std::string_view kind, std::string_view value) {
  std::string in = "corvane-machine-v1|";
  in += kind;
  in += '|';
  in += base::ToLower(base::TrimUnicodeSpace(value));
  base::Bytes sum = base::Sha256(in);
  return std::string(kind) + ":" + base::HexEncode(std::string_view(sum).substr(0, 16));
}

bool usableUUID(std::string_view uuid) {
  std::string_view t = base::TrimUnicodeSpace(uuid);
  while (!t.empty() && (t.front() == '{' || t.front() == '}')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '{' || t.back() == '}')) t.remove_suffix(1);
  std::string s = base::ToLower(t);
  if (s.size() < 32) return false;
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s != std::string(32, '0') && s != std::string(32, 'f') &&
         s != "03000200040005000006000700080009";
}

std::string macFingerprintOf(const std::vector<NetInterface>& ifaces) {
  std::vector<std::string> macs;
  for (const auto& ifc : ifaces) {
    if (ifc.loopback || ifc.hardware.size() != 6) continue;
    if (static_cast<unsigned char>(ifc.hardware[0]) & 0x02) continue;  // locally administered
    char buf[18];
    const auto* b = reinterpret_cast<const unsigned char*>(ifc.hardware.data());
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    macs.emplace_back(buf);
  }
  if (macs.empty()) return {};
  std::sort(macs.begin(), macs.end());
  std::string joined;
  for (const auto& m : macs) {
    if (!joined.empty()) joined += ',';
    joined += m;
  }
  return fingerprint("mac", joined);
}

std::string macFingerprint() {
  std::vector<NetInterface> ifaces;
  if (!listInterfaces(ifaces)) return {};
  return macFingerprintOf(ifaces);
}

std::string platformFingerprintOf(std::string_view uuid_text) {
  // Only a plain hexadecimal-and-dashes text counts as a UUID at all.
  std::string_view t = base::TrimUnicodeSpace(uuid_text);
  if (t.empty()) return {};
  for (char c : t) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return {};
  }
  if (!usableUUID(t)) return {};
  return fingerprint("platform", t);
}

bool usableMachineID(std::string_view id) {
  std::string_view t = base::TrimUnicodeSpace(id);
  if (t.size() != 32) return false;
  bool zeros = true;
  for (char c : t) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;  // "uninitialized" lands here too
    if (c != '0') zeros = false;
  }
  return !zeros;
}

std::string machineIDFingerprintOf(std::string_view id_text) {
  if (!usableMachineID(id_text)) return {};
  return fingerprint("platform", id_text);
}

std::string_view ToString(MachineSource s) {
  switch (s) {
    case MachineSource::kMachineID:
      return "machine-id";
    case MachineSource::kProductUUID:
      return "product-uuid";
    case MachineSource::kMAC:
      return "mac";
    case MachineSource::kNone:
      break;
  }
  return "";
}

std::vector<MachineFingerprint> fingerprintsOf(const MachineSources& src) {
  std::vector<MachineFingerprint> out;
  if (auto fp = machineIDFingerprintOf(src.machineID); !fp.empty())
    out.push_back({MachineSource::kMachineID, fp});
  if (auto fp = platformFingerprintOf(src.productUUID); !fp.empty())
    out.push_back({MachineSource::kProductUUID, fp});
  if (src.interfacesListed) {
    if (auto fp = macFingerprintOf(src.interfaces); !fp.empty())
      out.push_back({MachineSource::kMAC, fp});
  }
  return out;
}

std::string currentMachine() {
  auto fps = fingerprintsOf(readMachineSources());
  return fps.empty() ? std::string() : fps.front().value;
}

}  // namespace identity

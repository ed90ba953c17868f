// corvane-release: makes the release key pair and signs update packages into offers.
//
//   corvane-release keygen <private-key-file>
//       writes a new Ed25519 private key (standard Base64, mode 0600) and prints the public
//       key to build with (-DCORVANE_RELEASE_KEY=...).
//   corvane-release sign <private-key-file> <package> <version> <url> [notes]
//       prints the update offer (JSON) for the package, signed for this platform; the
//       signaling server reads it from its manifest file.
#include <cstdio>
#include <string>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "proto/proto.h"
#include "update/update.h"

namespace {

int Usage() {
  std::fputs(
      "usage: corvane-release keygen <private-key-file>\n"
      "       corvane-release sign <private-key-file> <package> <version> <url> [notes]\n",
      stderr);
  return 2;
}

std::optional<base::Ed25519Key> LoadKey(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    std::fprintf(stderr, "corvane-release: %s\n", text.error().Message().c_str());
    return std::nullopt;
  }
  auto raw = base::Base64Decode(base::TrimSpace(*text));
  if (!raw || raw->size() != 64) {
    std::fprintf(stderr, "corvane-release: %s: invalid private key\n", path.c_str());
    return std::nullopt;
  }
  auto key = base::Ed25519FromSeed(raw->substr(0, 32));
  if (!key.ok() || key->priv != *raw) {
    std::fprintf(stderr, "corvane-release: %s: invalid private key\n", path.c_str());
    return std::nullopt;
  }
  return *key;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "keygen" && argc == 3) {
    auto key = base::Ed25519Generate();
    if (base::Error e = base::WriteFileAtomic(argv[2], base::Base64Encode(key.priv) + "\n", 0600)) {
      std::fprintf(stderr, "corvane-release: %s\n", e.Message().c_str());
      return 1;
    }
    std::printf("%s\n", base::Base64Encode(key.Public()).c_str());
    return 0;
  }
  if (cmd == "sign" && (argc == 6 || argc == 7)) {
    auto key = LoadKey(argv[2]);
    if (!key) return 1;
    auto data = base::ReadFile(argv[3]);
    if (!data.ok()) {
      std::fprintf(stderr, "corvane-release: %s\n", data.error().Message().c_str());
      return 1;
    }
    proto::Update u;
    u.Version = argv[4];
    u.URL = argv[5];
    if (argc == 7) u.Notes = argv[6];
    u.Size = static_cast<int64_t>(data->size());
    u.SHA256 = base::HexEncode(base::Sha256(*data));
    u.Signature = base::Base64Encode(
        base::Ed25519Sign(key->priv, update::SignedText(update::kPlatformKey, u.Version, u.SHA256)));
    std::printf("%s\n", proto::Encode(u).c_str());
    return 0;
  }
  return Usage();
}

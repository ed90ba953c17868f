// An update offer as a signaling server pushes it (first record), and the package bytes it
// points to (second record), checked the way a download is before anything is installed.
// An offer whose signature is "@SIGN" is signed here with the test release key, so the
// fuzzer also reaches the size and digest checks behind a valid signature.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/crypto.h"
#include "base/strings.h"
#include "proto/proto.h"
#include "sandbox.h"
#include "split.h"
#include "update/update.h"

namespace {

const base::Ed25519Key& Key() {
  static const base::Ed25519Key key = *base::Ed25519FromSeed(std::string(32, '\x17'));
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool keyed = [] {
    update::SetReleaseKeyForTesting(base::Base64Encode(Key().Public()));
    return true;
  }();
  (void)keyed;
  auto records = fuzz::Split(data, size);
  auto offer = proto::DecodeUpdate(records[0]);
  if (!offer.ok()) return 0;
  if (offer->Signature == "@SIGN") {
    offer->Signature = base::Base64Encode(base::Ed25519Sign(
        Key().priv, update::SignedText(update::kPlatformKey, offer->Version, offer->SHA256)));
  }
  fuzz::Sandbox box;
  std::string path = box.root() + "/package";
  std::string_view package = records.size() > 1 ? records[1] : std::string_view();
  std::ofstream(path, std::ios::binary).write(package.data(), std::streamsize(package.size()));
  base::Error err = update::VerifyFor(update::kPlatformKey, path, *offer);
  // Only the exact bytes the offer describes pass.
  if (!err && (int64_t(package.size()) != offer->Size ||
               base::HexEncode(base::Sha256(package)) != base::ToLower(offer->SHA256)))
    std::abort();
  return 0;
}

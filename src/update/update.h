// Fetching and verifying update packages offered by the signaling server. A package is only
// ever used after its size, SHA-256 digest and the release key's Ed25519 signature over
// "corvane-update-v1\n<platform>\n<version>\n<digest>" all check out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "proto/proto.h"

namespace update {

// The platform key of this build's packages.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
// Largest package accepted (300 MiB).
inline constexpr int64_t kMaxSize = 314572800;

// The 32-byte release key of this build, or none when the build has no valid key.
std::optional<std::string> publicKey();

// The text the release key signs.
std::string SignedText(std::string_view platform, std::string_view version,
                       std::string_view digestHex);

// Downloads the offered package from the server that offered it into dir and verifies it;
// returns the path of the verified package.
base::Result<std::string> Download(const base::Context& ctx, const std::string& server,
                                   const proto::Update& offer, const std::string& dir);
base::Result<std::string> DownloadFor(const base::Context& ctx, std::string_view platform,
                                      const std::string& server, const proto::Update& offer,
                                      const std::string& dir);
// Success when the file at path is the signed release the offer describes.
base::Error VerifyFor(std::string_view platform, const std::string& path,
                      const proto::Update& offer);

// Replaces the build's release key (standard Base64 text) for tests; nullopt restores it.
void SetReleaseKeyForTesting(std::optional<std::string> base64);

}  // namespace update

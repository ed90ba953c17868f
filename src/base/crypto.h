// Cryptography through OpenSSL: Ed25519, SHA-256, HMAC-SHA-256, PBKDF2-HMAC-SHA-256, the
// system's secure random source, constant-time comparison, and standard Base64.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Byte strings are std::string throughout (binary-safe).
using Bytes = std::string;

// n bytes from the system's cryptographic random source. Aborts the process if the source
// fails: nothing that needs randomness can continue safely without it.
Bytes RandomBytes(size_t n);
// n random bytes as 2n lowercase hexadecimal characters.
std::string randHex(size_t n);

Bytes Sha256(std::string_view data);
// Incremental SHA-256 for data that should not be held in memory at once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  Bytes Final();

 private:
  void* ctx_;
};
Bytes HmacSha256(std::string_view key, std::string_view data);
Bytes Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t len);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Ed25519. A private key is 64 bytes: the 32-byte seed followed by the 32-byte public key.
struct Ed25519Key {
  Bytes priv;  // 64 bytes
  std::string_view Public() const { return std::string_view(priv).substr(32); }
  std::string_view Seed() const { return std::string_view(priv).substr(0, 32); }
};
Ed25519Key Ed25519Generate();
// The key for a 32-byte seed (the public half is derived).
Result<Ed25519Key> Ed25519FromSeed(std::string_view seed);
// Signs with a 64-byte private key (only the seed is used).
Bytes Ed25519Sign(std::string_view priv64, std::string_view msg);
bool Ed25519Verify(std::string_view pub32, std::string_view msg, std::string_view sig);

std::string Base64Encode(std::string_view data);
// Strict standard Base64 with padding; nullopt on any other input.
std::optional<Bytes> Base64Decode(std::string_view text);

}  // namespace base

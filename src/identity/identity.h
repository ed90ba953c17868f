// The device's long-lived Ed25519 identity, kept in "identity.json" of the configuration
// directory together with the last device ID the signaling server assigned and a fingerprint
// of the machine the key was made on (and which of the machine's sources it came from). A
// file that turns up on another machine (a cloned disk) is set aside as
// "identity.json.cloned" and replaced by a fresh key, so two machines never share one
// identity; a file recorded with another source of this same machine is kept and recorded
// anew.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/result.h"

namespace identity {

// The identity file: "$XDG_CONFIG_HOME/Corvane/identity.json", else
// "~/.config/Corvane/identity.json". Its directory is the configuration directory. Fails
// when neither a configuration directory nor a home directory is known.
base::Result<std::string> DefaultPath();

class Identity;
using IdentityPtr = std::shared_ptr<Identity>;

// A device key as people compare it, read aloud or side by side (the host's panel and the
// viewer's connection details show the same text): the first 12 bytes of the SHA-256 of the
// raw 32-byte public key as six groups of four upper-case hexadecimal digits. Empty for
// anything that is not 32 bytes.
std::string KeyFingerprint(std::string_view publicKey);

class Identity {
 public:
  // Loads the identity file at path, creating it with a new key when it is missing and
  // replacing it when it was made on another machine (then Regenerated() is true). Errors:
  // the read error, "parse <path>: <cause>", "<path>: invalid private key", or the error of
  // saving a new key (a key that cannot be kept is not used).
  static base::Result<IdentityPtr> LoadOrCreate(const std::string& path);

  // A fresh identity that is not persisted (Save does nothing). For tools and tests.
  static IdentityPtr Ephemeral();
  // An identity with the given 64-byte private key (seed then public key), persisted at path
  // when path is not empty. Fails on a key of another length.
  static base::Result<IdentityPtr> FromPrivateKey(std::string_view priv64,
                                                  const std::string& path = "",
                                                  const std::string& last_id = "");

  Identity(base::Bytes priv, std::string last_id, std::string path, std::string machine,
           std::string machine_source = "");
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  // Writes the identity file atomically (mode 0600, directory 0700). Success without a path.
  base::Error Save() const;

  // The 32-byte public key in standard Base64 with padding (44 characters), as sent at sign-in.
  std::string PublicKey() const;
  // The raw 32-byte public key.
  std::string_view PublicKeyBytes() const;
  // The 64-byte Ed25519 signature of msg.
  base::Bytes Sign(std::string_view msg) const;
  // The 64-byte private key: the 32-byte seed followed by the 32-byte public key.
  const base::Bytes& Private() const { return priv_; }

  // The device ID assigned at the last sign-in; empty before the first.
  std::string LastID() const;
  // Stores a newly assigned ID and saves the file when it differs from LastID(); returns the
  // save error. Calling it with the stored ID writes nothing.
  base::Error SetLastID(const std::string& id);

  // Whether LoadOrCreate replaced a file that belonged to another machine.
  bool Regenerated() const { return regenerated_; }
  // The identity file ("" when not persisted) and the machine fingerprint recorded in it.
  const std::string& Path() const { return path_; }
  const std::string& Machine() const { return machine_; }

 private:
  const base::Bytes priv_;  // read-only after construction: safe from any thread
  const std::string path_;
  const std::string machine_;
  const std::string machine_source_;  // "machine-id", "product-uuid", "mac" or ""
  bool regenerated_ = false;

  mutable std::mutex mu_;  // guards last_id_ (written at sign-in, read by status readers)
  std::string last_id_;
};

}  // namespace identity

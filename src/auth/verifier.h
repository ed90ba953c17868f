// The password and one-time code verifier: what a viewer's proof is checked against.
//
// Neither the password nor the one-time code ever travels. The viewer derives the same key
// with PBKDF2 (the host's salt and iteration count) and sends an HMAC over a transcript that
// binds the signaling session and both DTLS fingerprints; the verifier keeps only derived
// keys and compares MACs. The salt, the count and the password key live in "host.json";
// the one-time code lives only in memory and changes on every start, every switch-on, every
// explicit request and every successful use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/result.h"
#include "base/sync.h"

namespace auth {

// The count of a new verifier and of any file whose stored count is too low.
inline constexpr int DefaultIterations = 600000;
// The lowest stored count taken over from the file.
inline constexpr int MinIterations = 100000;
// Minimum password length in Unicode code points.
inline constexpr int MinPasswordLength = 8;
inline constexpr int OneTimeLength = 8;
// Lower-case letters without i, l and o, and the digits 2 to 9: nothing that reads alike.
inline constexpr std::string_view OneTimeAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// What a proof is bound to: the signaling session ID and the DTLS fingerprints of both
// peers as their SDP carries them ("sha-256 AB:CD:...").
struct Binding {
  std::string Session = {};
  std::string ViewerFP = {};
  std::string HostFP = {};
};

// The bytes every proof covers: "corvane-auth-v1", the session ID, the host nonce and the
// viewer nonce in standard Base64, the viewer and the host fingerprint, joined by "\n".
std::string Transcript(const Binding& b, std::string_view hostNonce, std::string_view viewerNonce);
// HMAC-SHA-256 keyed with `key` over the transcript.
base::Bytes Mac(std::string_view key, const Binding& b, std::string_view hostNonce,
                std::string_view viewerNonce);
// Whether `proof` is the MAC of the transcript under `key`. A viewer nonce shorter than 16
// bytes never matches. Constant time in the proof's bytes.
bool ProofMatches(std::string_view key, const Binding& b, std::string_view hostNonce,
                  std::string_view viewerNonce, std::string_view proof);

// The PBKDF2-HMAC-SHA-256 key of a password or one-time code (32 bytes).
base::Bytes DeriveKey(std::string_view secret, std::string_view salt, int iterations);

struct VerifierOptions {
  // The count for a verifier without a file (or whose file holds too low a count).
  // Zero means DefaultIterations; tests lower it to keep derivations cheap.
  int Iterations = 0;
  // The time source for the failure count and the lock; the steady clock when empty.
  std::function<base::Clock::time_point()> Now = {};
};

// One per process, shared by the service and every session's authentication.
// Every operation holds the verifier's lock for its whole duration, key derivations
// included.
class Verifier {
 public:
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Sets the permanent password (at least 8 characters). On a save error the previous
  // password stays in force.
  base::Error SetPassword(std::string_view password);
  // Removes the permanent password. The password stays cleared in memory even when saving
  // fails.
  base::Error ClearPassword();
  bool HasPassword() const;

  // Switching on always draws a new code; switching off drops the code.
  base::Error SetOneTimeEnabled(bool enabled);
  // The current one-time code; empty when one-time codes are off.
  std::string OneTime() const;
  // Replaces the one-time code with a new one (nothing happens while they are off).
  base::Error RotateOneTime();

  // Whether any proof can succeed: a password is set or a one-time code exists.
  bool Usable() const;
  struct ParamsT {
    base::Bytes Salt;
    int Iter = 0;
  };
  // The salt and iteration count a viewer needs to derive its key.
  ParamsT Params() const;
  // How long password access stays locked; zero when it is not locked.
  base::Clock::duration LockedFor() const;
  // Checks one proof against the password and the one-time code (both always, when both
  // exist). A right one-time proof uses the code up. A wrong proof counts towards the
  // lock: 5 within 300 s lock password access for 300 s. Does not look at the lock
  // itself; the caller asks LockedFor first.
  bool Verify(const Binding& b, std::string_view hostNonce, std::string_view viewerNonce,
              std::string_view proof);

 private:
  friend base::Result<std::shared_ptr<Verifier>> OpenVerifier(const std::string& path,
                                                              VerifierOptions opts);
  Verifier() = default;

  base::Error SaveLocked() const;
  void RotateLocked();

  mutable std::mutex mu_;
  std::string path_;
  base::Bytes salt_;
  int iter_ = DefaultIterations;
  std::optional<base::Bytes> permKey_;
  bool otpEnabled_ = true;
  std::string otp_;
  std::optional<base::Bytes> otpKey_;
  std::vector<base::Clock::time_point> failures_;
  base::Clock::time_point lockedUntil_{};
  std::function<base::Clock::time_point()> now_;
};

// Opens the verifier kept at `path` (empty: keep everything in memory). A missing file is
// created with a fresh 32-byte salt. Fails with "auth: corrupt salt in <path>" or
// "auth: corrupt password in <path>" on a damaged file.
base::Result<std::shared_ptr<Verifier>> OpenVerifier(const std::string& path,
                                                     VerifierOptions opts = {});

}  // namespace auth

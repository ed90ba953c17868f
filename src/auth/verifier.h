// The password and one-time code verifier: what a viewer's proof is checked against.
//
// Neither the password nor the one-time code ever travels. The viewer derives the same key
// with PBKDF2 (the host's salt and iteration count) and sends an HMAC over a transcript that
// binds the signaling session and both DTLS fingerprints; the verifier keeps only derived
// keys and compares MACs. The salt, the count and the password key live in "host.json";
// the one-time code lives only in memory and changes on every start, every switch-on, every
// explicit request and every successful use.
#pragma once

#include <deque>
#include <functional>
#include <map>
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
  // What one proof check decided.
  struct Outcome {
    enum Kind { Granted, Wrong, Locked };
    Kind Result = Wrong;
    // Locked: how long until this caller may try again.
    base::Clock::duration Retry{};
  };
  // Checks one proof from `caller` (who is asking: the viewer's signed-in ID, or its address
  // when it came without the server) against the password and the one-time code (both
  // always, when both exist), in one step with the lock so parallel sessions of one caller
  // cannot slip extra guesses past it. A right one-time proof uses the code up.
  //
  // Wrong proofs lock out the caller that sent them: 5 within 300 s lock it for 300 s, so a
  // stranger sending junk proofs locks only itself. Across all callers, 100 wrong proofs
  // within 300 s stop further proofs from callers that never proved a secret before, until
  // the oldest of those failures is 300 s old: that bounds how fast an attacker with many
  // identities can guess, while the owner's own devices that got in before still can.
  Outcome Attempt(std::string_view caller, const Binding& b, std::string_view hostNonce,
                  std::string_view viewerNonce, std::string_view proof);
  // Told of every wrong proof after Attempt has decided (outside the lock): who sent it and
  // whether it locked that caller out. The host's user hears of wrong passwords this way.
  void SetOnWrong(std::function<void(const std::string& caller, bool locked)> f);
  // How long `caller` stays locked out; zero when it is not.
  base::Clock::duration LockedFor(std::string_view caller = {}) const;
  // Attempt as the anonymous caller "", true when granted.
  bool Verify(const Binding& b, std::string_view hostNonce, std::string_view viewerNonce,
              std::string_view proof);

 private:
  Outcome Judge(const std::string& caller, const Binding& b, std::string_view hostNonce,
                        std::string_view viewerNonce, std::string_view proof, bool* nowLocked,
                        std::function<void(const std::string&, bool)>* hook);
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
  struct CallerState {
    std::vector<base::Clock::time_point> failures;
    base::Clock::time_point lockedUntil{};
  };
  // Forgets callers whose failures and lock have all expired.
  void PruneLocked(base::Clock::time_point now);
  base::Clock::duration LockedForLocked(const std::string& caller,
                                        base::Clock::time_point now) const;

  std::map<std::string, CallerState, std::less<>> callers_;
  // Recent wrong proofs of every caller, oldest first.
  std::deque<base::Clock::time_point> allFailures_;
  // Callers that proved a secret before, in the order of their last success (bounded).
  std::deque<std::string> trusted_;
  std::function<base::Clock::time_point()> now_;
  std::function<void(const std::string& caller, bool locked)> onWrong_;
};

// Opens the verifier kept at `path` (empty: keep everything in memory). A missing file is
// created with a fresh 32-byte salt. Fails with "auth: corrupt salt in <path>" or
// "auth: corrupt password in <path>" on a damaged file.
base::Result<std::shared_ptr<Verifier>> OpenVerifier(const std::string& path,
                                                     VerifierOptions opts = {});

}  // namespace auth

#include "auth/verifier.h"

#include <algorithm>
#include <climits>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace auth {
namespace {

using namespace std::chrono_literals;

constexpr size_t kSaltSize = 32;
constexpr size_t kMinSaltSize = 16;
constexpr size_t kKeySize = 32;
constexpr size_t kMinViewerNonce = 16;
constexpr auto kFailureWindow = 300s;
constexpr size_t kFailuresToLock = 5;
constexpr auto kLockTime = 300s;
// Wrong proofs of all callers together within the failure window before strangers wait.
constexpr size_t kGlobalFailures = 100;
// Callers remembered as having got in before.
constexpr size_t kTrustedCallers = 64;

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) base::DecodeRune(s, i);
  return n;
}

std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A new one-time code. Bytes from 248 up are skipped: 248 is the largest multiple of 31
// below 256, so every character of the alphabet is equally likely.
std::string DrawOneTime() {
  constexpr unsigned kLimit = 256 - 256 % OneTimeAlphabet.size();
  std::string code;
  while (code.size() < static_cast<size_t>(OneTimeLength)) {
    for (unsigned char c : base::RandomBytes(OneTimeLength)) {
      if (c >= kLimit) continue;
      code.push_back(OneTimeAlphabet[c % OneTimeAlphabet.size()]);
      if (code.size() == static_cast<size_t>(OneTimeLength)) break;
    }
  }
  return code;
}

}  // namespace

std::string Transcript(const Binding& b, std::string_view hostNonce, std::string_view viewerNonce) {
  std::string t = "corvane-auth-v1";
  for (const std::string& item : {b.Session, base::Base64Encode(hostNonce),
                                  base::Base64Encode(viewerNonce), b.ViewerFP, b.HostFP}) {
    t.push_back('\n');
    t += item;
  }
  return t;
}

base::Bytes Mac(std::string_view key, const Binding& b, std::string_view hostNonce,
                std::string_view viewerNonce) {
  return base::HmacSha256(key, Transcript(b, hostNonce, viewerNonce));
}

bool ProofMatches(std::string_view key, const Binding& b, std::string_view hostNonce,
                  std::string_view viewerNonce, std::string_view proof) {
  if (viewerNonce.size() < kMinViewerNonce) return false;
  return base::ConstantTimeEqual(Mac(key, b, hostNonce, viewerNonce), proof);
}

base::Bytes DeriveKey(std::string_view secret, std::string_view salt, int iterations) {
  return base::Pbkdf2Sha256(secret, salt, iterations, kKeySize);
}

base::Result<std::shared_ptr<Verifier>> OpenVerifier(const std::string& path,
                                                     VerifierOptions opts) {
  std::shared_ptr<Verifier> v(new Verifier());
  const int defaultIter = opts.Iterations > 0 ? opts.Iterations : DefaultIterations;
  v->path_ = path;
  v->iter_ = defaultIter;
  v->now_ = opts.Now ? std::move(opts.Now) : [] { return base::Clock::now(); };

  if (!path.empty()) {
    auto data = base::ReadFile(path);
    if (!data.ok() && !base::IsNotExist(data.error())) return data.error();
    if (data.ok()) {
      auto parsed = base::ParseJson(*data);
      if (!parsed.ok()) return base::Error::Prefix("auth: decode " + path + ": ", parsed.error());
      const base::Json& j = *parsed;
      const base::Json* salt = base::GetField(j, "salt");
      const base::Json* iter = base::GetField(j, "iter");
      const base::Json* key = base::GetField(j, "password_key");
      if (!j.is_object() || (salt && !salt->is_string() && !salt->is_null()) ||
          (iter && !iter->is_number() && !iter->is_null()) ||
          (key && !key->is_string() && !key->is_null())) {
        return base::Error::New("auth: decode " + path + ": unexpected content");
      }
      auto saltBytes = base::Base64Decode(base::GetString(j, "salt").value_or(""));
      if (!saltBytes || saltBytes->size() < kMinSaltSize) {
        return base::Error::New("auth: corrupt salt in " + path);
      }
      v->salt_ = std::move(*saltBytes);
      // A count above what PBKDF2 takes is as unusable as one below the minimum.
      auto n = base::GetInt(j, "iter");
      if (n && *n >= MinIterations && *n <= INT_MAX) v->iter_ = static_cast<int>(*n);
      if (auto text = base::GetString(j, "password_key")) {
        auto k = base::Base64Decode(*text);
        if (!k) return base::Error::New("auth: corrupt password in " + path);
        v->permKey_ = std::move(*k);
      }
    }
  }

  std::lock_guard<std::mutex> lk(v->mu_);
  if (v->salt_.empty()) {
    v->salt_ = base::RandomBytes(kSaltSize);
    if (auto err = v->SaveLocked()) return err;
  }
  v->RotateLocked();
  return v;
}

base::Error Verifier::SaveLocked() const {
  if (path_.empty()) return {};
  base::Json j = base::Json::object();
  j["salt"] = base::Base64Encode(salt_);
  j["iter"] = iter_;
  if (permKey_) j["password_key"] = base::Base64Encode(*permKey_);
  std::string dir = DirName(path_);
  if (!dir.empty()) {
    if (auto err = base::MkdirAll(dir, 0700)) return err;
  }
  return base::WriteFileAtomic(path_, base::DumpJsonIndented(j) + "\n", 0600);
}

void Verifier::RotateLocked() {
  if (!otpEnabled_) return;
  std::string code = DrawOneTime();
  otpKey_ = DeriveKey(code, salt_, iter_);
  otp_ = std::move(code);
}

base::Error Verifier::SetPassword(std::string_view password) {
  if (CountRunes(password) < static_cast<size_t>(MinPasswordLength)) {
    return base::Error::New("auth: password must be at least 8 characters");
  }
  std::lock_guard<std::mutex> lk(mu_);
  auto previous = std::move(permKey_);
  permKey_ = DeriveKey(password, salt_, iter_);
  if (auto err = SaveLocked()) {
    permKey_ = std::move(previous);
    return err;
  }
  return {};
}

base::Error Verifier::ClearPassword() {
  std::lock_guard<std::mutex> lk(mu_);
  permKey_.reset();
  return SaveLocked();
}

bool Verifier::HasPassword() const {
  std::lock_guard<std::mutex> lk(mu_);
  return permKey_.has_value();
}

base::Error Verifier::SetOneTimeEnabled(bool enabled) {
  std::lock_guard<std::mutex> lk(mu_);
  otpEnabled_ = enabled;
  if (enabled) {
    RotateLocked();
  } else {
    otp_.clear();
    otpKey_.reset();
  }
  return {};
}

std::string Verifier::OneTime() const {
  std::lock_guard<std::mutex> lk(mu_);
  return otp_;
}

base::Error Verifier::RotateOneTime() {
  std::lock_guard<std::mutex> lk(mu_);
  RotateLocked();
  return {};
}

bool Verifier::Usable() const {
  std::lock_guard<std::mutex> lk(mu_);
  return permKey_.has_value() || otpKey_.has_value();
}

Verifier::ParamsT Verifier::Params() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {salt_, iter_};
}

void Verifier::PruneLocked(base::Clock::time_point now) {
  while (!allFailures_.empty() && now - allFailures_.front() > kFailureWindow) {
    allFailures_.pop_front();
  }
  std::erase_if(callers_, [&](const auto& entry) {
    const CallerState& c = entry.second;
    return c.lockedUntil <= now &&
           std::all_of(c.failures.begin(), c.failures.end(),
                       [&](base::Clock::time_point t) { return now - t > kFailureWindow; });
  });
}

base::Clock::duration Verifier::LockedForLocked(const std::string& caller,
                                                base::Clock::time_point now) const {
  auto it = callers_.find(caller);
  if (it == callers_.end()) return base::Clock::duration::zero();
  auto left = it->second.lockedUntil - now;
  return left > base::Clock::duration::zero() ? left : base::Clock::duration::zero();
}

base::Clock::duration Verifier::LockedFor(std::string_view caller) const {
  std::lock_guard<std::mutex> lk(mu_);
  return LockedForLocked(std::string(caller), now_());
}

void Verifier::SetOnWrong(std::function<void(const std::string& caller, bool locked)> f) {
  std::lock_guard<std::mutex> lk(mu_);
  onWrong_ = std::move(f);
}

Verifier::Outcome Verifier::Attempt(std::string_view callerView, const Binding& b,
                                    std::string_view hostNonce, std::string_view viewerNonce,
                                    std::string_view proof) {
  bool nowLocked = false;
  std::function<void(const std::string&, bool)> hook;
  Outcome out = Judge(std::string(callerView), b, hostNonce, viewerNonce, proof, &nowLocked, &hook);
  // Told outside the lock: the hook may call back into anything.
  if (out.Result == Outcome::Wrong && hook) hook(std::string(callerView), nowLocked);
  return out;
}

Verifier::Outcome Verifier::Judge(const std::string& caller, const Binding& b,
                                  std::string_view hostNonce, std::string_view viewerNonce,
                                  std::string_view proof, bool* nowLocked,
                                  std::function<void(const std::string&, bool)>* hook) {
  std::lock_guard<std::mutex> lk(mu_);
  *hook = onWrong_;
  const auto now = now_();
  PruneLocked(now);
  if (auto left = LockedForLocked(caller, now); left > base::Clock::duration::zero()) {
    return {Outcome::Locked, left};
  }
  const bool trusted = std::find(trusted_.begin(), trusted_.end(), caller) != trusted_.end();
  if (!trusted && allFailures_.size() >= kGlobalFailures) {
    return {Outcome::Locked, allFailures_.front() + kFailureWindow - now};
  }

  // Both checks always run so the answer's timing does not tell which secret exists.
  bool perm = permKey_ && ProofMatches(*permKey_, b, hostNonce, viewerNonce, proof);
  bool once = otpKey_ && ProofMatches(*otpKey_, b, hostNonce, viewerNonce, proof);
  if (perm || once) {
    if (once && !perm) RotateLocked();  // a one-time code is used up by its first success
    std::erase(trusted_, caller);
    trusted_.push_back(caller);
    if (trusted_.size() > kTrustedCallers) trusted_.pop_front();
    return {Outcome::Granted, {}};
  }
  allFailures_.push_back(now);
  CallerState& c = callers_[caller];
  c.failures.push_back(now);
  std::erase_if(c.failures, [&](base::Clock::time_point t) { return now - t > kFailureWindow; });
  if (c.failures.size() >= kFailuresToLock) {
    c.lockedUntil = now + kLockTime;
    c.failures.clear();
    *nowLocked = true;
  }
  return {Outcome::Wrong, {}};
}

bool Verifier::Verify(const Binding& b, std::string_view hostNonce, std::string_view viewerNonce,
                      std::string_view proof) {
  return Attempt({}, b, hostNonce, viewerNonce, proof).Result == Outcome::Granted;
}

}  // namespace auth

#include "auth/handshake.h"

#include <chrono>
#include <exception>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"

namespace auth {
namespace {

using namespace std::chrono_literals;

constexpr auto kRunLimit = 120s;
constexpr size_t kNonceSize = 32;
constexpr size_t kTokenSize = 32;
constexpr int kAttemptsPerRun = 3;

// Whitespace as the fingerprint line's grammar counts it.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\n';
}
bool IsHexOrColon(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
}

// Matches one line against "a=fingerprint:<non-space> <hex and colons><trailing space>".
std::optional<std::string> FingerprintLine(std::string_view line) {
  constexpr std::string_view kPrefix = "a=fingerprint:";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  size_t algoEnd = 0;
  while (algoEnd < line.size() && !IsSpace(line[algoEnd])) ++algoEnd;
  if (algoEnd == 0 || algoEnd == line.size() || line[algoEnd] != ' ') return std::nullopt;
  size_t hexStart = algoEnd + 1, hexEnd = hexStart;
  while (hexEnd < line.size() && IsHexOrColon(line[hexEnd])) ++hexEnd;
  if (hexEnd == hexStart) return std::nullopt;
  for (size_t i = hexEnd; i < line.size(); ++i) {
    if (!IsSpace(line[i])) return std::nullopt;
  }
  std::string fp = base::ToLower(line.substr(0, algoEnd));
  fp.push_back(' ');
  for (char c : line.substr(hexStart, hexEnd - hexStart)) {
    fp.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return fp;
}

Message Fail(std::string code, std::string reason) {
  Message m;
  m.T = "fail";
  m.Code = std::move(code);
  m.Reason = std::move(reason);
  return m;
}

}  // namespace

const base::Error& ErrAccessDenied() {
  static const base::Error e = base::Error::New("auth: access denied");
  return e;
}

std::string EncodeMessage(const Message& m) {
  base::Json j = base::Json::object();
  j["t"] = m.T;
  base::SetIfNotEmpty(j, "salt", m.Salt);
  base::SetIfNonZero(j, "iter", m.Iter);
  base::SetIfNotEmpty(j, "nonce", m.Nonce);
  if (!m.Methods.empty()) j["methods"] = m.Methods;
  base::SetIfNotEmpty(j, "sig", m.Sig);
  base::SetIfNotEmpty(j, "proof", m.Proof);
  base::SetIfTrue(j, "control", m.Control);
  base::SetIfNotEmpty(j, "token", m.Token);
  base::SetIfNotEmpty(j, "code", m.Code);
  base::SetIfNotEmpty(j, "reason", m.Reason);
  base::SetIfNonZero(j, "left", m.Left);
  base::SetIfNonZero(j, "retry", m.Retry);
  return base::DumpJson(j);
}

base::Result<Message> ParseMessage(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed.ok()) return base::Error::Prefix("auth: bad message: ", parsed.error());
  const base::Json& j = *parsed;
  auto t = base::GetString(j, "t");
  if (!t) return base::Error::New("auth: bad message: no type");
  Message m;
  m.T = std::move(*t);
  m.Salt = base::GetString(j, "salt").value_or("");
  m.Iter = base::GetInt(j, "iter").value_or(0);
  m.Nonce = base::GetString(j, "nonce").value_or("");
  if (const base::Json* methods = base::GetField(j, "methods"); methods && methods->is_array()) {
    for (const auto& item : *methods) {
      if (item.is_string()) m.Methods.push_back(item.get<std::string>());
    }
  }
  m.Sig = base::GetString(j, "sig").value_or("");
  m.Proof = base::GetString(j, "proof").value_or("");
  m.Control = base::GetBool(j, "control").value_or(false);
  m.Token = base::GetString(j, "token").value_or("");
  m.Code = base::GetString(j, "code").value_or("");
  m.Reason = base::GetString(j, "reason").value_or("");
  m.Left = base::GetInt(j, "left").value_or(0);
  m.Retry = base::GetInt(j, "retry").value_or(0);
  return m;
}

base::Result<std::string> FingerprintFromSDP(std::string_view sdp) {
  // Lines end at LF; the CR of a CR LF ending counts as trailing space.
  size_t start = 0;
  while (start <= sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    if (auto fp = FingerprintLine(sdp.substr(start, end - start))) return *fp;
    start = end + 1;
  }
  return base::Error::New("auth: no DTLS fingerprint in SDP");
}

bool CheckProof(std::string_view key, const Binding& b, std::string_view hostNonce,
                const Message& m) {
  auto nonce = base::Base64Decode(m.Nonce);
  auto proof = base::Base64Decode(m.Proof);
  if (!nonce || !proof) return false;
  return ProofMatches(key, b, hostNonce, *nonce, *proof);
}

std::string HostTranscript(const Binding& b, std::string_view hostNonce) {
  std::string t = "corvane-host-v1\n";
  t += b.Session;
  t += '\n';
  t += base::Base64Encode(hostNonce);
  t += '\n';
  t += b.ViewerFP;
  t += '\n';
  t += b.HostFP;
  return t;
}

bool CheckHostSignature(std::string_view pub32, const Binding& b, const Message& hello) {
  auto nonce = base::Base64Decode(hello.Nonce);
  auto sig = base::Base64Decode(hello.Sig);
  if (!nonce || !sig || nonce->size() != kNonceSize || pub32.size() != 32) return false;
  return base::Ed25519Verify(pub32, HostTranscript(b, *nonce), *sig);
}

Message ProofMessage(std::string_view t, std::string_view key, const Binding& b,
                     std::string_view hostNonce) {
  base::Bytes nonce = base::RandomBytes(kNonceSize);
  Message m;
  m.T = std::string(t);
  m.Nonce = base::Base64Encode(nonce);
  m.Proof = base::Base64Encode(Mac(key, b, hostNonce, nonce));
  return m;
}

base::Result<Grant> Host::Run(const base::Context& ctx, Channel& ch) const {
  return Run(ctx, ch.Inbound(), [&ch](const Message& m) { return ch.Send(EncodeMessage(m)); });
}

base::Result<Grant> Host::Run(const base::Context& parent, base::Queue<std::string>& inbound,
                              const SendFunc& send) const {
  auto timed = base::WithTimeout(parent, kRunLimit);
  const base::Context ctx = timed.first;
  // Ending the run also tells a pending approval to give up.
  struct CancelOnReturn {
    base::CancelFunc f;
    ~CancelOnReturn() { f(); }
  } cancelOnReturn{timed.second};

  const bool offerPassword = Verifier && Verifier->Usable();
  const bool offerApprove = static_cast<bool>(Approve);
  if (!offerPassword && !offerApprove && !Prior) {
    send(Fail("unavailable", "this device does not accept connections"));
    return ErrAccessDenied();
  }

  const base::Bytes hostNonce = base::RandomBytes(kNonceSize);
  Message hello;
  hello.T = "hello";
  hello.Nonce = base::Base64Encode(hostNonce);
  if (offerPassword) hello.Methods.push_back("password");
  if (offerApprove) hello.Methods.push_back("approve");
  if (Verifier) {
    auto params = Verifier->Params();
    hello.Salt = base::Base64Encode(params.Salt);
    hello.Iter = params.Iter;
  }
  if (Sign) hello.Sig = base::Base64Encode(Sign(HostTranscript(Binding, hostNonce)));
  if (auto err = send(hello)) return err;

  auto grant = [&](bool control) -> base::Result<Grant> {
    Grant g{control && AllowControl, base::RandomBytes(kTokenSize)};
    Message ok;
    ok.T = "ok";
    ok.Control = g.Control;
    ok.Token = base::Base64Encode(g.Token);
    if (auto err = send(ok)) return err;
    return g;
  };

  // The approval task writes its one result here and never waits, even after the run ended.
  using ApprovalResult = base::Result<Decision>;
  std::shared_ptr<base::Queue<ApprovalResult>> approval;
  int wrong = 0;

  for (;;) {
    int which = base::WaitAny({&ctx.Done(), approval.get(), &inbound});
    if (which == 0) {
      send(Fail("denied", "timed out"));
      return ErrAccessDenied();
    }
    if (which == 1) {
      auto r = approval->TryPop();
      if (r && r->ok() && (*r)->Allow) return grant((*r)->Control);
      send(Fail("denied", "the remote user declined"));
      return ErrAccessDenied();
    }

    auto raw = inbound.TryPop();
    if (!raw) {
      if (inbound.Closed()) return ErrAccessDenied();
      continue;
    }
    auto parsed = ParseMessage(*raw);
    if (!parsed.ok()) continue;
    const Message& m = *parsed;

    if (m.T == "approve") {
      if (!offerApprove) {
        if (auto err = send(Fail("unavailable", "access requests are disabled; use a password"))) {
          return err;
        }
        continue;
      }
      if (approval) continue;
      approval = std::make_shared<base::Queue<ApprovalResult>>(1);
      std::thread([approve = Approve, ctx = ctx, peer = PeerID, out = approval] {
        ApprovalResult r = base::Error::New("auth: approval failed");
        try {
          r = approve(ctx, peer);
        } catch (const std::exception& e) {
          r = base::Error::New(std::string("auth: approval failed: ") + e.what());
        } catch (...) {
        }
        out->TryPush(std::move(r));
      }).detach();
      Message waiting;
      waiting.T = "waiting";
      if (auto err = send(waiting)) return err;
    } else if (m.T == "password") {
      if (!offerPassword) {
        if (auto err = send(Fail("unavailable", "password access is disabled"))) return err;
        continue;
      }
      // A proof that does not decode is as wrong as one that does not match. The caller is
      // the viewer's signed-in ID (its address on the local network): a lock-out is its own.
      auto nonce = base::Base64Decode(m.Nonce);
      auto proof = base::Base64Decode(m.Proof);
      auto outcome =
          Verifier->Attempt(PeerID, Binding, hostNonce, nonce.value_or(""), proof.value_or(""));
      if (outcome.Result == auth::Verifier::Outcome::Granted) return grant(true);
      if (outcome.Result == auth::Verifier::Outcome::Locked) {
        Message f = Fail("locked", "too many wrong passwords; password access is locked");
        f.Retry = std::chrono::duration_cast<std::chrono::seconds>(outcome.Retry).count() + 1;
        if (auto err = send(f)) return err;
        continue;
      }
      if (++wrong >= kAttemptsPerRun) {
        send(Fail("too_many_attempts", "too many wrong passwords"));
        return ErrAccessDenied();
      }
      int left = kAttemptsPerRun - wrong;
      Message f =
          Fail("wrong_password", "wrong password, " + std::to_string(left) + " attempt(s) left");
      f.Left = left;
      if (auto err = send(f)) return err;
    } else if (m.T == "resume") {
      if (Prior && CheckProof(Prior->Token, Binding, hostNonce, m)) return grant(Prior->Control);
      if (auto err = send(Fail("denied", "session expired, authenticate again"))) return err;
    }
  }
}

}  // namespace auth

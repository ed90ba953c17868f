// Sign-in: the hello, the signed challenge, the device ID and the "replaced" rule.
#include "server/core_internal.h"

#include "base/crypto.h"
#include "base/strings.h"

namespace server {

// Routes each message by the connection's stage. Whatever arrives in kClaim, while the directory
// is being asked, or in kGone, after a refusal, is dropped without an answer.
void Core::Impl::OnMessage(const ConnPtr& c, std::string text) {
  switch (c->stage) {
    case Conn::Stage::kHello:
      return OnHello(c, text);
    case Conn::Stage::kAuth:
      return OnAuth(c, text);
    case Conn::Stage::kOnline:
      return OnOnline(c, text);
    case Conn::Stage::kClaim:
    case Conn::Stage::kGone:
      return;
  }
}

// Only counts the refusal under its code and queues the error; the connection stays open until the
// caller closes it, as Fail, SignedIn and Replaced do.
void Core::Impl::Refuse(const ConnPtr& c, const std::string& code, const std::string& reason) {
  auto m = Msg("error");
  m.Code = code;
  m.Reason = reason;
  metrics->refusals.Add(code);
  Send(c, m);
}

// Ends a connection, telling it why first when there is a code.
void Core::Impl::Fail(const ConnPtr& c, const std::string& code, const std::string& reason) {
  if (!code.empty()) Refuse(c, code, reason);
  // Read before the stage is overwritten below, so that ending a connection that is already online
  // does not count as a refused sign-in.
  if (c->stage != Conn::Stage::kOnline) metrics->signInsRefused.Add();
  c->stage = Conn::Stage::kGone;
  c->link->CloseAfterSend();
}

void Core::Impl::OnHello(const ConnPtr& c, const std::string& text) {
  auto hello = proto::Decode(text);
  if (!hello) return Fail(c);
  if (hello->Type != "hello") return Fail(c, "bad_request", "expected hello");
  // Undecodable text and messages of another type have been turned away by now, so only a real
  // hello reaches the limiter, whatever its version or key.
  if (!signInByIP.Take(c->ipKey))
    return Fail(c, "rate_limited", "too many sign-ins from this address");
  if (hello->Version != proto::kVersion)
    return Fail(c, "version_mismatch", "protocol version mismatch");
  // Decoded here only to check for the 32 bytes of an Ed25519 key. The Base64 text is what is
  // kept, and OnAuth dereferences its second decoding unchecked, relying on this test.
  auto pub = base::Base64Decode(hello->PubKey);
  if (!pub || pub->size() != 32) return Fail(c, "bad_request", "invalid public key");
  c->pubkey = hello->PubKey;
  c->platform = hello->Platform;
  c->appVersion = hello->AppVersion;
  c->nonce = base::randHex(32);
  auto ch = Msg("challenge");
  ch.Nonce = c->nonce;
  Send(c, ch);
  c->stage = Conn::Stage::kAuth;
}

void Core::Impl::OnAuth(const ConnPtr& c, const std::string& text) {
  auto auth = proto::Decode(text);
  if (!auth) return Fail(c);
  auto pub = base::Base64Decode(c->pubkey);
  auto sig = base::Base64Decode(auth->Signature);
  // The order matters: sig is tested before its size is read, and the size before the signature is
  // verified. A wrong type, bad Base64, a wrong length and a bad signature all get the same
  // answer.
  if (auth->Type != "auth" || !sig || sig->size() != 64 ||
      !base::Ed25519Verify(*pub, proto::AuthMessage(c->nonce), *sig)) {
    log->Warn("sign-in refused", {{"from", c->ip}});
    return Fail(c, "auth_failed", "signature verification failed");
  }
  // Until the directory has answered, what the device sends is ignored (it waits for the
  // welcome anyway).
  c->stage = Conn::Stage::kClaim;
  if (dir->Shared()) {
    if (!dir->Reachable()) {
      log->Warn("sign-in refused: redis unreachable", {{"from", c->ip}});
      return Fail(c, "unavailable", "the device directory is unreachable; try again later");
    }
    c->token = base::randHex(8);
  }
  // The weak pointer keeps a pending answer from holding the core alive, while c is held until the
  // answer comes. The local directory calls SignedIn before SignIn returns, and SignedIn locks mu,
  // so mu must not be held here.
  std::weak_ptr<Impl> weak = weak_from_this();
  dir->SignIn(c->pubkey, c->token, [weak, c](base::Result<Directory::SignedIn> r) {
    if (auto self = weak.lock()) self->SignedIn(c, std::move(r));
  });
}

void Core::Impl::SignedIn(const ConnPtr& c, base::Result<Directory::SignedIn> r) {
  if (!r) {
    log->Error("cannot save device ID", {{"err", r.error()}});
    if (dir->Shared())
      return Fail(c, "unavailable", "the device directory is unreachable; try again later");
    return Fail(c, "unavailable", "cannot register the device now");
  }
  auto welcome = Msg("welcome");
  welcome.ID = r->id;
  ConnPtr old;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (closing || c->stage == Conn::Stage::kGone) {
      // The link closed while the directory answered.
      if (dir->Shared()) dir->SignOut(r->id, c->token);
      return Fail(c);
    }
    // Under mu: Unregister may be reading it on the link's strand.
    c->id = r->id;
    c->since = Clock::now();
    // The earlier connection must be picked up before the next line overwrites its entry.
    if (auto it = online.find(c->id); it != online.end()) old = it->second;
    online[c->id] = c;
    if (dir->Shared()) byToken[c->token] = c;
    if (auto u = OfferFor(*c)) {
      welcome.Update = *u;
      c->lastOffer = u->Version;
    }
    // Still under mu, so code that finds the connection in online under that lock cannot do so
    // before the welcome has been passed to Send.
    c->stage = Conn::Stage::kOnline;
    metrics->signInsOk.Add();
    c->link->SetIdle(cfg.readTimeout);
    Send(c, welcome);
  }
  // Done after mu is released. A connection held elsewhere is told through Publish instead: if
  // previous is instance "a" with token "t1" and this is instance "b", "R t1" goes to "a".
  if (old) {
    Refuse(old, "replaced", "signed in from another connection");
    old->link->CloseAfterSend();
  }
  // Signed in on another instance until now: that connection is replaced there.
  if (!r->previous.empty() && r->previous.instance != dir->Instance())
    dir->Publish(r->previous.instance, "R " + r->previous.token);
  log->Info("device signed in", {{"id", c->id}, {"from", c->ip}, {"version", c->appVersion}});
}

// Looks the connection up by token rather than device ID, since the device may have signed in here
// again on a newer connection, whose online entry must stay. An unknown token is ignored.
void Core::Impl::Replaced(const std::string& token) {
  ConnPtr old;
  {
    std::lock_guard<std::mutex> lk(mu);
    auto it = byToken.find(token);
    if (it == byToken.end()) return;
    old = it->second;
    // Requests for the device go where it is now.
    if (auto o = online.find(old->id); o != online.end() && o->second == old) online.erase(o);
  }
  log->Info("device signed in on another instance", {{"id", old->id}});
  Refuse(old, "replaced", "signed in from another connection");
  old->link->CloseAfterSend();
}

}  // namespace server

/*
 * Keeps one signaling connection running after a signed handshake: a reader thread decodes what
 * arrives and routes it by message type, while callers on other threads write through a shared
 * lock. An outgoing connect parks a one-slot queue under a request ID and waits until the reader
 * fills it; an incoming request is registered, queued, and later accepted or declined through its
 * own object. Sessions, pending requests and reply slots share one mutex in the core, which
 * sessions and requests reach by weak references. A local close, a failed read or write and a
 * server's dismissal end in the same one-time shutdown, which also ends the open sessions.
 */
#include "signal/client.h"

#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/strings.h"
#include "identity/identity.h"
#include "signal/ws.h"

namespace sig {

namespace {
// In bytes, for one received message. A larger one fails the read, which makes ReadLoop shut the
// whole client down.
constexpr size_t kReadLimit = 65536;
}

// Must be created through make_shared: Open and Dispatch hand out weak_from_this(), which would be
// empty otherwise.
struct ClientCore : std::enable_shared_from_this<ClientCore> {
  WsConnPtr ws;
  ClientOptions opt;
  // This and update are written by DialApp before the reader thread starts and stay unchanged, so
  // ID() and Update() hand out references without a lock.
  std::string id;
  std::optional<proto::Update> update;

  std::mutex writeMu;  // whole-message writes

  std::mutex mu;  // guards nextReq, waiting, requests, sessions
  // Incremented before use, so the first request ID is "r1".
  uint64_t nextReq = 0;
  std::map<std::string, std::shared_ptr<base::Queue<proto::Message>>> waiting;
  // Erasing an entry is how a request is claimed: the caller whose erase finds it gives the
  // answer, the others learn that it is gone.
  std::map<std::string, Request> requests;
  std::map<std::string, SessionPtr> sessions;

  base::Queue<Request> incoming{Client::kIncomingSize};
  base::Queue<proto::Update> updates{Client::kUpdatesSize};

  // Set after err is stored, so whoever sees it set finds the cause in place.
  base::Event done;
  base::Once closeOnce;
  mutable std::mutex errMu;
  base::Error err;

  base::Error Err() const {
    if (!done.IsSet()) return {};
    std::lock_guard<std::mutex> lk(errMu);
    return err;
  }

  // Takes mu and errMu, so it must be called with neither held. The first cause counts; the read
  // error that closing the socket provokes in ReadLoop comes later and is dropped.
  void Shutdown(base::Error cause) {
    closeOnce.Do([&] {
      // Closed from this side or ended by the server's word ("kicked", "replaced"...), the
      // sessions end with it; a connection that broke leaves them lost, which a standing
      // media connection may outlive.
      const bool lost = cause != ErrConnectionClosed() && !base::As<Error>(cause);
      {
        std::lock_guard<std::mutex> lk(errMu);
        err = std::move(cause);
      }
      // Set before the maps are swept: Open checks done under mu, so a new session is either in
      // the map in time for the sweep or refused.
      done.Set();
      // Fails the read that ReadLoop is blocked in, without which ~Client would wait in join.
      ws->Close();
      std::map<std::string, SessionPtr> ss;
      std::map<std::string, Request> rs;
      {
        // The maps are emptied under the lock and the sessions ended outside it, so that a thread
        // woken by End can take mu at once.
        std::lock_guard<std::mutex> lk(mu);
        ss.swap(sessions);
        rs.swap(requests);
      }
      const base::Error& end = lost ? ErrSignalingLost() : ErrConnectionClosed();
      for (auto& [_, s] : ss) s->End(end);
    });
  }

  // Must not be called with mu held, because a failed write runs Shutdown. A message that cannot
  // be encoded returns its error and leaves the client running.
  base::Error Write(const proto::Message& m) {
    if (done.IsSet()) return Err();
    auto text = proto::Encode(m);
    if (!text) return base::Error::Prefix("signal: ", text.error());
    base::Error e;
    {
      std::lock_guard<std::mutex> lk(writeMu);
      // The deadline is worked out with the lock already held, so time spent queuing behind
      // another writer does not count against this message.
      e = ws->Write(*text, base::Clock::now() + opt.writeTimeout);
    }
    if (e) Shutdown(e);
    return e;
  }

  // Registers a new session through the server unless the client has shut down.
  base::Result<SessionPtr> Open(const std::string& session, const std::string& peer,
                                const std::string& peerKey,
                                const std::vector<proto::ICEServer>& ice);

  void ReadLoop();
  void Dispatch(proto::Message m);
};

namespace {

// Holds the core weakly: the core's session map owns the session and the session owns this
// transport, so a strong pointer would close a cycle.
class ServerTransport final : public Transport {
 public:
  ServerTransport(std::weak_ptr<ClientCore> c, std::string session)
      : c_(std::move(c)), session_(std::move(session)) {}

  base::Error Send(std::string_view payload) override {
    auto c = c_.lock();
    if (!c) return ErrConnectionClosed();
    proto::Message m;
    m.Type = "signal";
    m.Session = session_;
    m.Data.assign(payload);
    return c->Write(m);
  }

  // Tells the server "close" only while the session is still registered, so at most once
  // and never for a session the server already reported closed.
  base::Error Close() override {
    auto c = c_.lock();
    if (!c) return {};
    bool registered;
    {
      std::lock_guard<std::mutex> lk(c->mu);
      // Shutdown empties the map as well, so closing a session after the client has ended writes
      // nothing.
      registered = c->sessions.erase(session_) > 0;
    }
    if (!registered) return {};
    proto::Message m;
    m.Type = "close";
    m.Session = session_;
    return c->Write(m);
  }

 private:
  std::weak_ptr<ClientCore> c_;
  std::string session_;
};

}  // namespace

base::Result<SessionPtr> ClientCore::Open(const std::string& session, const std::string& peer,
                                          const std::string& peerKey,
                                          const std::vector<proto::ICEServer>& ice) {
  auto s = NewSession(session, peer, peerKey, ice,
                      std::make_shared<ServerTransport>(weak_from_this(), session));
  {
    std::lock_guard<std::mutex> lk(mu);
    // After shutdown the maps are no longer swept: refuse instead of leaving it open.
    if (!done.IsSet()) {
      sessions[session] = s;
      return s;
    }
  }
  s->End(ErrConnectionClosed());
  return Err();
}

// Body of the reader thread. Dispatch is called from here alone, so messages take effect in the
// order they arrive.
void ClientCore::ReadLoop() {
  for (;;) {
    auto text = ws->Read();
    if (!text) {
      Shutdown(text.error());
      return;
    }
    // With the default of 60 seconds, a server that sends neither a message nor a ping for that
    // long ends the client.
    ws->SetReadDeadline(base::Clock::now() + opt.readTimeout);
    auto m = proto::Decode(*text);
    if (!m) {
      // One undecodable message ends the connection; it is not skipped.
      Shutdown(base::Error::Prefix("signal: ", m.error()));
      return;
    }
    Dispatch(std::move(*m));
    if (done.IsSet()) return;
  }
}

// Runs on the reader thread, so nothing here may wait for a consumer: full queues are handled by
// closing or refusing. Types without a branch are ignored.
void ClientCore::Dispatch(proto::Message m) {
  const std::string& t = m.Type;
  if (t == "closed") {
    SessionPtr s;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (auto it = sessions.find(m.Session); it != sessions.end()) {
        s = it->second;
        // Removed before End runs, so that a later Close by the session's owner does not send
        // "close" back to the server.
        sessions.erase(it);
      }
      // The ID may belong to a request that is still unanswered. Its copy stays in the incoming
      // queue, but Accept on it now reports "not_found".
      requests.erase(m.Session);
    }
    if (s) s->End(MakeError(m.Code, m.Reason));
  } else if (t == "signal") {
    SessionPtr s;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (auto it = sessions.find(m.Session); it != sessions.end()) s = it->second;
    }
    // A full queue closes the session, since losing one payload silently would leave a gap in the
    // conversation. This happens outside mu, which the transport's Close locks.
    if (s && !s->Signals().TryPush(std::move(m.Data))) s->Close();
  } else if (t == "update") {
    if (m.Update) updates.PushReplace(std::move(*m.Update));
  } else if (t == "incoming") {
    Request r;
    r.Session = m.Session;
    r.PeerID = m.Peer;
    r.PeerPubKey = m.PeerPubKey;
    r.ICEServers = m.ICEServers;
    r.c_ = weak_from_this();
    {
      std::lock_guard<std::mutex> lk(mu);
      // Registered before it is queued: a consumer may pop the request and call Accept at once,
      // and must find the entry.
      requests[r.Session] = r;
    }
    if (!incoming.TryPush(r)) {
      {
        std::lock_guard<std::mutex> lk(mu);
        requests.erase(r.Session);
      }
      proto::Message busy;
      busy.Type = "respond";
      busy.Session = r.Session;
      busy.Reason = "busy";
      Write(busy);
    }
  } else if (t == "accepted" || t == "rejected") {
    std::shared_ptr<base::Queue<proto::Message>> slot;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (auto it = waiting.find(m.ReqID); it != waiting.end()) slot = it->second;
    }
    if (slot) {
      slot->TryPush(std::move(m));
    } else if (t == "accepted") {
      // Connect has given up on this request, yet the server now holds an accepted session, so it
      // is told to close it. A late "rejected" needs no answer.
      proto::Message c;
      c.Type = "close";
      c.Session = m.Session;
      Write(c);
    }
  } else if (t == "error") {
    // These codes end the client with the server's reason as the cause; other errors leave it
    // running.
    if (m.Code == "banned" || m.Code == "kicked" || m.Code == "replaced")
      Shutdown(MakeError(m.Code, m.Reason));
  }
}

base::Result<SessionPtr> Request::Accept() const {
  auto c = c_.lock();
  bool taken = false;
  if (c) {
    std::lock_guard<std::mutex> lk(c->mu);
    // Copies of a request share this entry through the session ID, so among several Accept and
    // Decline calls a single one gets to answer.
    taken = c->requests.erase(Session) > 0;
  }
  if (!taken) return MakeError("not_found", "request no longer pending");
  // The session is registered before the answer goes out, because the peer's first signals may
  // follow it immediately and Dispatch drops signals for unknown sessions.
  auto s = c->Open(Session, PeerID, PeerPubKey, ICEServers);
  if (!s) return s.error();
  proto::Message m;
  m.Type = "respond";
  m.Session = Session;
  m.Accept = true;
  if (auto e = c->Write(m)) return e;
  return s;
}

void Request::Decline(std::string_view reason) const {
  auto c = c_.lock();
  if (!c) return;
  {
    std::lock_guard<std::mutex> lk(c->mu);
    if (c->requests.erase(Session) == 0) return;
  }
  proto::Message m;
  m.Type = "respond";
  m.Session = Session;
  m.Reason = std::string(reason);
  c->Write(m);
}

namespace {

base::Result<proto::Message> ReadMsg(WsConn& ws) {
  auto text = ws.Read();
  if (!text) return text.error();
  auto m = proto::Decode(*text);
  if (!m) return base::Error::Prefix("signal: ", m.error());
  return m;
}

base::Error Unexpected(const proto::Message& m) {
  return base::Error::New("signal: unexpected " + base::Quote(m.Type) + " during handshake");
}

// Exchanges "hello" for "challenge" and "auth" for "welcome". The deadline argument bounds the
// writes; the reads rely on the read deadline the caller has set. A server "error" at either step
// keeps its code.
base::Result<proto::Message> SignIn(WsConn& ws, identity::Identity& id, const std::string& platform,
                                    const std::string& appVersion, base::Deadline deadline) {
  proto::Message hello;
  hello.Type = "hello";
  hello.PubKey = id.PublicKey();
  hello.Version = proto::kVersion;
  hello.Platform = platform;
  hello.AppVersion = appVersion;
  auto text = proto::Encode(hello);
  if (!text) return base::Error::Prefix("signal: ", text.error());
  if (auto e = ws.Write(*text, deadline)) return e;

  auto ch = ReadMsg(ws);
  if (!ch) return ch.error();
  if (ch->Type == "error") return MakeError(ch->Code, ch->Reason);
  // An empty nonce is turned down like a wrong type, before anything is signed.
  if (ch->Type != "challenge" || ch->Nonce.empty()) return Unexpected(*ch);

  proto::Message auth;
  auth.Type = "auth";
  auth.Signature = base::Base64Encode(id.Sign(proto::AuthMessage(ch->Nonce)));
  text = proto::Encode(auth);
  if (!text) return base::Error::Prefix("signal: ", text.error());
  if (auto e = ws.Write(*text, deadline)) return e;

  auto w = ReadMsg(ws);
  if (!w) return w.error();
  if (w->Type == "error") return MakeError(w->Code, w->Reason);
  if (w->Type != "welcome" || w->ID.empty()) return Unexpected(*w);
  return w;
}

}  // namespace

base::Result<ClientPtr> DialApp(const base::Context& ctx, const std::string& url,
                                identity::Identity& id, const std::string& platform,
                                const std::string& appVersion, const ClientOptions& opt) {
  DialOptions dopt;
  dopt.handshakeTimeout = opt.handshakeTimeout;
  dopt.useProxy = opt.useProxy;
  dopt.rootCAs = opt.rootCAs;
  auto ws = DialWebSocket(ctx, url, dopt);
  if (!ws)
    return base::Error::Wrap("signal: dial " + url + ": " + ws.error().Message(), ws.error());
  WsConnPtr conn = *ws;
  conn->SetReadLimit(kReadLimit);
  base::Deadline deadline = ctx.GetDeadline();
  // A context deadline replaces signInTimeout even when it is later. The same point in time covers
  // the whole sign-in, not each message.
  if (!deadline) deadline = base::Clock::now() + opt.signInTimeout;
  conn->SetReadDeadline(deadline);

  auto welcome = SignIn(*conn, id, platform, appVersion, deadline);
  if (!welcome) {
    conn->Close();
    return welcome.error();
  }
  if (welcome->ID != id.LastID()) id.SetLastID(welcome->ID);  // a failed save is not fatal

  auto core = std::make_shared<ClientCore>();
  core->ws = conn;
  core->opt = opt;
  core->id = welcome->ID;
  core->update = welcome->Update;

  // Replaces the sign-in deadline, which would otherwise still expire and close the running
  // connection.
  conn->SetReadDeadline(base::Clock::now() + opt.readTimeout);
  // The callback is stored inside the connection, so capturing the shared pointer would make the
  // connection own itself.
  WsConn* raw = conn.get();
  auto readTimeout = opt.readTimeout;
  // Pongs are written by the transport; a failed pong fails the pending read.
  conn->OnControl([raw, readTimeout](WsConn::Control c) {
    if (c == WsConn::Control::kPing) raw->SetReadDeadline(base::Clock::now() + readTimeout);
  });
  return std::make_shared<Client>(core);
}

Client::Client(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {
  // The thread owns a reference of its own, so the core outlives the loop.
  reader_ = std::thread([c = core_] { c->ReadLoop(); });
}

Client::~Client() {
  core_->Shutdown(ErrConnectionClosed());
  if (reader_.joinable()) reader_.join();
}

// Waits for whichever comes first: the client's end, the context or the reply. The slot is
// registered before the message is written, since the reply may arrive before Write returns.
base::Result<SessionPtr> Client::Connect(const base::Context& ctx, std::string_view target) {
  auto [norm, ok] = proto::NormalizeID(target);
  if (!ok) return MakeError("bad_request", "invalid ID " + std::string(target));
  ClientCore* c = core_.get();
  auto slot = std::make_shared<base::Queue<proto::Message>>(1);
  std::string reqID;
  {
    std::lock_guard<std::mutex> lk(c->mu);
    reqID = "r" + std::to_string(++c->nextReq);
    c->waiting[reqID] = slot;
  }
  // Removes the slot on every return path. It locks mu, so no return below may hold it, and it
  // refers to reqID, which is declared earlier and so destroyed later.
  struct Unregister {
    ClientCore* c;
    const std::string& id;
    ~Unregister() {
      std::lock_guard<std::mutex> lk(c->mu);
      c->waiting.erase(id);
    }
  } unregister{c, reqID};

  proto::Message m;
  m.Type = "connect";
  m.ReqID = reqID;
  m.Target = norm;
  if (auto e = c->Write(m)) return e;

  int w = base::WaitAny({&c->done, &ctx.Done(), slot.get()});
  if (w == 0) return c->Err();
  if (w == 1) {
    // A reply that slipped in while giving up is answered as a late one would be.
    {
      std::lock_guard<std::mutex> lk(c->mu);
      // Erased before the slot is looked at, so a reply that Dispatch looks up from now on is
      // closed there. The second erase by unregister finds nothing.
      c->waiting.erase(reqID);
    }
    if (auto late = slot->TryPop(); late && late->Type == "accepted") {
      proto::Message close;
      close.Type = "close";
      close.Session = late->Session;
      c->Write(close);
    }
    return ctx.Err();
  }
  auto reply = slot->TryPop();
  if (!reply) return c->Err();
  if (reply->Type == "rejected") return MakeError(reply->Code, reply->Reason);
  return c->Open(reply->Session, reply->Peer, reply->PeerPubKey, reply->ICEServers);
}

base::Queue<Request>& Client::Incoming() {
  return core_->incoming;
}
base::Queue<proto::Update>& Client::Updates() {
  return core_->updates;
}
const base::Event& Client::Done() const {
  return core_->done;
}
base::Error Client::Err() const {
  return core_->Err();
}
base::Error Client::Close() {
  core_->Shutdown(ErrConnectionClosed());
  return {};
}
const std::string& Client::ID() const {
  return core_->id;
}
const std::optional<proto::Update>& Client::Update() const {
  return core_->update;
}

}  // namespace sig

// The signaling client against the real server (in-process, on loopback) and, for the cases
// a well-behaved server never produces on demand, against a scripted one.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "signal/client.h"
#include "testutil.h"

namespace {

using namespace testutil;

struct Pair {
  RealServer srv;
  identity::IdentityPtr ida = identity::Identity::Ephemeral();
  identity::IdentityPtr idb = identity::Identity::Ephemeral();
  sig::ClientPtr a, b;

  explicit Pair(server::Config cfg = {}) : srv(StartServer(cfg)) {
    auto ca = Dial(srv.url, *ida);
    auto cb = Dial(srv.url, *idb);
    EXPECT_TRUE(ca.ok() && cb.ok());
    if (ca) a = *ca;
    if (cb) b = *cb;
  }

  // a connects to b, b accepts.
  std::pair<sig::SessionPtr, sig::SessionPtr> Open() {
    auto fut = std::async(std::launch::async,
                          [&] { return a->Connect(base::Context::Background(), b->ID()); });
    auto req = Pop(b->Incoming());
    EXPECT_EQ(req.PeerID, a->ID());
    EXPECT_EQ(req.PeerPubKey, ida->PublicKey());
    auto sb = req.Accept();
    auto sa = fut.get();
    EXPECT_TRUE(sa.ok()) << sa.error().Message();
    EXPECT_TRUE(sb.ok()) << sb.error().Message();
    if (!sa || !sb) return {};
    return {*sa, *sb};
  }
};

TEST(Client, SignInConnectAndRelayBothWays) {
  server::Config cfg;
  cfg.iceServers = {proto::ICEServer{{"stun:stun.example.org:3478"}, "", ""}};
  Pair p(cfg);
  ASSERT_TRUE(p.a && p.b);
  EXPECT_TRUE(proto::NormalizeID(p.a->ID()).second);
  EXPECT_NE(p.a->ID(), p.b->ID());
  EXPECT_EQ(p.ida->LastID(), p.a->ID());

  auto [sa, sb] = p.Open();
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->ID, sb->ID);
  EXPECT_EQ(sa->PeerID, p.b->ID());
  EXPECT_EQ(sa->PeerPubKey, p.idb->PublicKey());
  EXPECT_EQ(sa->ICEServers, cfg.iceServers);

  proto::RTC offer{"offer", "v=0 offer", ""};
  ASSERT_FALSE(sa->Send(offer));
  EXPECT_EQ(*proto::DecodeRTC(Pop(sb->Signals())), offer);
  ASSERT_FALSE(sb->SendRaw(R"({"kind":"candidate","candidate":{"candidate":"c1","sdpMid":"0"}})"));
  auto got = proto::DecodeRTC(Pop(sa->Signals()));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Kind, "candidate");
  EXPECT_TRUE(sb->SendRaw("{not json"));

  // Closing one side ends the other with the server's code; a second close sends nothing.
  EXPECT_FALSE(sa->Close());
  EXPECT_FALSE(sa->Close());
  EXPECT_TRUE(sb->Done().Wait(Soon()));
  EXPECT_EQ(sig::CodeOf(sb->Err()), "peer_left");
  EXPECT_FALSE(sig::SignalingLost(sb->Err())) << "closed, not lost";
  sa->End(base::Error::New("later"));
  EXPECT_EQ(sa->Err(), sig::ErrConnectionClosed());
  EXPECT_EQ(sa->Send(offer), sig::ErrConnectionClosed());
}

TEST(Client, ConcurrentConnectsGetTheirOwnReplies) {
  Pair p;
  ASSERT_TRUE(p.a && p.b);
  auto c1 = std::async(std::launch::async,
                       [&] { return p.a->Connect(base::Context::Background(), p.b->ID()); });
  auto c2 = std::async(std::launch::async,
                       [&] { return p.a->Connect(base::Context::Background(), p.b->ID()); });
  auto r1 = Pop(p.b->Incoming());
  auto r2 = Pop(p.b->Incoming());
  ASSERT_NE(r1.Session, r2.Session);
  auto s1 = r1.Accept();
  auto s2 = r2.Accept();
  ASSERT_TRUE(s1.ok() && s2.ok());
  auto a1 = c1.get(), a2 = c2.get();
  ASSERT_TRUE(a1.ok() && a2.ok());
  EXPECT_NE((*a1)->ID, (*a2)->ID);
  std::set<std::string> want{(*s1)->ID, (*s2)->ID}, got{(*a1)->ID, (*a2)->ID};
  EXPECT_EQ(want, got);
  // Accepting the same request twice fails.
  EXPECT_EQ(sig::CodeOf(r1.Accept().error()), "not_found");
}

TEST(Client, ConnectRefusals) {
  server::Config cfg;
  cfg.maxSessions = 64;
  cfg.connectBurst = 64;
  Pair p(cfg);
  ASSERT_TRUE(p.a && p.b);
  auto bg = base::Context::Background();

  auto bad = p.a->Connect(bg, "12345");
  EXPECT_EQ(sig::CodeOf(bad.error()), "bad_request");
  EXPECT_EQ(bad.error().Message(), "bad_request: invalid ID 12345");
  EXPECT_EQ(sig::CodeOf(p.a->Connect(bg, "999 999 999").error()), "offline");

  // Sixteen requests wait for the service; the seventeenth is refused "busy" by the client.
  std::vector<std::future<base::Result<sig::SessionPtr>>> pending;
  for (int i = 0; i < 16; ++i)
    pending.push_back(std::async(std::launch::async, [&] { return p.a->Connect(bg, p.b->ID()); }));
  while (p.b->Incoming().Size() < 16) std::this_thread::sleep_for(5ms);
  auto busy = p.a->Connect(bg, p.b->ID());
  EXPECT_EQ(sig::CodeOf(busy.error()), "busy");
  EXPECT_EQ(p.b->Incoming().Size(), 16u);

  // Shutting down ends what waits.
  p.a->Close();
  for (auto& f : pending) EXPECT_EQ(f.get().error(), sig::ErrConnectionClosed());
  EXPECT_EQ(p.a->Err(), sig::ErrConnectionClosed());
}

TEST(Client, ServerGoneEndsClientAndSessions) {
  Pair p;
  ASSERT_TRUE(p.a && p.b);
  auto [sa, sb] = p.Open();
  ASSERT_TRUE(sa && sb);
  p.srv.srv->Close();
  EXPECT_TRUE(p.a->Done().Wait(Soon()));
  EXPECT_TRUE(p.a->Err());
  // The session ends either way: by the server's "closed" for the departed peer, or with
  // the connection.
  EXPECT_TRUE(sa->Done().Wait(Soon()));
  EXPECT_TRUE(sa->Err());
  // Lost, not closed: a media connection between the two may outlive it.
  EXPECT_TRUE(sig::SignalingLost(sa->Err())) << sa->Err().Message();
  EXPECT_EQ(sa->Send(proto::RTC{"offer", "x", ""}), sa->Err());
  EXPECT_TRUE(p.a->Connect(base::Context::Background(), p.b->ID()).error());
}

TEST(Client, SecondSignInReplacesFirstAndIDStaysAcrossRestarts) {
  auto dir = ::testing::TempDir() + "/sigdata" + std::to_string(::getpid());
  server::Config cfg;
  cfg.dataDir = dir;
  auto id = identity::Identity::Ephemeral();
  std::string first;
  {
    auto srv = StartServer(cfg);
    auto c1 = Dial(srv.url, *id);
    ASSERT_TRUE(c1.ok());
    first = (*c1)->ID();
    auto c2 = Dial(srv.url, *id);
    ASSERT_TRUE(c2.ok());
    EXPECT_EQ((*c2)->ID(), first);
    EXPECT_TRUE((*c1)->Done().Wait(Soon()));
    EXPECT_EQ(sig::CodeOf((*c1)->Err()), "replaced");
  }
  auto srv = StartServer(cfg);
  auto c = Dial(srv.url, *id);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->ID(), first);
}

TEST(Client, UpdateOfferForOlderVersions) {
  auto path = ::testing::TempDir() + "/manifest" + std::to_string(::getpid()) + ".json";
  proto::Update u{"0.9.0", "/updates/corvane-0.9.0.tar.gz", 10, std::string(64, 'a'), "c2ln", ""};
  ASSERT_FALSE(base::WriteFileAtomic(path, proto::Encode(u)));
  server::Config cfg;
  cfg.manifest = path;
  auto srv = StartServer(cfg);
  auto id = identity::Identity::Ephemeral();
  auto old = Dial(srv.url, *id, {}, "0.8.2 (abc, 2026-01-01)");
  ASSERT_TRUE(old.ok());
  ASSERT_TRUE((*old)->Update().has_value());
  EXPECT_EQ(*(*old)->Update(), u);
  auto cur = Dial(srv.url, *identity::Identity::Ephemeral(), {}, "0.9.0 (def, 2026-02-01)");
  ASSERT_TRUE(cur.ok());
  EXPECT_FALSE((*cur)->Update().has_value());
}

// ---- against a scripted server

struct Scripted {
  FakeServer fake;
  identity::IdentityPtr id = identity::Identity::Ephemeral();
  sig::ClientPtr c;
  sig::WsConnPtr ws;

  explicit Scripted(sig::ClientOptions opt = {}) {
    auto fut = std::async(std::launch::async, [&] { return Dial(fake.url, *id, opt); });
    ws = fake.SignIn();
    auto r = fut.get();
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (r) c = *r;
  }
};

TEST(ClientScripted, SignInExchange) {
  FakeServer fake;
  auto id = identity::Identity::Ephemeral();
  auto fut = std::async(std::launch::async, [&] { return Dial(fake.url, *id, {}, "1.2.3 (x)"); });
  auto ws = fake.Accept();
  ASSERT_TRUE(ws);
  // Only the headers a WebSocket opening needs.
  for (auto& [k, v] : fake.last_.headers) {
    std::string key = base::ToLower(k);
    EXPECT_TRUE(key == "host" || key == "upgrade" || key == "connection" ||
                key == "sec-websocket-key" || key == "sec-websocket-version")
        << k;
  }
  auto hello = ReadMsg(*ws);
  EXPECT_EQ(hello.Type, "hello");
  EXPECT_EQ(hello.PubKey, id->PublicKey());
  EXPECT_EQ(hello.Version, 1);
  EXPECT_EQ(hello.Platform, "linux-x86_64");
  EXPECT_EQ(hello.AppVersion, "1.2.3 (x)");
  auto ch = Msg("challenge");
  ch.Nonce = "abc+/=";
  Send(*ws, ch);
  auto auth = ReadMsg(*ws);
  auto sigBytes = base::Base64Decode(auth.Signature);
  ASSERT_TRUE(sigBytes.has_value());
  EXPECT_TRUE(base::Ed25519Verify(id->PublicKeyBytes(), "corvane-auth-v1:abc+/=", *sigBytes));
  auto w = Msg("welcome");
  w.ID = "555666777";
  Send(*ws, w);
  auto c = fut.get();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->ID(), "555666777");
  EXPECT_EQ(id->LastID(), "555666777");
}

TEST(ClientScripted, SignInFailures) {
  struct Case {
    const char* name;
    std::vector<proto::Message> replies;  // sent after hello (and after auth for the second)
    std::string want;
  };
  auto err = Msg("error");
  err.Code = "auth_failed";
  err.Reason = "bad signature";
  auto ch = Msg("challenge");
  ch.Nonce = "n";
  std::vector<Case> cases = {
      {"error at hello", {err}, "auth_failed: bad signature"},
      {"welcome first", {Msg("welcome")}, "signal: unexpected \"welcome\" during handshake"},
      {"challenge without nonce",
       {Msg("challenge")},
       "signal: unexpected \"challenge\" during handshake"},
      {"error after auth", {ch, err}, "auth_failed: bad signature"},
      {"welcome without id",
       {ch, Msg("welcome")},
       "signal: unexpected \"welcome\" during handshake"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer fake;
    auto id = identity::Identity::Ephemeral();
    auto fut = std::async(std::launch::async, [&] { return Dial(fake.url, *id); });
    auto ws = fake.Accept();
    ASSERT_TRUE(ws);
    ReadMsg(*ws);
    for (size_t i = 0; i < tc.replies.size(); ++i) {
      Send(*ws, tc.replies[i]);
      if (i + 1 < tc.replies.size()) ReadMsg(*ws);
    }
    auto c = fut.get();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), tc.want);
  }
  // Nothing listening.
  auto c = Dial("ws://127.0.0.1:1/ws", *identity::Identity::Ephemeral());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message().rfind("signal: dial ws://127.0.0.1:1/ws: ", 0), 0u)
      << c.error().Message();
}

TEST(ClientScripted, LateAcceptedIsClosed) {
  Scripted s;
  ASSERT_TRUE(s.c);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto fut = std::async(std::launch::async, [&] { return s.c->Connect(ctx, "123 456 789"); });
  auto connect = ReadMsg(*s.ws);
  EXPECT_EQ(connect.Type, "connect");
  EXPECT_EQ(connect.Target, "123456789");
  EXPECT_EQ(connect.ReqID, "r1");
  cancel();
  EXPECT_EQ(fut.get().error(), base::ErrCanceled());
  auto acc = Msg("accepted", "s-late");
  acc.ReqID = connect.ReqID;
  Send(*s.ws, acc);
  auto close = ReadMsg(*s.ws);
  EXPECT_EQ(close.Type, "close");
  EXPECT_EQ(close.Session, "s-late");
  // A late "rejected" is dropped quietly; the next request gets a fresh ID.
  auto rej = Msg("rejected");
  rej.ReqID = "r1";
  Send(*s.ws, rej);
  auto fut2 = std::async(std::launch::async,
                         [&] { return s.c->Connect(base::Context::Background(), "123456789"); });
  auto c2 = ReadMsg(*s.ws);
  EXPECT_EQ(c2.Type, "connect");
  EXPECT_EQ(c2.ReqID, "r2");
  auto r2 = Msg("rejected");
  r2.ReqID = "r2";
  r2.Code = "denied";
  r2.Reason = "remote side declined";
  Send(*s.ws, r2);
  auto res = fut2.get();
  auto* e = base::As<sig::Error>(res.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "denied");
  EXPECT_EQ(e->Reason, "remote side declined");
}

TEST(ClientScripted, WithdrawnRequestIsNotFound) {
  Scripted s;
  ASSERT_TRUE(s.c);
  auto in = Msg("incoming", "s1");
  in.Peer = "111222333";
  Send(*s.ws, in);
  Send(*s.ws, Msg("closed", "s1"));
  auto up = Msg("update");
  up.Update = proto::Update{"9.9", "/updates/x", 1, "00", "", ""};
  Send(*s.ws, up);
  Pop(s.c->Updates());  // everything before it has been dispatched
  auto req = Pop(s.c->Incoming());
  auto r = req.Accept();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "not_found: request no longer pending");
}

TEST(ClientScripted, FullSignalQueueClosesSessionOnce) {
  Scripted s;
  ASSERT_TRUE(s.c);
  Send(*s.ws, Msg("incoming", "s1"));
  auto req = Pop(s.c->Incoming());
  auto sess = req.Accept();
  ASSERT_TRUE(sess.ok());
  auto respond = ReadMsg(*s.ws);
  EXPECT_EQ(respond.Type, "respond");
  EXPECT_TRUE(respond.Accept);
  auto sigm = Msg("signal", "s1");
  sigm.Data = R"({"kind":"candidate"})";
  for (int i = 0; i < 1025; ++i) Send(*s.ws, sigm);
  auto close = ReadMsg(*s.ws);
  EXPECT_EQ(close.Type, "close");
  EXPECT_EQ(close.Session, "s1");
  EXPECT_TRUE((*sess)->Done().Wait(Soon()));
  EXPECT_EQ((*sess)->Err(), sig::ErrConnectionClosed());
  (*sess)->Close();
  // The next message is the connect below, not a second "close".
  auto fut = std::async(std::launch::async,
                        [&] { return s.c->Connect(base::Context::Background(), "123456789"); });
  EXPECT_EQ(ReadMsg(*s.ws).Type, "connect");
  s.c->Close();
  fut.get();
}

TEST(ClientScripted, KickedEndsClientOtherErrorsIgnored) {
  Scripted s;
  ASSERT_TRUE(s.c);
  Send(*s.ws, Msg("incoming", "s1"));
  auto sess = Pop(s.c->Incoming()).Accept();
  ASSERT_TRUE(sess.ok());
  Send(*s.ws, Msg("incoming", "s2"));
  auto other = Msg("error");
  other.Code = "something_else";
  Send(*s.ws, other);
  auto kicked = Msg("error");
  kicked.Code = "kicked";
  kicked.Reason = "bye";
  Send(*s.ws, kicked);
  EXPECT_TRUE(s.c->Done().Wait(Soon()));
  EXPECT_EQ(s.c->Err().Message(), "kicked: bye");
  EXPECT_TRUE((*sess)->Done().Wait(Soon()));
  EXPECT_EQ((*sess)->Err(), sig::ErrConnectionClosed());
  // A request still queued is gone with the client.
  EXPECT_EQ(sig::CodeOf(Pop(s.c->Incoming()).Accept().error()), "not_found");
}

TEST(ClientScripted, FullIncomingQueueAnswersBusy) {
  Scripted s;
  ASSERT_TRUE(s.c);
  for (int i = 0; i < 17; ++i) Send(*s.ws, Msg("incoming", "s" + std::to_string(i)));
  auto busy = ReadMsg(*s.ws);
  EXPECT_EQ(busy.Type, "respond");
  EXPECT_EQ(busy.Session, "s16");
  EXPECT_FALSE(busy.Accept);
  EXPECT_EQ(busy.Reason, "busy");
  EXPECT_EQ(s.c->Incoming().Size(), 16u);
}

TEST(ClientScripted, PingsKeepItAliveSilenceEndsIt) {
  sig::ClientOptions opt;
  opt.readTimeout = 1500ms;
  Scripted s(opt);
  ASSERT_TRUE(s.c);
  // Pings every 300 ms for well over the read timeout; the client answers each with a pong.
  std::atomic<int> pongs{0};
  s.ws->OnControl([&](sig::WsConn::Control c) {
    if (c == sig::WsConn::Control::kPong) ++pongs;
  });
  auto reader = std::async(std::launch::async, [&] { return s.ws->Read(); });
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(s.ws->Ping("p", Soon()));
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_FALSE(s.c->Done().Ready());
  EXPECT_TRUE(s.c->Done().Wait(Soon()));
  EXPECT_EQ(s.c->Err().Message(), "i/o timeout");
  EXPECT_GE(pongs.load(), 9);
  reader.get();
}

TEST(ClientScripted, OversizedMessageEndsClient) {
  Scripted s;
  ASSERT_TRUE(s.c);
  auto up = Msg("update");
  up.Update = proto::Update{"1", "/updates/x", 1, "00", "", std::string(70000, 'n')};
  Send(*s.ws, up);
  EXPECT_TRUE(s.c->Done().Wait(Soon()));
  EXPECT_TRUE(s.c->Err());
  EXPECT_TRUE(s.c->Updates().Size() == 0);
}

}  // namespace

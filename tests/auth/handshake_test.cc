/*
 * Runs the host side of the handshake against in-memory queues while the test body plays the
 * viewer. A Session starts Host::Run on another thread; the test reads the hello, builds a proof
 * from its salt, count and nonce, pushes it, and then collects the grant or error that Run
 * returned. Outcomes are thus checked from both ends: the message the viewer gets and the Result
 * the host gets. Messages must be read in order, and the Result can be taken once per Session. The
 * message codec, the SDP fingerprint and the signature check are also tested directly, without a
 * Session.
 */
#include "auth/handshake.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"

using namespace std::chrono_literals;

namespace auth {
namespace {

// Keeps key derivation cheap. Keys derived by hand must use the same count as the verifier, or a
// right password yields a wrong key.
constexpr int kFastIter = 1000;
// Given to the host and used for the viewer's MACs alike. The two must be equal, because the proof
// covers these values as well as the key.
const Binding kBinding{"0123456789abcdef", "sha-256 AA:BB", "sha-256 CC:DD"};

// The auth channel in memory: what the host sends lands in the viewer's queue and the
// viewer's messages in the host's inbound queue (16 deep, as the host session keeps it).
struct Link : Channel {
  // A push that finds no room fails instead of waiting, so a test must not send more than this
  // depth without reading. The longest burst here is seven: six noise messages and a proof.
  base::Queue<std::string> toHost{16};
  base::Queue<std::string> toViewer{64};
  // A default-constructed Error means success, so the host sees a failure only when the push is
  // refused.
  base::Error Send(const std::string& text) override {
    if (!toViewer.TryPush(text)) return base::Error::New("channel closed");
    return {};
  }
  base::Queue<std::string>& Inbound() override { return toHost; }
};

// One handshake: the host runs on its own thread while the test plays the viewer.
class Session {
 public:
  // The host is captured by reference and used on the other thread, so it must be declared before
  // the Session and outlive it.
  explicit Session(const Host& host, const base::Context& parent = base::Context::Background()) {
    auto c = base::WithCancel(parent);
    cancel_ = c.second;
    run_ = std::async(std::launch::async,
                      [&host, this, ctx = c.first] { return host.Run(ctx, link); });
  }
  // A failed test must not leave the host waiting for its 120 s.
  ~Session() { cancel_(); }

  // Gives up after 10 s and returns a marker type, so a silent host shows up as a failed
  // comparison in the test and not as a hang.
  Message Next() {
    auto raw = link.toViewer.Pop(base::Context::Background(), base::After(10s));
    if (!raw) return Message{.T = "<nothing>"};
    auto m = ParseMessage(*raw);
    EXPECT_TRUE(m.ok()) << *raw;
    return m.ok() ? *m : Message{.T = "<bad>"};
  }
  // The next message, which must be a refusal; returns "code|reason".
  std::string NextFail() {
    Message m = Next();
    EXPECT_EQ(m.T, "fail");
    return m.Code + "|" + m.Reason;
  }
  void Send(const Message& m) { SendRaw(EncodeMessage(m)); }
  // ASSERT leaves only this function, not the calling test; a refused push is recorded and the
  // test runs on.
  void SendRaw(std::string text) { ASSERT_TRUE(link.toHost.TryPush(std::move(text))); }
  void Approve() { Send(Message{.T = "approve"}); }

  // A "password" proof of secret under the parameters of hello.
  Message Password(const Message& hello, std::string_view secret) const {
    // Salt and count come from the hello, not from the verifier, so a host that announces wrong
    // parameters makes the login fail. A salt that does not decode gives a wrong key and no crash.
    base::Bytes key = DeriveKey(secret, base::Base64Decode(hello.Salt).value_or(""),
                                static_cast<int>(hello.Iter));
    return ProofMessage("password", key, kBinding, HostNonce(hello));
  }
  static base::Bytes HostNonce(const Message& hello) {
    return base::Base64Decode(hello.Nonce).value_or("");
  }

  // Call it once: get() empties the future. On a timeout the failure is recorded and the run
  // cancelled first, since get() would otherwise wait on a run that has no reason to end.
  base::Result<Grant> Result() {
    if (run_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return";
      cancel_();
    }
    return run_.get();
  }
  // Conclusive only after Result() has returned; before that the host thread may still be about to
  // push a message.
  bool Quiet() const { return link.toViewer.Size() == 0; }

  // Declared before run_ and therefore destroyed after it, so the host thread never uses a dead
  // link.
  Link link;

 private:
  base::CancelFunc cancel_;
  // A future from std::async waits in its destructor for the task to end. The Session's destructor
  // cancels first, so this wait is for a run that has been told to stop.
  std::future<base::Result<Grant>> run_;
};

// With no password given, the one-time code is the only secret the verifier accepts. An empty now
// leaves the choice of clock to the verifier.
std::shared_ptr<Verifier> NewVerifier(std::string_view password = "",
                                      std::function<base::Clock::time_point()> now = {}) {
  auto v = OpenVerifier("", {.Iterations = kFastIter, .Now = std::move(now)});
  EXPECT_TRUE(v.ok());
  if (!password.empty()) {
    // SetPassword returns an Error that is true on failure, hence the EXPECT_FALSE.
    EXPECT_FALSE((*v)->SetPassword(password));
  }
  return *v;
}

// Offers password access only, and nothing at all when v is null. Tests add Approve, Prior or Sign
// to the returned Host before starting a Session.
Host PasswordHost(std::shared_ptr<Verifier> v, bool allowControl = true) {
  Host h;
  h.Verifier = std::move(v);
  h.AllowControl = allowControl;
  h.PeerID = "123456789";
  h.Binding = kBinding;
  return h;
}

// Reads the "ok" message and then takes the Result, so it must be the last step that uses either.
// Earlier replies have to be read before the call.
void ExpectGranted(Session& s, bool control) {
  Message ok = s.Next();
  ASSERT_EQ(ok.T, "ok");
  EXPECT_EQ(ok.Control, control);
  auto g = s.Result();
  ASSERT_TRUE(g.ok()) << g.error().Message();
  EXPECT_EQ(g->Control, control);
  EXPECT_EQ(g->Token.size(), 32u);
  // The token is 32 raw bytes in the grant and Base64 in the message; both ends must hold the same
  // one for a later resume to work.
  EXPECT_EQ(ok.Token, base::Base64Encode(g->Token));
}

// Looks only at what Run returned. The refusal sent to the viewer says why, while the host's
// caller gets the same general error in each case, so tests read the message first.
void ExpectDenied(Session& s) {
  auto g = s.Result();
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error(), ErrAccessDenied());
  EXPECT_EQ(g.error().Message(), "auth: access denied");
}

TEST(Handshake, PasswordAndOneTimeCode) {
  auto v = NewVerifier("the password");
  for (bool allowControl : {true, false}) {
    for (bool useCode : {false, true}) {
      Host h = PasswordHost(v, allowControl);
      Session s(h);
      Message hello = s.Next();
      ASSERT_EQ(hello.T, "hello");
      EXPECT_EQ(hello.Methods, std::vector<std::string>{"password"});
      EXPECT_EQ(hello.Salt, base::Base64Encode(v->Params().Salt));
      EXPECT_EQ(hello.Iter, kFastIter);
      EXPECT_EQ(Session::HostNonce(hello).size(), 32u);
      // Read anew in each round: the rounds share one verifier and a round with useCode replaces
      // the code, so a value taken before the loops would be stale by the third round.
      std::string code = v->OneTime();
      s.Send(s.Password(hello, useCode ? code : "the password"));
      ExpectGranted(s, allowControl);
      // A used one-time code is replaced; the password leaves it alone.
      EXPECT_EQ(v->OneTime() != code, useCode);
    }
  }
}

TEST(Handshake, WrongProofsEndTheRunAfterThree) {
  auto v = NewVerifier("the password");
  Host h = PasswordHost(v);
  Session s(h);
  Message hello = s.Next();
  // Noise is ignored and costs nothing.
  for (std::string noise :
       {"not json", "[]", "{}", R"({"t":5})", R"({"t":"hello"})", R"({"t":"ok","control":true})"}) {
    s.SendRaw(noise);
  }
  // Wrong key, malformed proof (wrong types, bad Base64) and a 15-byte viewer nonce with a
  // MAC that is right for it: each is a wrong password.
  base::Bytes shortNonce(15, 'n');
  // The key is right on purpose, so that the length of the nonce is the only thing wrong with
  // shortProof.
  base::Bytes key = DeriveKey("the password", v->Params().Salt, kFastIter);
  Message shortProof{
      .T = "password",
      .Nonce = base::Base64Encode(shortNonce),
      .Proof = base::Base64Encode(Mac(key, kBinding, Session::HostNonce(hello), shortNonce))};

  s.Send(s.Password(hello, "not the password"));
  Message f = s.Next();
  EXPECT_EQ(f.Code + "|" + f.Reason, "wrong_password|wrong password, 2 attempt(s) left");
  EXPECT_EQ(f.Left, 2);
  // Unlike the noise above, this has the type "password", so it costs an attempt although its
  // fields cannot be used.
  s.SendRaw(R"({"t":"password","nonce":7,"proof":"%%%"})");
  f = s.Next();
  EXPECT_EQ(f.Code + "|" + f.Reason, "wrong_password|wrong password, 1 attempt(s) left");
  EXPECT_EQ(f.Left, 1);
  // The third counted failure: the reply changes from the number of attempts left to a final
  // refusal, and Run returns.
  s.Send(shortProof);
  EXPECT_EQ(s.NextFail(), "too_many_attempts|too many wrong passwords");
  ExpectDenied(s);
  EXPECT_TRUE(s.Quiet());
}

TEST(Handshake, LockedPasswordAccessDoesNotUseAnAttempt) {
  // Atomic because the host thread reads the time while the test moves it; shared so that the
  // clock function stays valid as long as the verifier holds it.
  auto t = std::make_shared<std::atomic<base::Clock::rep>>(0);
  auto v = NewVerifier("the password",
                       [t] { return base::Clock::time_point(base::Clock::duration(t->load())); });
  Host h = PasswordHost(v);
  // Five wrong proofs from other sessions of the same caller lock it out.
  for (int i = 0; i < 5; ++i) {
    // Uses the host's own PeerID, under which the session's proofs are counted too. With another
    // name the session would not find itself locked.
    EXPECT_EQ(
        v->Attempt(h.PeerID, kBinding, base::RandomBytes(32), base::RandomBytes(32), "bad").Result,
        Verifier::Outcome::Wrong);
  }
  Session s(h);
  Message hello = s.Next();
  s.Send(s.Password(hello, "the password"));
  Message f = s.Next();
  EXPECT_EQ(f.Code + "|" + f.Reason, "locked|too many wrong passwords; password access is locked");
  // The expected values are the whole seconds left plus one: 300 s left gives 301 here, and 0.5 s
  // left gives 1 below. A viewer that waits this long does not come back too early.
  EXPECT_EQ(f.Retry, 301);
  *t += base::Clock::duration(299500ms).count();
  s.Send(s.Password(hello, "the password"));
  EXPECT_EQ(s.Next().Retry, 1);

  *t += base::Clock::duration(500ms).count();
  // Exactly 300 s have now passed, so the lock is over and this is the first proof the run counts:
  // three attempts less one leaves two.
  s.Send(s.Password(hello, "wrong"));
  EXPECT_EQ(s.Next().Left, 2);  // the locked tries did not count
  s.Send(s.Password(hello, "the password"));
  ExpectGranted(s, true);
}

// An attacker runs sessions in parallel, each sending its three guesses at once: its own
// lock stops it after five wrong proofs in all, and the owner still gets in meanwhile.
TEST(Handshake, JunkProofsLockOutOnlyTheirSender) {
  auto v = NewVerifier("the password");
  Host attacker = PasswordHost(v);
  // Failures are counted by PeerID, so the four sessions below add to one count.
  attacker.PeerID = "attacker";
  std::map<std::string, int> replies;
  {
    // Held by pointer because each host thread keeps the address of its Session, which must not
    // move when the vector grows.
    std::vector<std::unique_ptr<Session>> runs;
    std::vector<Message> hellos;
    for (int i = 0; i < 4; ++i) {
      runs.push_back(std::make_unique<Session>(attacker));
      hellos.push_back(runs.back()->Next());
    }
    for (int guess = 0; guess < 3; ++guess) {
      for (size_t i = 0; i < runs.size(); ++i) runs[i]->Send(runs[i]->Password(hellos[i], "guess"));
    }
    for (auto& s : runs) {
      // Each run answers all three guesses: locked replies cost no attempt, so a run can give up
      // on its third guess at the earliest.
      for (int i = 0; i < 3; ++i) replies[s->Next().Code]++;
    }
  }
  // Four runs with three guesses make 12 replies: five counted as wrong and seven refused as
  // locked. How they fall among the runs depends on timing, and a run that gets three of the five
  // ends with "too_many_attempts", so only the sum is fixed.
  EXPECT_EQ(replies["wrong_password"] + replies["too_many_attempts"], 5);
  EXPECT_EQ(replies["locked"], 7);

  Host owner = PasswordHost(v);
  owner.PeerID = "owner";
  Session s(owner);
  Message hello = s.Next();
  s.Send(s.Password(hello, "the password"));
  ExpectGranted(s, true);

  // The right password is refused as well, and the other caller's success in between has not
  // lifted this lock.
  Session again(attacker);
  hello = again.Next();
  again.Send(again.Password(hello, "the password"));
  EXPECT_EQ(again.Next().Code, "locked");
}

TEST(Handshake, RefusalsOfMethodsNotOffered) {
  auto v = NewVerifier("the password");
  auto unusable = NewVerifier();
  // With neither a password nor a one-time code the verifier exists but can accept nothing, which
  // differs from having no verifier.
  ASSERT_FALSE(unusable->SetOneTimeEnabled(false));
  Approver allow = [](const base::Context&, const std::string&) -> base::Result<Decision> {
    return Decision{.Allow = true, .Control = true};
  };
  Grant prior{.Control = true, .Token = base::RandomBytes(32)};

  // Resume is not listed among the methods, so the two rows with only a prior grant expect an
  // empty list and still let the viewer in.
  struct Case {
    const char* name;
    std::shared_ptr<Verifier> verifier;
    bool approver;
    bool prior;
    std::vector<std::string> methods;
  } cases[] = {
      {"approver only", nullptr, true, false, {"approve"}},
      {"password only", v, false, false, {"password"}},
      {"prior only", nullptr, false, true, {}},
      {"prior and unusable verifier", unusable, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h = PasswordHost(c.verifier);
    if (c.approver) h.Approve = allow;
    if (c.prior) h.Prior = prior;
    Session s(h);
    Message hello = s.Next();
    ASSERT_EQ(hello.T, "hello");
    EXPECT_EQ(hello.Methods, c.methods);
    // The salt is sent whenever there is a verifier, even one that is unusable and whose method is
    // not offered.
    EXPECT_EQ(hello.Salt.empty(), c.verifier == nullptr);
    if (std::find(c.methods.begin(), c.methods.end(), "password") == c.methods.end()) {
      // Without a verifier the hello has no salt to derive a key from, so a bare message of that
      // type is sent. The refusal must come before its fields matter.
      Message pw = c.verifier ? s.Password(hello, "the password") : Message{.T = "password"};
      s.Send(pw);
      EXPECT_EQ(s.NextFail(), "unavailable|password access is disabled");
    }
    if (!c.approver) {
      s.Approve();
      EXPECT_EQ(s.NextFail(), "unavailable|access requests are disabled; use a password");
    }
    // The run goes on after each of these: the way that is offered still works.
    if (c.approver) {
      s.Approve();
      EXPECT_EQ(s.Next().T, "waiting");
      ExpectGranted(s, true);
    } else if (c.prior) {
      s.Send(ProofMessage("resume", prior.Token, kBinding, Session::HostNonce(hello)));
      ExpectGranted(s, true);
    } else {
      s.Send(s.Password(hello, "the password"));
      ExpectGranted(s, true);
    }
  }
}

TEST(Handshake, NothingOfferedRefusesAtOnce) {
  auto unusable = NewVerifier();
  ASSERT_FALSE(unusable->SetOneTimeEnabled(false));
  for (auto verifier : {std::shared_ptr<Verifier>(), unusable}) {
    Host h = PasswordHost(verifier);
    Session s(h);
    // The refusal is the first message: no hello goes out when there is no way in.
    EXPECT_EQ(s.NextFail(), "unavailable|this device does not accept connections");
    ExpectDenied(s);
    EXPECT_TRUE(s.Quiet());
  }
}

TEST(Handshake, Resume) {
  Grant prior{.Control = true, .Token = base::RandomBytes(32)};
  struct Case {
    const char* name;
    bool hasPrior, allowControl, priorControl;
  } cases[] = {
      {"control kept", true, true, true},
      {"view only prior", true, true, false},
      {"host cannot give control", true, false, true},
      {"no prior grant", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h = PasswordHost(NewVerifier("the password"), c.allowControl);
    if (c.hasPrior) h.Prior = Grant{.Control = c.priorControl, .Token = prior.Token};
    Session s(h);
    Message hello = s.Next();
    base::Bytes nonce = Session::HostNonce(hello);
    // Proofs keyed with another token, or bound to another session, do not resume.
    s.Send(ProofMessage("resume", base::RandomBytes(32), kBinding, nonce));
    EXPECT_EQ(s.NextFail(), "denied|session expired, authenticate again");
    // The token is right and only the session name differs, so the refusal shows that the binding
    // is part of the resume proof.
    s.Send(
        ProofMessage("resume", prior.Token, {"other", kBinding.ViewerFP, kBinding.HostFP}, nonce));
    EXPECT_EQ(s.NextFail(), "denied|session expired, authenticate again");
    // Sent after two refusals in the same run, which shows that failed resumes do not end it.
    // Without a prior grant the answer is the same as for a bad proof.
    s.Send(ProofMessage("resume", prior.Token, kBinding, nonce));
    if (!c.hasPrior) {
      EXPECT_EQ(s.NextFail(), "denied|session expired, authenticate again");
      // A failed resume is not a wrong password: all three attempts remain.
      s.Send(s.Password(hello, "wrong"));
      EXPECT_EQ(s.Next().Left, 2);
      continue;
    }
    Message ok = s.Next();
    ASSERT_EQ(ok.T, "ok");
    // Control needs both sides: a view-only grant is not raised by resuming, and a host that
    // forbids control now overrides an earlier grant.
    EXPECT_EQ(ok.Control, c.priorControl && c.allowControl);
    auto g = s.Result();
    ASSERT_TRUE(g.ok());
    EXPECT_NE(g->Token, prior.Token);  // every grant carries a fresh token
  }
}

// An approver that waits until the test answers or the run's context ends.
struct FakeApprover {
  // Shared between the test and the approval task. The plain fields are guarded by the events:
  // peer is written before asked is set, and answer before answered is set.
  struct State {
    std::atomic<int> calls{0};
    std::string peer;
    base::Event asked, answered;
    base::Result<Decision> answer = Decision{};
    base::Event returned;  // set when the approval task has let go of the approver
  };
  std::shared_ptr<State> st = std::make_shared<State>();

  // Its destructor is the signal: returned is set when the last holder of the guard is gone, not
  // when the call returns.
  struct Guard {
    std::shared_ptr<State> st;
    ~Guard() { st->returned.Set(); }
  };

  Approver Func() const {
    // Made once here, so all copies of the returned function share one guard. The copy in
    // Host::Approve counts too, so the Host must be destroyed before a test can wait for returned.
    std::shared_ptr<Guard> guard(new Guard{st});
    return [st = st, guard](const base::Context& ctx, const std::string& peer) {
      st->calls++;
      st->peer = peer;
      st->asked.Set();
      // Wakes on whichever comes first. If the context ends before an answer, the default Decision
      // is returned.
      base::WaitAny({&st->answered, &ctx.Done()});
      return st->answer;
    };
  }
  void Answer(base::Result<Decision> r) {
    // Store first, then signal; in the other order the approver could wake and read the old
    // answer.
    st->answer = std::move(r);
    st->answered.Set();
  }
};

TEST(Handshake, Approval) {
  struct Case {
    const char* name;
    base::Result<Decision> answer;
    bool allowControl, granted, control;
  } cases[] = {
      {"allow with control", Decision{.Allow = true, .Control = true}, true, true, true},
      {"allow view only", Decision{.Allow = true, .Control = false}, true, true, false},
      {"host cannot give control", Decision{.Allow = true, .Control = true}, false, true, false},
      {"declined", Decision{.Allow = false, .Control = true}, true, false, false},
      {"approval failed", base::Error::New("service: closed"), true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApprover approver;
    {
      Host h = PasswordHost(nullptr, c.allowControl);
      h.Approve = approver.Func();
      Session s(h);
      EXPECT_EQ(s.Next().Methods, std::vector<std::string>{"approve"});
      // A second request while the user is being asked changes nothing.
      s.Approve();
      s.Approve();
      s.Send(Message{.T = "resume"});
      EXPECT_EQ(s.Next().T, "waiting");
      // This reply directly after a single "waiting" shows that the second "approve" was read and
      // sent nothing, and that the run keeps reading while the user is asked.
      EXPECT_EQ(s.NextFail(), "denied|session expired, authenticate again");
      ASSERT_TRUE(approver.st->asked.Wait(base::After(10s)));
      approver.Answer(c.answer);
      if (c.granted) {
        ExpectGranted(s, c.control);
      } else {
        // A failed approval looks to the viewer just like a declined one; the service error is not
        // passed on.
        EXPECT_EQ(s.NextFail(), "denied|the remote user declined");
        ExpectDenied(s);
      }
      EXPECT_TRUE(s.Quiet());
    }
    EXPECT_EQ(approver.st->calls.load(), 1);
    EXPECT_EQ(approver.st->peer, "123456789");
  }
}

TEST(Handshake, EndsWhenTheContextEndsEvenWhileTheUserIsAsked) {
  FakeApprover approver;
  {
    Host h = PasswordHost(nullptr);
    h.Approve = approver.Func();
    // Short enough to expire while the approver still waits, since this test never answers.
    auto c = base::WithTimeout(base::Context::Background(), 300ms);
    Session s(h, c.first);
    EXPECT_EQ(s.Next().T, "hello");
    s.Approve();
    EXPECT_EQ(s.Next().T, "waiting");
    EXPECT_EQ(s.NextFail(), "denied|timed out");
    ExpectDenied(s);
  }
  // The approver saw the run's end; the approval task finished and let go of it.
  EXPECT_TRUE(approver.st->returned.Wait(base::After(10s)));
}

TEST(Handshake, ApprovalAnsweredAfterTheRunEndedDoesNotBlock) {
  FakeApprover approver;
  {
    // Offers both ways in, so the password can win while the approval is still pending.
    Host h = PasswordHost(NewVerifier("the password"));
    // This approver ignores the context and answers only when the test says so.
    h.Approve = [st = approver.st, keep = approver.Func()](const base::Context&,
                                                           const std::string&) {
      st->asked.Set();
      // Waits without watching the context, so the task stays blocked after the run has ended,
      // until Answer is called below.
      st->answered.Wait();
      return st->answer;
    };
    Session s(h);
    Message hello = s.Next();
    s.Approve();
    EXPECT_EQ(s.Next().T, "waiting");
    ASSERT_TRUE(approver.st->asked.Wait(base::After(10s)));
    s.Send(s.Password(hello, "the password"));
    ExpectGranted(s, true);
  }
  // By now the Session is gone, so its run ended with the approver still blocked. This late
  // refusal cannot change the grant; it only frees the task so that the guard is released.
  approver.Answer(Decision{.Allow = false});
  EXPECT_TRUE(approver.st->returned.Wait(base::After(10s)));
}

TEST(Handshake, ChannelFailures) {
  // The inbound queue closed by its owner ends the run quietly.
  {
    Host h = PasswordHost(NewVerifier("the password"));
    Session s(h);
    EXPECT_EQ(s.Next().T, "hello");
    // Unlike a timeout, this sends the viewer no "fail" message; only the host's caller learns of
    // the denial.
    s.link.toHost.Close();
    ExpectDenied(s);
    EXPECT_TRUE(s.Quiet());
  }
  // A failed send is returned as it is.
  Host h = PasswordHost(NewVerifier("the password"));
  base::Queue<std::string> inbound(16);
  base::Error broken = base::Error::New("rtc: data channel closed");
  // Nothing is ever put into inbound, so the error can only come from the first send. Run must
  // stop there and not wait for a reply.
  auto r = h.Run(base::Context::Background(), inbound, [&](const Message&) { return broken; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), broken);
}

TEST(Handshake, MessageEncoding) {
  struct Case {
    // Compared as exact text, so key order counts. Empty, zero and false fields are left out: the
    // "ok" row with Control false has no "control" key.
    Message m;
    std::string json;
  } cases[] = {
      {{.T = "waiting"}, R"({"t":"waiting"})"},
      {{.T = "hello",
        .Salt = "c2FsdA==",
        .Iter = 600000,
        .Nonce = "bm9uY2U=",
        .Methods = {"password", "approve"}},
       R"({"t":"hello","salt":"c2FsdA==","iter":600000,"nonce":"bm9uY2U=","methods":["password","approve"]})"},
      {{.T = "ok", .Control = false, .Token = "dG9r"}, R"({"t":"ok","token":"dG9r"})"},
      {{.T = "fail",
        .Code = "wrong_password",
        .Reason = "wrong password, 2 attempt(s) left",
        .Left = 2},
       R"({"t":"fail","code":"wrong_password","reason":"wrong password, 2 attempt(s) left","left":2})"},
      {{.T = "fail", .Code = "locked", .Reason = "r", .Retry = 301},
       R"({"t":"fail","code":"locked","reason":"r","retry":301})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeMessage(c.m), c.json);
    auto back = ParseMessage(c.json);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(EncodeMessage(*back), c.json);
  }
  // A message needs to be an object with a string "t"; a null or missing one is an error.
  for (std::string bad : {"", "nul", "[1]", "\"t\"", R"({"t":null})", R"({"type":"hello"})"}) {
    EXPECT_FALSE(ParseMessage(bad).ok()) << bad;
  }
  // Only "t" is strict. Other fields of the wrong type fall back to their defaults, and a list
  // keeps its strings and drops the rest, here the 3.
  auto odd = ParseMessage(R"({"t":"hello","iter":"9","methods":["password",3],"control":"yes"})");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->Iter, 0);
  EXPECT_EQ(odd->Methods, std::vector<std::string>{"password"});
  EXPECT_FALSE(odd->Control);
}

TEST(Handshake, FingerprintFromSDP) {
  const std::string hex = "AB:cd:01:EF";
  // An accepted line starts with "a=", has the algorithm, exactly one space and one word; only
  // blanks may follow. The algorithm comes out in lower case and the digest in upper case, and
  // lines for other hashes are skipped. An empty want means an error is expected.
  struct Case {
    std::string sdp, want;
  } cases[] = {
      {"v=0\r\na=fingerprint:SHA-256 " + hex + "\r\na=setup:actpass\r\n", "sha-256 AB:CD:01:EF"},
      {"v=0\na=fingerprint:sha-256 " + hex + "  \t", "sha-256 AB:CD:01:EF"},
      {"a=fingerprint:sha-1 zz:yy\na=fingerprint:sha-256 01:02\na=fingerprint:sha-512 03",
       "sha-256 01:02"},
      {"m=audio\r\n a=fingerprint:sha-256 AB\r\n", ""},
      {"a=fingerprint:sha-256  AB\r\n", ""},
      {"a=fingerprint:sha-256\tAB\r\n", ""},
      {"a=fingerprint:sha-256 \r\n", ""},
      {"a=fingerprint: AB\r\n", ""},
      {"a=fingerprint:sha-256 AB x\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto fp = FingerprintFromSDP(c.sdp);
    if (c.want.empty()) {
      ASSERT_FALSE(fp.ok()) << c.sdp;
      EXPECT_EQ(fp.error().Message(), "auth: no DTLS fingerprint in SDP");
    } else {
      ASSERT_TRUE(fp.ok()) << c.sdp;
      EXPECT_EQ(*fp, c.want);
    }
  }
}

// The host's "hello" signature against a vector computed by an independent Ed25519
// implementation (the viewer page checks the same vector), and every way a signature from
// somewhere else must fail: another key, a changed byte, another session's values.
TEST(Handshake, HostSignature) {
  auto text = base::ReadFile(CORVANE_AUTH_TESTDATA "/host_signature_vector.json");
  ASSERT_TRUE(text.ok());
  base::Json v = base::ParseJson(*text).value();
  auto str = [&](const char* k) { return v.at(k).get<std::string>(); };
  auto key = base::Ed25519FromSeed(base::Base64Decode(str("seed")).value());
  ASSERT_TRUE(key.ok());
  const base::Bytes pub = base::Base64Decode(str("public_key")).value();
  // Proves that the seed and the public key in the vector belong together before the signature
  // checks rely on them.
  ASSERT_EQ(key->Public(), pub);
  const Binding b{str("session"), str("viewer_fp"), str("host_fp")};
  const base::Bytes nonce = base::Base64Decode(str("host_nonce")).value();
  EXPECT_EQ(HostTranscript(b, nonce), str("transcript"));
  // Ed25519 signatures are deterministic, so the result can be compared byte for byte with the
  // stored one.
  EXPECT_EQ(base::Base64Encode(base::Ed25519Sign(key->priv, str("transcript"))), str("sig"));

  const Message hello{.T = "hello", .Nonce = str("host_nonce"), .Sig = str("sig")};
  // The accepted call that the cases below vary. Without it they could all fail for some shared
  // reason and prove nothing.
  EXPECT_TRUE(CheckHostSignature(pub, b, hello));

  base::Bytes flipped = base::Base64Decode(str("sig")).value();
  // Flips a single bit and keeps the length at 64 bytes, so it is the signature check that must
  // refuse it, not a length check.
  flipped[10] ^= 0x01;
  const base::Bytes otherNonce(32, '\x42');
  struct Case {
    const char* name;
    base::Bytes pub;
    Binding b;
    Message hello;
  } cases[] = {
      {"another key", base::Base64Decode(str("other_public_key")).value(), b, hello},
      {"tampered signature", pub, b,
       Message{.T = "hello", .Nonce = hello.Nonce, .Sig = base::Base64Encode(flipped)}},
      {"no signature", pub, b, Message{.T = "hello", .Nonce = hello.Nonce}},
      {"signature not Base64", pub, b, Message{.T = "hello", .Nonce = hello.Nonce, .Sig = "!!"}},
      {"another session", pub, Binding{"ffffffffffffffff", b.ViewerFP, b.HostFP}, hello},
      {"another viewer fingerprint", pub, Binding{b.Session, "sha-256 AA:BB", b.HostFP}, hello},
      {"another host fingerprint", pub, Binding{b.Session, b.ViewerFP, "sha-256 CC:DD"}, hello},
      {"fingerprints swapped", pub, Binding{b.Session, b.HostFP, b.ViewerFP}, hello},
      {"another nonce", pub, b,
       Message{.T = "hello", .Nonce = base::Base64Encode(otherNonce), .Sig = hello.Sig}},
      {"short key", pub.substr(0, 31), b, hello},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(CheckHostSignature(c.pub, c.b, c.hello)) << c.name;
  }
}

// A host with a device key signs the hello of this very run; one without sends no "sig".
TEST(Handshake, HelloIsSignedWithTheDeviceKey) {
  const base::Ed25519Key key = base::Ed25519Generate();
  for (bool withKey : {true, false}) {
    Host h = PasswordHost(NewVerifier("correct horse"));
    // Captures the key by reference, which is sound because key is declared outside the loop and
    // outlives each Session.
    if (withKey) h.Sign = [&key](std::string_view msg) { return base::Ed25519Sign(key.priv, msg); };
    Session s(h);
    Message hello = s.Next();
    ASSERT_EQ(hello.T, "hello");
    // The check uses this run's nonce from the hello and kBinding, so a signature over other
    // values would fail. Without a key the empty "sig" must fail too.
    EXPECT_EQ(CheckHostSignature(key.Public(), kBinding, hello), withKey);
    EXPECT_EQ(hello.Sig.empty(), !withKey);
    // The login works in both rounds: signing the hello does not change how the viewer proves the
    // password.
    s.Send(s.Password(hello, "correct horse"));
    ExpectGranted(s, true);
  }
}

}  // namespace
}  // namespace auth

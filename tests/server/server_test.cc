// corvane-signal's own behaviour: HTTP routes, sign-in refusals, request expiry, TURN
// credentials, connection limits and its flags.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "../signal/testutil.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "rawws.h"
#include "server/registry.h"

// Checks the signalling server mostly from the outside: a test starts its own instance inside the
// test process, reads back the port or URL, talks to it by plain HTTP, a hand-driven websocket or
// the client behind Dial, and compares the answers. The registry and flag tests call their code
// directly, without a server. State carried between runs lives in a data directory with the
// process ID in its name, and two tests start a server on the same directory twice to see what
// survives. The environment declared here is handed to the helper program that the restart test
// spawns.
extern char** environ;

namespace {

using namespace testutil;

// Gives back the raw response, status line and headers included, so callers cut out the part they
// need.
std::string HttpGet(int port, const std::string& target, const std::string& method = "GET") {
  return rawws::HttpExchange(port, target, method);
}

TEST(Server, HttpRoutes) {
  auto dir = ::testing::TempDir() + "/updates" + std::to_string(::getpid());
  ASSERT_FALSE(base::MkdirAll(dir));
  ASSERT_FALSE(base::WriteFileAtomic(dir + "/pkg-1.0.tar.gz", "PACKAGE"));
  // This file lies one level above the updates directory, so the ../ targets below name something
  // that exists: their 404 cannot come from a missing file.
  ASSERT_FALSE(base::WriteFileAtomic(::testing::TempDir() + "/secret.txt", "SECRET"));
  server::Config cfg;
  cfg.updatesDir = dir;
  auto srv = StartServer(cfg);
  int port = srv.srv->Port();
  struct Case {
    std::string method, target, status, body;
  };
  // An empty body means that the body is not compared, so those rows check the status alone.
  std::vector<Case> cases = {
      {"GET", "/healthz", "200", "ok\n"},
      {"GET", "/updates/pkg-1.0.tar.gz", "200", "PACKAGE"},
      {"GET", "/download/pkg-1.0.tar.gz", "200", "PACKAGE"},
      {"HEAD", "/updates/pkg-1.0.tar.gz", "200", ""},
      {"GET", "/updates/missing", "404", ""},
      {"GET", "/updates/../secret.txt", "404", ""},
      {"GET", "/updates/..%2fsecret.txt", "404", ""},
      {"POST", "/updates/pkg-1.0.tar.gz", "405", ""},
      {"GET", "/elsewhere", "404", ""},
      {"GET", "/ws", "400", ""},
  };
  for (auto& tc : cases) {
    auto res = HttpGet(port, tc.target, tc.method);
    // "HTTP/1.1 " takes nine characters, so the three from offset 9 are the status code.
    EXPECT_EQ(res.substr(9, 3), tc.status) << tc.method << " " << tc.target << "\n" << res;
    if (!tc.body.empty()) {
      EXPECT_EQ(res.substr(res.find("\r\n\r\n") + 4), tc.body) << tc.target;
    }
  }
  // HEAD has to announce the size that GET would send: "PACKAGE" is 7 bytes.
  EXPECT_NE(HttpGet(port, "/updates/pkg-1.0.tar.gz", "HEAD").find("Content-Length: 7"),
            std::string::npos);
}

TEST(Server, SignInRefusals) {
  auto srv = StartServer();
  auto id = identity::Identity::Ephemeral();
  struct Case {
    const char* name;
    int version;
    bool goodSignature;
    std::string code;
  };
  // Each case breaks one thing only: the wrong version comes with a good signature, the bad
  // signature with version 1, so the code in the reply points at a single cause.
  for (auto tc :
       {Case{"version", 2, true, "version_mismatch"}, Case{"signature", 1, false, "auth_failed"}}) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto ws = sig::DialWebSocket(ctx, srv.url);
    ASSERT_TRUE(ws.ok());
    auto hello = Msg("hello");
    hello.PubKey = id->PublicKey();
    hello.Version = tc.version;
    Send(**ws, hello);
    auto reply = ReadMsg(**ws);
    // A refusal may come straight after hello, in place of the challenge; then this step is
    // skipped and that first reply is the one checked.
    if (reply.Type == "challenge") {
      auto auth = Msg("auth");
      // The bad case signs another text with the right key, so the signature is well formed and
      // fails only against the nonce that was issued.
      auth.Signature = base::Base64Encode(
          id->Sign(proto::AuthMessage(tc.goodSignature ? reply.Nonce : "other")));
      Send(**ws, auth);
      reply = ReadMsg(**ws);
    }
    EXPECT_EQ(reply.Type, "error");
    EXPECT_EQ(reply.Code, tc.code);
    EXPECT_FALSE((*ws)->Read().ok());  // and the server hangs up
    cancel();
  }
}

TEST(Server, UnansweredRequestExpiresAndTurnCredentials) {
  server::Config cfg;
  // Nobody answers for b, and the caller's context has no deadline, so it is this limit that has
  // to end Connect.
  cfg.requestTimeout = 300ms;
  cfg.turnURLs = {"turn:turn.example.org:3478"};
  cfg.turnSecret = "s3cret";
  auto srv = StartServer(cfg);
  auto a = Dial(srv.url, *identity::Identity::Ephemeral());
  auto b = Dial(srv.url, *identity::Identity::Ephemeral());
  ASSERT_TRUE(a.ok() && b.ok());
  auto r = (*a)->Connect(base::Context::Background(), (*b)->ID());
  EXPECT_EQ(sig::CodeOf(r.error()), "timeout");

  // The request did reach b before it expired, and it carries the TURN credentials made for b.
  auto req = Pop((*b)->Incoming());
  ASSERT_EQ(req.ICEServers.size(), 1u);
  auto& ice = req.ICEServers[0];
  EXPECT_EQ(ice.URLs, cfg.turnURLs);
  // The device ID follows the first colon: "77:123456789" would give "123456789". What stands
  // before it is not checked here.
  EXPECT_EQ(ice.Username.substr(ice.Username.find(':') + 1), (*b)->ID());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // The credential is the Base64 of an HMAC-SHA1 over the whole username, keyed with the shared
  // secret (6 is its length). A TURN server holding the same secret can recompute it without
  // asking the signalling server.
  HMAC(EVP_sha1(), "s3cret", 6, reinterpret_cast<const unsigned char*>(ice.Username.data()),
       ice.Username.size(), mac, &len);
  EXPECT_EQ(ice.Credential, base::Base64Encode(std::string(reinterpret_cast<char*>(mac), len)));
}

TEST(Server, ConnectionsPerAddressAreLimited) {
  server::Config cfg;
  // The test's dials all come from one address, so two fill the limit and the third must fail.
  cfg.maxConnsPerIP = 2;
  auto srv = StartServer(cfg);
  auto a = Dial(srv.url, *identity::Identity::Ephemeral());
  auto b = Dial(srv.url, *identity::Identity::Ephemeral());
  ASSERT_TRUE(a.ok() && b.ok());
  auto c = Dial(srv.url, *identity::Identity::Ephemeral());
  EXPECT_FALSE(c.ok());
  (*a)->Close();
  // Overwriting the result also drops the test's hold on the closed client.
  a = base::Error::New("closed");
  // The slot comes back once the server has noticed the first connection is gone.
  for (int i = 0; i < 200; ++i) {
    // Up to 200 tries with 20 ms between them allow about 4 s; a single try could run before the
    // server has freed the slot.
    c = Dial(srv.url, *identity::Identity::Ephemeral());
    if (c.ok()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(c.ok());
}

TEST(Server, DeviceIDsFromAnOldDevicesJsonAreKept) {
  auto dir = ::testing::TempDir() + "/sigmigrate" + std::to_string(::getpid());
  ASSERT_FALSE(base::MkdirAll(dir));
  auto known = identity::Identity::Ephemeral();
  ASSERT_FALSE(base::WriteFileAtomic(
      dir + "/devices.json", R"({"devices": {")" + known->PublicKey() + R"(": "123456789"}})"));
  for (int run = 0; run < 2; ++run) {  // moved in on the first start, then from the database
    SCOPED_TRACE(run);
    // The server lives inside the loop body, so the first has been destroyed before the second
    // opens the same directory.
    server::Config cfg;
    cfg.dataDir = dir;
    auto srv = StartServer(cfg);
    auto a = Dial(srv.url, *known);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ((*a)->ID(), "123456789");
    auto b = Dial(srv.url, *identity::Identity::Ephemeral());
    ASSERT_TRUE(b.ok());
    // An ID taken over from the file counts as used: a new key must not be given it.
    EXPECT_NE((*b)->ID(), "123456789");
    // With the file gone after the first start, the second run can only find the ID in the
    // database.
    EXPECT_FALSE(base::ReadFile(dir + "/devices.json").ok());
  }
}

// Dropping the registry's page cache (done when a crowd has left) keeps every ID, in memory
// and on disk.
TEST(Server, RegistryKeepsIDsAcrossReleasingMemory) {
  auto dir = ::testing::TempDir() + "/sigregistry" + std::to_string(::getpid());
  for (std::string d : {std::string(), dir}) {
    SCOPED_TRACE(d.empty() ? "in memory" : "on disk");
    auto reg = server::Registry::Open(d, Quiet());
    ASSERT_TRUE(reg.ok()) << reg.error().Message();
    std::vector<std::string> keys, ids;
    for (int i = 0; i < 500; ++i) keys.push_back(identity::Identity::Ephemeral()->PublicKey());
    // Keys that are not the Base64 of 32 bytes are kept apart from those that are (the
    // in-memory store keeps public keys as their bytes): the text of one 32-byte key, texts
    // of 31, 32 and 44 characters, one that differs from a real key in its last bit only.
    std::string last = keys[0];
    // The swap changes the last character whatever it was: 'A' becomes 'B', anything else 'A'.
    last.back() = last.back() == 'A' ? 'B' : 'A';
    auto raw = base::Base64Decode(keys[1]);
    ASSERT_TRUE(raw && raw->size() == 32);
    // The first entry is the decoded form of keys[1] used as a key in its own right. A store that
    // confused the two forms would give both the same ID.
    for (std::string odd : {*raw, "~" + *raw, std::string(31, 'k'), std::string(32, 'k'),
                            std::string(33, '~'), std::string(44, 'k'), last, std::string("x")})
      keys.push_back(odd);
    for (auto& k : keys) {
      auto id = (*reg)->IDFor(k);
      ASSERT_TRUE(id.ok());
      ASSERT_EQ(id->size(), 9u) << *id;
      EXPECT_EQ(std::count(ids.begin(), ids.end(), *id), 0) << "shared ID " << *id;
      // ids grows in step with keys, so ids[i] belongs to keys[i] in the second pass.
      ids.push_back(*id);
    }
    (*reg)->ReleaseMemory();
    for (size_t i = 0; i < keys.size(); ++i) {
      auto id = (*reg)->IDFor(keys[i]);
      ASSERT_TRUE(id.ok());
      EXPECT_EQ(*id, ids[i]);
    }
    // Asking again must find, not add: 500 real keys and 8 odd ones leave 508 entries.
    EXPECT_EQ((*reg)->Size(), keys.size());
  }
}

TEST(Server, Flags) {
  auto file = ::testing::TempDir() + "/signal" + std::to_string(::getpid()) + ".json";
  ASSERT_FALSE(base::WriteFileAtomic(
      file,
      R"({"stun": ["stun:a:3478", "stun:b:3478"], "turn": "turn:t:3478", "turn-user": "u", "turn-pass": "p", "max-sessions": 3})"));
  // Both spellings are covered, "--listen value" and "--data=value", along with settings that come
  // only from the file.
  std::vector<std::string> args = {"corvane-signal", "--listen", "127.0.0.1:9",
                                   "--config",       file,       "--data=/tmp/d"};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay alive and unchanged until parsing is
  // done.
  for (auto& a : args) argv.push_back(a.data());
  server::Config cfg;
  ASSERT_FALSE(server::ParseArgs(static_cast<int>(argv.size()), argv.data(), cfg));
  EXPECT_EQ(cfg.listen, "127.0.0.1:9");
  EXPECT_EQ(cfg.dataDir, "/tmp/d");
  EXPECT_EQ(cfg.maxSessions, 3u);
  // Each STUN address becomes an entry of its own and the TURN server follows with its user and
  // password: 2 + 1 = 3, so it has index 2.
  ASSERT_EQ(cfg.iceServers.size(), 3u);
  EXPECT_EQ(cfg.iceServers[2], (proto::ICEServer{{"turn:t:3478"}, "u", "p"}));

  std::vector<std::string> bad = {"corvane-signal", "--bogus", "1"};
  std::vector<char*> bargv;
  for (auto& a : bad) bargv.push_back(a.data());
  server::Config cfg2;
  EXPECT_EQ(server::ParseArgs(3, bargv.data(), cfg2).Message(), "unknown option --bogus");
}

}  // namespace

namespace {

// An operator restarts the server: the new one listens on the same address at once, even with
// devices connected to the old one when it stopped (their connections close on its side) and
// with a program the process started still running (it must not have inherited the
// listening socket), and the devices sign in again with the IDs they had.
TEST(Server, RestartsOnTheSameAddressWithDevicesConnected) {
  auto dir = ::testing::TempDir() + "/restart" + std::to_string(::getpid());
  server::Config cfg;
  cfg.dataDir = dir;
  auto srv = StartServer(cfg);
  // Read now, because the server object is gone by the time the address is needed again.
  const int port = srv.srv->Port();
  auto id = identity::Identity::Ephemeral();
  auto c = Dial(srv.url, *id);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const std::string firstID = (*c)->ID();
  pid_t child = 0;
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  // Without file actions the child keeps each descriptor not marked close-on-exec, and its 30 s
  // sleep outlasts the restart.
  ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // The client c is still open here, so the server closes first and TCP may keep the old
  // connection in TIME_WAIT on this port; the new bind has to succeed regardless. The reset then
  // destroys the old server before another uses its data directory.
  srv.srv->Close();
  srv.srv.reset();
  cfg.listen = "127.0.0.1:" + std::to_string(port);
  cfg.logger = Quiet();
  auto again = server::Server::Start(cfg);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // srv.url still holds, since the new server took over the port.
  auto c2 = Dial(srv.url, *id);
  ASSERT_TRUE(c2.ok()) << c2.error().Message();
  EXPECT_EQ((*c2)->ID(), firstID);
  (*c)->Close();
  (*c2)->Close();
  // Killed and then reaped, so that neither the sleep nor a zombie outlives the test.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace

#include "auth/verifier.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace auth {
namespace {

// Derivations at a handful of iterations keep the tests fast (and fast under ASan); the
// full counts are exercised only where the count itself is the point.
constexpr int kFastIter = 1000;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-auth-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

unsigned Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

base::Json ReadJson(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text.ok()) << path;
  return text.ok() ? base::ParseJson(*text).value() : base::Json();
}

struct FakeClock {
  std::shared_ptr<base::Clock::time_point> t =
      std::make_shared<base::Clock::time_point>(base::Clock::now());
  std::function<base::Clock::time_point()> Func() const {
    return [t = t] { return *t; };
  }
  void Advance(base::Clock::duration d) { *t += d; }
};

std::shared_ptr<Verifier> Open(const std::string& path = "", VerifierOptions opts = {}) {
  if (opts.Iterations == 0) opts.Iterations = kFastIter;
  auto v = OpenVerifier(path, std::move(opts));
  EXPECT_TRUE(v.ok()) << v.error().Message();
  return v.ok() ? *v : nullptr;
}

const Binding kBinding{"0123456789abcdef", "sha-256 AA:BB", "sha-256 CC:DD"};

// A viewer's proof for key over the binding with fresh nonces.
struct Proof {
  base::Bytes hostNonce = base::RandomBytes(32);
  base::Bytes viewerNonce = base::RandomBytes(32);
  base::Bytes mac;
  Binding b = kBinding;
  Proof(std::string_view key, Binding bind = kBinding) : b(std::move(bind)) {
    mac = Mac(key, b, hostNonce, viewerNonce);
  }
};

bool InAlphabet(const std::string& code) {
  if (code.size() != 8) return false;
  for (char c : code) {
    if (OneTimeAlphabet.find(c) == std::string_view::npos) return false;
  }
  return code.find_first_of("ilo01") == std::string::npos;
}

TEST(Verifier, InMemoryDefaults) {
  auto v = OpenVerifier("");
  ASSERT_TRUE(v.ok());
  auto p = (*v)->Params();
  EXPECT_EQ(p.Salt.size(), 32u);
  EXPECT_EQ(p.Iter, DefaultIterations);
  EXPECT_TRUE(InAlphabet((*v)->OneTime())) << (*v)->OneTime();
  EXPECT_FALSE((*v)->HasPassword());
  EXPECT_TRUE((*v)->Usable());
  EXPECT_EQ((*v)->LockedFor(), base::Clock::duration::zero());
}

TEST(Verifier, FileKeepsSaltCountAndPasswordKeyOnly) {
  TempDir dir;
  std::string path = dir / "conf/sub/host.json";
  auto v = Open(path);
  ASSERT_TRUE(v);
  EXPECT_EQ(Mode(dir / "conf"), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  base::Json j = ReadJson(path);
  EXPECT_EQ(j["salt"], base::Base64Encode(v->Params().Salt));
  EXPECT_EQ(j["iter"], kFastIter);
  EXPECT_FALSE(j.contains("password_key"));

  ASSERT_FALSE(v->SetPassword("correct horse"));
  j = ReadJson(path);
  ASSERT_TRUE(j.contains("password_key"));
  EXPECT_EQ(j["password_key"],
            base::Base64Encode(DeriveKey("correct horse", v->Params().Salt, kFastIter)));
  // Neither secret is ever written in the clear.
  std::string text = base::ReadFile(path).value();
  EXPECT_EQ(text.find("correct horse"), std::string::npos);
  EXPECT_EQ(text.find(v->OneTime()), std::string::npos);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // A reopened verifier takes salt and key over and draws a new one-time code.
  std::string code = v->OneTime();
  auto again = Open(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->HasPassword());
  EXPECT_EQ(again->Params().Salt, v->Params().Salt);
  EXPECT_NE(again->OneTime(), code);
  Proof pw(DeriveKey("correct horse", again->Params().Salt, kFastIter));
  EXPECT_TRUE(again->Verify(pw.b, pw.hostNonce, pw.viewerNonce, pw.mac));

  ASSERT_FALSE(again->ClearPassword());
  EXPECT_FALSE(again->HasPassword());
  EXPECT_FALSE(ReadJson(path).contains("password_key"));
}

TEST(Verifier, OpenDamagedOrOddFiles) {
  TempDir dir;
  std::string salt16 = base::Base64Encode(std::string(16, 's'));
  struct Case {
    std::string name, content, error;
  } cases[] = {
      {"short-salt",
       R"({"salt":")" + base::Base64Encode(std::string(12, 's')) + R"(","iter":100000})",
       "auth: corrupt salt in "},
      {"bad-salt", R"({"salt":"not base64!","iter":100000})", "auth: corrupt salt in "},
      {"no-salt", R"({"iter":100000})", "auth: corrupt salt in "},
      {"bad-key", R"({"salt":")" + salt16 + R"(","iter":100000,"password_key":"%%"})",
       "auth: corrupt password in "},
      {"not-json", "{salt", "auth: decode "},
      {"wrong-type", R"({"salt":")" + salt16 + R"(","iter":"many"})", "auth: decode "},
      {"array", "[]", "auth: decode "},
  };
  for (const auto& c : cases) {
    std::string path = dir / c.name;
    ASSERT_FALSE(base::WriteFileAtomic(path, c.content));
    auto v = OpenVerifier(path, {.Iterations = kFastIter, .Now = {}});
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error().Message().rfind(c.error, 0), 0u) << c.name << ": " << v.error().Message();
    if (c.error.starts_with("auth: corrupt")) {
      EXPECT_EQ(v.error().Message(), c.error + path);
    }
  }
  // A read error other than a missing file is returned.
  fs::create_directory(dir / "a-directory");
  EXPECT_FALSE(OpenVerifier(dir / "a-directory", {.Iterations = kFastIter, .Now = {}}).ok());
}

TEST(Verifier, StoredCountBelowMinimumFallsBackToDefault) {
  TempDir dir;
  std::string salt = std::string(16, 'x');
  base::Bytes oldKey = DeriveKey("long enough", salt, 50000);
  struct Case {
    int stored, want;
  } cases[] = {{50000, DefaultIterations}, {MinIterations, MinIterations}};
  for (const auto& c : cases) {
    std::string path = dir / ("host" + std::to_string(c.stored) + ".json");
    base::Json j = {{"salt", base::Base64Encode(salt)},
                    {"iter", c.stored},
                    {"password_key", base::Base64Encode(oldKey)}};
    ASSERT_FALSE(base::WriteFileAtomic(path, base::DumpJsonIndented(j)));
    auto v = OpenVerifier(path);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ((*v)->Params().Iter, c.want);
    // The key stays, but viewers now derive with the announced count: it no longer matches.
    EXPECT_TRUE((*v)->HasPassword());
  }
}

TEST(Verifier, PasswordLengthCountsCharacters) {
  auto v = Open();
  ASSERT_TRUE(v);
  for (std::string bad : {"", "1234567", "p\xc3\xa4sswr\xc3\xb6"}) {  // 7 characters
    base::Error err = v->SetPassword(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), "auth: password must be at least 8 characters");
    EXPECT_FALSE(v->HasPassword());
  }
  EXPECT_FALSE(v->SetPassword("p\xc3\xa4sswr\xc3\xb6t"));  // 8 characters, 10 bytes
  EXPECT_TRUE(v->HasPassword());
}

TEST(Verifier, FailedSaveKeepsThePreviousPassword) {
  TempDir dir;
  std::string path = dir / "host.json";
  auto v = Open(path);
  ASSERT_TRUE(v);
  ASSERT_FALSE(v->SetPassword("first password"));
  fs::create_directory(path + ".tmp");  // the temporary file cannot be written
  EXPECT_TRUE(v->SetPassword("second password"));
  Proof first(DeriveKey("first password", v->Params().Salt, kFastIter));
  Proof second(DeriveKey("second password", v->Params().Salt, kFastIter));
  EXPECT_TRUE(v->Verify(first.b, first.hostNonce, first.viewerNonce, first.mac));
  EXPECT_FALSE(v->Verify(second.b, second.hostNonce, second.viewerNonce, second.mac));
  // Clearing fails to save too, but the password is gone from memory.
  EXPECT_TRUE(v->ClearPassword());
  EXPECT_FALSE(v->HasPassword());
}

TEST(Verifier, OneTimeCodes) {
  auto v = Open();
  ASSERT_TRUE(v);
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(v->RotateOneTime());
    ASSERT_TRUE(InAlphabet(v->OneTime())) << v->OneTime();
  }
  ASSERT_FALSE(v->SetOneTimeEnabled(false));
  EXPECT_EQ(v->OneTime(), "");
  EXPECT_FALSE(v->Usable());
  ASSERT_FALSE(v->RotateOneTime());
  EXPECT_EQ(v->OneTime(), "");
  ASSERT_FALSE(v->SetPassword("a password"));
  EXPECT_TRUE(v->Usable());
  ASSERT_FALSE(v->ClearPassword());
  ASSERT_FALSE(v->SetOneTimeEnabled(true));
  std::string code = v->OneTime();
  EXPECT_TRUE(InAlphabet(code));
  ASSERT_FALSE(v->SetOneTimeEnabled(true));  // every switch-on draws a new code
  EXPECT_NE(v->OneTime(), code);
}

TEST(Verifier, Proofs) {
  auto v = Open();
  ASSERT_TRUE(v);
  ASSERT_FALSE(v->SetPassword("the password"));
  auto salt = v->Params().Salt;
  base::Bytes pwKey = DeriveKey("the password", salt, kFastIter);

  // The password works any number of times and leaves the one-time code alone.
  std::string code = v->OneTime();
  for (int i = 0; i < 2; ++i) {
    Proof p(pwKey);
    EXPECT_TRUE(v->Verify(p.b, p.hostNonce, p.viewerNonce, p.mac));
  }
  EXPECT_EQ(v->OneTime(), code);

  // The one-time code works once and is then replaced.
  base::Bytes codeKey = DeriveKey(code, salt, kFastIter);
  Proof once(codeKey);
  EXPECT_TRUE(v->Verify(once.b, once.hostNonce, once.viewerNonce, once.mac));
  EXPECT_NE(v->OneTime(), code);
  Proof reuse(codeKey);
  EXPECT_FALSE(v->Verify(reuse.b, reuse.hostNonce, reuse.viewerNonce, reuse.mac));

  // A proof checks only against the binding and nonces it was made for.
  Proof p(pwKey);
  struct Case {
    const char* name;
    Binding b;
    base::Bytes hostNonce, viewerNonce, mac;
    bool want;
  } cases[] = {
      {"right", p.b, p.hostNonce, p.viewerNonce, p.mac, true},
      {"other session",
       {"other", p.b.ViewerFP, p.b.HostFP},
       p.hostNonce,
       p.viewerNonce,
       p.mac,
       false},
      {"other viewer fp",
       {p.b.Session, "sha-256 AA:BC", p.b.HostFP},
       p.hostNonce,
       p.viewerNonce,
       p.mac,
       false},
      {"other host fp",
       {p.b.Session, p.b.ViewerFP, "sha-256 CC:DE"},
       p.hostNonce,
       p.viewerNonce,
       p.mac,
       false},
      {"other host nonce", p.b, base::RandomBytes(32), p.viewerNonce, p.mac, false},
      {"truncated proof", p.b, p.hostNonce, p.viewerNonce, p.mac.substr(0, 31), false},
      {"empty proof", p.b, p.hostNonce, p.viewerNonce, "", false},
      {"empty nonce", p.b, p.hostNonce, "", Mac(pwKey, p.b, p.hostNonce, ""), false},
      {"15-byte nonce", p.b, p.hostNonce, std::string(15, 'n'),
       Mac(pwKey, p.b, p.hostNonce, std::string(15, 'n')), false},
      {"16-byte nonce", p.b, p.hostNonce, std::string(16, 'n'),
       Mac(pwKey, p.b, p.hostNonce, std::string(16, 'n')), true},
  };
  for (const auto& c : cases) {
    // Each case as a caller of its own: the wrong ones together would lock one caller out.
    EXPECT_EQ(v->Attempt(c.name, c.b, c.hostNonce, c.viewerNonce, c.mac).Result ==
                  Verifier::Outcome::Granted,
              c.want)
        << c.name;
  }
}

TEST(Verifier, WrongProofsLockPasswordAccess) {
  FakeClock clock;
  auto v = Open("", {.Now = clock.Func()});
  ASSERT_TRUE(v);
  auto wrong = [&] {
    Proof p(base::Bytes(32, 'k'));
    return v->Verify(p.b, p.hostNonce, p.viewerNonce, p.mac);
  };
  // Spread over more than the window, wrong proofs never lock.
  for (int i = 0; i < 12; ++i) {
    EXPECT_FALSE(wrong());
    EXPECT_EQ(v->LockedFor(), base::Clock::duration::zero()) << i;
    clock.Advance(76s);
  }
  clock.Advance(1h);
  // Five within the window do; the fifth exactly at its edge still counts.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(wrong());
    clock.Advance(75s);
  }
  EXPECT_EQ(v->LockedFor(), base::Clock::duration::zero());
  EXPECT_FALSE(wrong());  // 300 s after the first
  EXPECT_EQ(v->LockedFor(), 300s);
  clock.Advance(299s);
  EXPECT_EQ(v->LockedFor(), 1s);
  clock.Advance(1s);
  EXPECT_EQ(v->LockedFor(), base::Clock::duration::zero());
  // The lock emptied the failure list: four more do not lock again.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(wrong());
  EXPECT_EQ(v->LockedFor(), base::Clock::duration::zero());
}

// The host's user hears of each wrong proof, and of the one that locked the caller out; a
// proof refused because the caller is locked already, and a right one, say nothing.
TEST(Verifier, TellsOfWrongProofs) {
  auto v = Open("", {});
  ASSERT_TRUE(v);
  ASSERT_FALSE(v->SetPassword("correct horse"));
  std::vector<std::pair<std::string, bool>> told;
  v->SetOnWrong([&](const std::string& caller, bool locked) {
    // Outside the verifier's lock: calling back in must not deadlock.
    (void)v->LockedFor(caller);
    told.emplace_back(caller, locked);
  });
  Proof junk(base::Bytes(32, 'k'));
  for (int i = 0; i < 6; ++i)
    (void)v->Attempt("123456789", junk.b, junk.hostNonce, junk.viewerNonce, junk.mac);
  Proof right(DeriveKey("correct horse", v->Params().Salt, kFastIter));
  EXPECT_EQ(v->Attempt("555000111", right.b, right.hostNonce, right.viewerNonce, right.mac).Result,
            Verifier::Outcome::Granted);
  using P = std::pair<std::string, bool>;
  EXPECT_EQ(told, (std::vector<P>{{"123456789", false},
                                  {"123456789", false},
                                  {"123456789", false},
                                  {"123456789", false},
                                  {"123456789", true}}));
}

TEST(Verifier, LockOutIsPerCallerUnderAGlobalCeiling) {
  using O = Verifier::Outcome;
  FakeClock clock;
  auto v = Open("", {.Now = clock.Func()});
  ASSERT_TRUE(v);
  ASSERT_FALSE(v->SetPassword("the password"));
  const base::Bytes key = DeriveKey("the password", v->Params().Salt, kFastIter);
  auto attempt = [&](const std::string& caller, bool right) {
    Proof p(right ? key : base::Bytes(32, 'k'));
    return v->Attempt(caller, p.b, p.hostNonce, p.viewerNonce, p.mac);
  };
  EXPECT_EQ(attempt("owner", true).Result, O::Granted);
  // A stranger's junk locks the stranger out, even from the right password, and no one else.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("stranger", false).Result, O::Wrong) << i;
  auto locked = attempt("stranger", true);
  EXPECT_EQ(locked.Result, O::Locked);
  EXPECT_EQ(locked.Retry, 300s);
  EXPECT_EQ(v->LockedFor("stranger"), 300s);
  EXPECT_EQ(v->LockedFor("owner"), 0s);
  EXPECT_EQ(attempt("owner", true).Result, O::Granted);

  // Many identities with four guesses each stay under their own lock but reach the ceiling
  // of all callers (100 with the five above): newcomers wait until the oldest failure is
  // out of the window; a caller that got in before does not.
  clock.Advance(10s);
  for (int i = 0; i < 95; ++i) {
    EXPECT_EQ(attempt("id" + std::to_string(i / 4), false).Result, O::Wrong) << i;
  }
  auto wait = attempt("newcomer", true);
  EXPECT_EQ(wait.Result, O::Locked);
  EXPECT_EQ(wait.Retry, 290s);
  EXPECT_EQ(attempt("owner", true).Result, O::Granted);
  clock.Advance(291s);
  EXPECT_EQ(attempt("newcomer", true).Result, O::Granted);
}

// The numbers in testdata/handshake_vector.json were computed independently; the viewer
// page is checked against the same file.
TEST(Verifier, KnownAnswer) {
  base::Json kat = ReadJson(CORVANE_AUTH_TESTDATA "/handshake_vector.json");
  auto b64 = [&](const char* k) { return base::Base64Decode(kat[k].get<std::string>()).value(); };
  Binding b{kat["session"], kat["viewer_fp"], kat["host_fp"]};
  EXPECT_EQ(Transcript(b, b64("host_nonce"), b64("viewer_nonce")), kat["transcript"]);
  base::Bytes key = DeriveKey(kat["password"].get<std::string>(), b64("salt"), kat["iter"]);
  EXPECT_EQ(base::Base64Encode(key), kat["key"]);
  EXPECT_EQ(base::Base64Encode(Mac(key, b, b64("host_nonce"), b64("viewer_nonce"))), kat["proof"]);
  EXPECT_EQ(base::Base64Encode(Mac(b64("token"), b, b64("host_nonce"), b64("viewer_nonce"))),
            kat["resume_proof"]);

  // A verifier holding that salt, count and key accepts the proof.
  TempDir dir;
  base::Json file = {{"salt", kat["salt"]}, {"iter", kat["iter"]}, {"password_key", kat["key"]}};
  ASSERT_FALSE(base::WriteFileAtomic(dir / "host.json", base::DumpJsonIndented(file)));
  auto v = OpenVerifier(dir / "host.json");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)->Verify(b, b64("host_nonce"), b64("viewer_nonce"), b64("proof")));
}

}  // namespace
}  // namespace auth

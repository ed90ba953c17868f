/*
 * Checks the base helpers through their public calls: errors, quoting, log records, JSON, crypto,
 * files, contexts, queues and timers. Each case builds its own objects, but the log case changes
 * the TZ variable, which belongs to the whole process. The concurrent cases run on the real clock:
 * the event under test comes within milliseconds, and the limits of seconds just keep a broken
 * build from hanging. Errors convert to true when set, so asserting false on one means the call
 * succeeded.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/strings.h"

using namespace std::chrono_literals;

namespace base {
namespace {

// An error type with a payload, so that a lookup by type can be told apart from one by identity or
// text.
struct CodeError : ErrorInfo {
  int code;
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return "code " + std::to_string(code); }
};

TEST(Error, WrapKeepsCausesRecognisable) {
  static const Error sentinel = Error::New("signal: connection closed");
  Error wrapped = Error::Prefix("dial: ", Error::Prefix("read: ", sentinel));
  EXPECT_EQ(wrapped.Message(), "dial: read: signal: connection closed");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(wrapped, Error::New("signal: connection closed")));  // identity, not text

  Error coded = Error::Prefix("x: ", MakeError<CodeError>(7));
  // As has to look through the prefix to reach the typed error beneath; wrapped holds no
  // CodeError, so there it yields null.
  ASSERT_NE(As<CodeError>(coded), nullptr);
  EXPECT_EQ(As<CodeError>(coded)->code, 7);
  EXPECT_EQ(As<CodeError>(wrapped), nullptr);
  EXPECT_FALSE(Error());
}

TEST(Strings, QuoteAndNeedsQuote) {
  struct Case {
    std::string in, quoted;
    bool needs;
  } cases[] = {
      {"", "\"\"", true},
      {"plain", "\"plain\"", false},
      {"two words", "\"two words\"", true},
      {"a=b", "\"a=b\"", true},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", true},
      {"line\nbreak\t", "\"line\\nbreak\\t\"", true},
      {"bell\x07", "\"bell\\a\"", true},
      {"esc\x1b", "\"esc\\x1b\"", true},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", false},
      {"bad\xff", "\"bad\\xff\"", true},
      {"zw\xe2\x80\x8b", "\"zw\\u200b\"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << c.in;
    EXPECT_EQ(NeedsQuote(c.in), c.needs) << c.in;
  }
}

TEST(Log, RecordFormat) {
  auto t = std::chrono::system_clock::from_time_t(1765700000) + 123ms;
  // tzset makes the C library reread TZ, so the expected text doesn't depend on the machine's
  // zone.
  setenv("TZ", "UTC", 1);
  tzset();
  std::string line = Logger::Format(t, Level::kInfo, "Corvane starting",
                                    {{"version", "0.1.0 (abc, 2026-12-14)"}, {"config", "/tmp/x"}, {"n", 3}});
  EXPECT_EQ(line,
            "time=2025-12-14T08:13:20.123Z level=INFO msg=\"Corvane starting\" "
            "version=\"0.1.0 (abc, 2026-12-14)\" config=/tmp/x n=3");
  // The same instant in winter Berlin time: one hour later on the clock, with a numeric offset in
  // place of Z.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(FormatLogTime(t), "2025-12-14T09:13:20.123+01:00");
  setenv("TZ", "UTC", 1);
  tzset();

  auto sink = std::make_shared<MemorySink>();
  Logger l(sink);
  l.Debug("hidden");
  l.Warn("shown", {{"err", Error::New("boom")}});
  std::string text = sink->Text();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // The newline in the pattern shows that err is the last field and that the record ends there.
  EXPECT_NE(text.find("level=WARN msg=shown err=boom\n"), std::string::npos);
}

TEST(Json, ConventionsAndTimes) {
  Json j;
  j["b"] = 1;
  j["a"] = "x<y";
  SetIfNotEmpty(j, "empty", "");
  // Keys keep insertion order, b before a, and "<" is not escaped. The empty value leaves no key
  // behind.
  EXPECT_EQ(DumpJson(j), R"({"b":1,"a":"x<y"})");
  EXPECT_EQ(DumpJsonIndented(j), "{\n  \"b\": 1,\n  \"a\": \"x<y\"\n}");
  EXPECT_FALSE(ParseJson("{\"a\":").ok());
  // A number is not converted to a string; the getter comes back empty.
  EXPECT_FALSE(GetString(*ParseJson(R"({"a":1})"), "a"));
  EXPECT_EQ(*GetInt(*ParseJson(R"({"a":1})"), "a"), 1);

  auto t = std::chrono::system_clock::from_time_t(1765700000) + 500ms;
  // Trailing zeros of the fraction are dropped, .5 and not .500, unlike the three fixed digits of
  // log times.
  EXPECT_EQ(FormatRFC3339UTC(t), "2025-12-14T08:13:20.5Z");
  auto back = ParseRFC3339("2025-12-14T09:13:20.5+01:00");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_FALSE(ParseRFC3339("2025-12-14 09:13:20"));
}

TEST(Crypto, PrimitivesMatchKnownVectors) {
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // RFC 7914 PBKDF2-HMAC-SHA256 vector.
  EXPECT_EQ(HexEncode(Pbkdf2Sha256("passwd", "salt", 1, 16)), "554dd37fe6a9693b2cee02541a3cf978");
  // The argument counts bytes, and each gives two hex digits: 8 make 16.
  EXPECT_EQ(randHex(8).size(), 16u);
  EXPECT_NE(randHex(16), randHex(16));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));

  auto k = Ed25519Generate();
  ASSERT_EQ(k.priv.size(), 64u);
  // The seed alone rebuilds the whole 64-byte private key.
  auto again = Ed25519FromSeed(k.Seed());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->priv, k.priv);
  Bytes sig = Ed25519Sign(k.priv, "hello");
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(Ed25519Verify(k.Public(), "hello", sig));
  EXPECT_FALSE(Ed25519Verify(k.Public(), "hellO", sig));

  // Lengths 0 to 6 cover each remainder modulo 3, hence every form of padding.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(*Base64Decode(Base64Encode(s)), s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  // Decoding is strict: missing padding, the URL alphabet and a trailing newline are each refused.
  EXPECT_FALSE(Base64Decode("Zm8"));
  EXPECT_FALSE(Base64Decode("Zm8_"));
  EXPECT_FALSE(Base64Decode("Zm9vYmFy\n"));
}

TEST(Fs, AtomicWriteAndPrivateDirs) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/corvane-fs-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string sub = dir + "/a/b";
  ASSERT_FALSE(MkdirAll(sub));
  struct stat st;
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string f = sub + "/x.json";
  ASSERT_FALSE(WriteFileAtomic(f, "one"));
  ASSERT_FALSE(WriteFileAtomic(f, "two"));
  EXPECT_EQ(*ReadFile(f), "two");
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file may stay beside the target after the writes.
  EXPECT_NE(access((f + ".tmp").c_str(), F_OK), 0);
  auto missing = ReadFile(sub + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

TEST(Context, CancelPropagatesAndDeadlines) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithTimeout(parent, 10s);
  EXPECT_FALSE(child.Cancelled());
  cancel();
  EXPECT_TRUE(child.WaitDone(After(2s)));
  // The parent's cancellation arrives long before the 10s deadline, so the child reports
  // cancelled, not deadline exceeded.
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  cancelChild();

  auto [short_, c2] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(short_.WaitDone(After(5s)));
  EXPECT_TRUE(Is(short_.Err(), ErrDeadlineExceeded()));
  c2();

  auto [done, c3] = WithCancel(Context::Background());
  c3();
  auto [late, c4] = WithCancel(done);  // derived from a cancelled context: cancelled at once
  EXPECT_TRUE(late.Cancelled());
  c4();
}

TEST(Queue, BoundedNonBlockingAndWaitAny) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));  // full: refused, never waits
  EXPECT_EQ(*q.TryPop(), 1);

  Queue<int> other(1);
  Event ev;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ev.Set();
  });
  const Waitable* srcs[] = {&other, &ev};
  // The result is the index of the ready source: other stays empty, so ev at 1 wins. A timeout
  // gives -1.
  EXPECT_EQ(WaitAny(srcs, After(5s)), 1);
  t.join();
  EXPECT_EQ(WaitAny({&other}, After(10ms)), -1);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture gives the thread its own copy of cancel; structured bindings can't be
  // captured before C++20.
  std::thread t2([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(other.Pop(ctx).has_value());
  t2.join();
  q.Close();
  EXPECT_EQ(*q.Pop(), 2);  // drained after close
  EXPECT_FALSE(q.Pop().has_value());
  // The queue is empty with room for two, so it is the close that refuses this push.
  EXPECT_FALSE(q.TryPush(9));
}

TEST(Timer, StopPreventsRun) {
  std::atomic<int> ran{0};
  Timer t = AfterFunc(50ms, [&] { ran++; });
  EXPECT_TRUE(t.Stop());
  Event fired;
  // The returned Timer is dropped at once, yet the callback must still run.
  AfterFunc(1ms, [&] { fired.Set(); });
  EXPECT_TRUE(fired.Wait(After(5s)));
  // Sleeps past the 50ms at which the stopped timer would have fired.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace base

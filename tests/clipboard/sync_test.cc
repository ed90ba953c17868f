#include "clipboard/sync.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"

namespace fs = std::filesystem;
using base::Json;

namespace {

// An in-memory clipboard with a change counter.
class MemPasteboard {
 public:
  clipboard::Pasteboard pb() {
    return {[this] {
              std::lock_guard<std::mutex> lk(mu_);
              ++seq_reads_;
              return seq_;
            },
            [this]() -> base::Result<std::string> {
              std::lock_guard<std::mutex> lk(mu_);
              return text_;
            },
            [this](const std::string& t) -> base::Error {
              {
                std::lock_guard<std::mutex> lk(mu_);
                if (fail_) return base::Error::New("clipboard: write failed");
                Set(t, {});
                ++writes_;
              }
              if (on_text_written_) on_text_written_();
              return {};
            },
            [this]() -> base::Result<std::vector<std::string>> {
              std::lock_guard<std::mutex> lk(mu_);
              return files_;
            },
            [this](const std::vector<std::string>& p) -> base::Error {
              {
                std::lock_guard<std::mutex> lk(mu_);
                if (fail_) return base::Error::New("clipboard: could not place files");
                Set("", p);
              }
              if (on_files_written_) on_files_written_();
              return {};
            },
            [this]() -> base::Result<clipboard::Image> {
              std::lock_guard<std::mutex> lk(mu_);
              return image_;
            },
            [this](const clipboard::Image& img) -> base::Error {
              std::lock_guard<std::mutex> lk(mu_);
              if (fail_) return base::Error::New("clipboard: could not place the image");
              Set("", {});
              image_ = img;
              ++writes_;
              return {};
            }};
  }
  void CopyImage(const clipboard::Image& img) {
    std::lock_guard<std::mutex> lk(mu_);
    Set("", {});
    image_ = img;
  }
  clipboard::Image Image() {
    std::lock_guard<std::mutex> lk(mu_);
    return image_;
  }
  void Copy(const std::string& t) {
    std::lock_guard<std::mutex> lk(mu_);
    Set(t, {});
  }
  void CopyFiles(const std::vector<std::string>& p) {
    std::lock_guard<std::mutex> lk(mu_);
    Set("", p);
  }
  std::string Text() {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }
  int SeqReads() {
    std::lock_guard<std::mutex> lk(mu_);
    return seq_reads_;
  }
  int Writes() {
    std::lock_guard<std::mutex> lk(mu_);
    return writes_;
  }
  void Fail(bool f) {
    std::lock_guard<std::mutex> lk(mu_);
    fail_ = f;
  }
  std::function<void()> on_text_written_;
  std::function<void()> on_files_written_;

 private:
  void Set(const std::string& t, const std::vector<std::string>& p) {
    text_ = t;
    files_ = p;
    image_ = {};
    ++seq_;
  }
  std::mutex mu_;
  uint64_t seq_ = 1;
  std::string text_;
  std::vector<std::string> files_;
  clipboard::Image image_;
  bool fail_ = false;
  int writes_ = 0;
  int seq_reads_ = 0;
};

struct Side {
  MemPasteboard mem;
  std::mutex mu;
  std::vector<std::string> sent;
  std::vector<std::vector<clipboard::FileRef>> local;
  clipboard::Sync sync{[this](std::string_view m) {
                         std::lock_guard<std::mutex> lk(mu);
                         sent.emplace_back(m);
                         return base::Error();
                       },
                       mem.pb(), nullptr};
  Side() {
    sync.OnLocalFiles = [this](const std::vector<clipboard::FileRef>& r) { local.push_back(r); };
  }
  // One publication of the current clipboard, as at the start of a viewer's Run.
  void PublishNow() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    sync.Run(ctx, true);
  }
  std::vector<Json> Sent() {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<Json> out;
    for (auto& s : sent) out.push_back(*base::ParseJson(s));
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu);
    sent.clear();
  }
};

std::string Part(uint64_t id, int i, int n, const std::string& d) {
  return base::DumpJson(Json{{"t", "clip"}, {"id", id}, {"i", i}, {"n", n}, {"d", d}});
}

TEST(Sync, TextPartsRoundTrip) {
  std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string name, text;
    size_t parts;  // 0: nothing is sent
    size_t first;  // size of the first part
  } cases[] = {
      {"one part", std::string(32768, 'a'), 1, 32768},
      {"two parts", std::string(32769, 'a'), 2, 32768},
      {"straddling character", std::string(32767, 'a') + e_acute, 2, 32767},
      {"largest", std::string(4194304, 'x'), 128, 32768},
      {"largest multi-byte",
       [] {
         std::string s = "a";
         while (s.size() + 3 <= 4194304) s += "\xe2\x82\xac";  // euro sign, 3 bytes
         return s;
       }(),
       129, 32767},
      {"too large", std::string(4194305, 'x'), 0, 0},
  };
  for (auto& c : cases) {
    Side a, b;
    a.mem.Copy(c.text);
    a.PublishNow();
    auto sent = a.Sent();
    ASSERT_EQ(sent.size(), c.parts) << c.name;
    if (c.parts == 0) continue;
    EXPECT_EQ(sent[0]["d"].get<std::string>().size(), c.first) << c.name;
    for (auto& m : sent) {
      EXPECT_EQ(m["t"], "clip");
      EXPECT_EQ(m["id"], 1);
      EXPECT_EQ(m["n"], c.parts);
      EXPECT_LE(m["d"].get<std::string>().size(), clipboard::kPartSize);
      b.sync.Handle(base::DumpJson(m));
    }
    EXPECT_TRUE(b.mem.Text() == c.text) << c.name;
    EXPECT_TRUE(b.Sent().empty());
  }
}

TEST(Sync, Reassembly) {
  Side s;
  // Out of order, with a duplicate: assembled by index, written once.
  s.sync.Handle(Part(5, 2, 3, "c"));
  s.sync.Handle(Part(5, 0, 3, "a"));
  s.sync.Handle(Part(5, 0, 3, "X"));
  EXPECT_EQ(s.mem.Writes(), 0);
  s.sync.Handle(Part(5, 1, 3, "b"));
  EXPECT_EQ(s.mem.Text(), "abc");
  s.sync.Handle(Part(5, 1, 3, "b"));  // after completion
  EXPECT_EQ(s.mem.Writes(), 1);

  // A new id drops an unfinished text; a different count for the same id is ignored.
  s.sync.Handle(Part(6, 0, 2, "old"));
  s.sync.Handle(Part(7, 0, 2, "ne"));
  s.sync.Handle(Part(7, 1, 3, "zz"));
  s.sync.Handle(Part(6, 1, 2, "x"));  // id 6 again starts over
  s.sync.Handle(Part(7, 0, 2, "ne"));
  s.sync.Handle(Part(7, 1, 2, "w"));
  EXPECT_EQ(s.mem.Text(), "new");

  // Out-of-range and foreign messages.
  for (const std::string& m :
       {Part(8, 0, 0, "x"), Part(8, 0, 130, "x"), Part(8, 1, 1, "x"), Part(8, -1, 1, "x"),
        std::string("nonsense"), std::string(R"({"t":"clipfiles","id":9,"files":null})"),
        std::string(R"({"t":"ready","files":true})"),
        std::string(R"({"t":"clip","id":"8","i":0,"n":1,"d":"x"})")}) {
    s.sync.Handle(m);
  }
  EXPECT_EQ(s.mem.Text(), "new");

  // The same text again (as last received) writes nothing; nothing is ever sent back.
  s.sync.Handle(Part(10, 0, 1, "new"));
  EXPECT_EQ(s.mem.Writes(), 2);
  s.PublishNow();
  EXPECT_TRUE(s.Sent().empty());

  // A failed write keeps the text as last received: the same text is not retried.
  s.mem.Fail(true);
  s.sync.Handle(Part(11, 0, 1, "lost"));
  s.mem.Fail(false);
  s.sync.Handle(Part(12, 0, 1, "lost"));
  EXPECT_EQ(s.mem.Text(), "new");
}

std::string ImagePart(uint64_t id, int i, int n, const std::string& type, const std::string& d) {
  return base::DumpJson(
      Json{{"t", "clipimg"}, {"id", id}, {"i", i}, {"n", n}, {"type", type}, {"d", d}});
}

std::string Binary(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Images travel in Base64 parts to a side that takes them, byte for byte, and are not
// echoed back; a side that never said it takes images gets none.
TEST(Sync, ImagesRoundTrip) {
  const std::string png = "\x89PNG\r\n\x1a\n" + Binary(1000);
  struct Case {
    std::string name;
    clipboard::Image img;
    size_t parts;  // 0: nothing is sent
  } cases[] = {
      {"small png", {"image/png", png}, 1},
      {"another type", {"image/svg+xml", "<svg/>"}, 1},
      {"largest",
       {"image/png", Binary(clipboard::kMaxImage)},
       static_cast<size_t>(clipboard::kMaxImageParts)},
      {"too large", {"image/png", Binary(clipboard::kMaxImage + 1)}, 0},
      {"not an image type", {"text/plain", "x"}, 0},
      {"odd type", {"image/PNG;x", "x"}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side a, b;
    a.mem.CopyImage(c.img);
    // Before the other side says it takes images, nothing goes.
    a.PublishNow();
    EXPECT_TRUE(a.Sent().empty());
    a.sync.Handle(clipboard::kCapsMessage);
    a.PublishNow();
    auto sent = a.Sent();
    ASSERT_EQ(sent.size(), c.parts);
    if (c.parts == 0) continue;
    for (auto& m : sent) {
      EXPECT_EQ(m["t"], "clipimg");
      EXPECT_EQ(m["n"], c.parts);
      EXPECT_EQ(m["type"], c.img.type);
      EXPECT_LE(m["d"].get<std::string>().size(), clipboard::kPartSize);
      b.sync.Handle(base::DumpJson(m));
    }
    EXPECT_TRUE(b.mem.Image() == c.img);
    EXPECT_EQ(b.mem.Writes(), 1);
    // The image placed is not sent back, even once b learns that a takes images.
    b.sync.SetPeerTakesImages(true);
    b.PublishNow();
    EXPECT_TRUE(b.Sent().empty());
    // The same image is not sent twice.
    a.Clear();
    a.PublishNow();
    EXPECT_TRUE(a.Sent().empty());
  }
}

TEST(Sync, ImageMessages) {
  Side s;
  const std::string b64 = "iVBORw0KGgo=";  // the PNG signature
  const std::string sig = "\x89PNG\r\n\x1a\n";
  // Malformed or foreign: nothing is written.
  for (const std::string& m : {
           ImagePart(1, 0, 1, "text/plain", b64),
           ImagePart(1, 0, 1, "image/png", "not base64!"),
           ImagePart(1, 0, 1, "image/png", ""),
           ImagePart(1, 0, clipboard::kMaxImageParts + 1, "image/png", b64),
           ImagePart(1, 1, 1, "image/png", b64),
           ImagePart(1, 0, 1, "image/png", std::string(clipboard::kPartSize + 4, 'A')),
           std::string(R"({"t":"clipimg","id":1,"i":0,"n":1,"d":"iVBORw0KGgo="})"),
           std::string(R"({"t":"clipcaps","images":"yes"})"),
       }) {
    s.sync.Handle(m);
  }
  EXPECT_EQ(s.mem.Writes(), 0);
  // Parts that disagree on the type do not make one image.
  s.sync.Handle(ImagePart(2, 0, 2, "image/png", "iVBO"));
  s.sync.Handle(ImagePart(2, 1, 2, "image/gif", "Rw0KGgo="));
  EXPECT_EQ(s.mem.Writes(), 0);
  // Out of order parts make the image.
  s.sync.Handle(ImagePart(3, 1, 2, "image/png", "Rw0KGgo="));
  s.sync.Handle(ImagePart(3, 0, 2, "image/png", "iVBO"));
  EXPECT_TRUE(s.mem.Image() == (clipboard::Image{"image/png", sig}));
  // Text and image parts with the same id do not mix.
  s.sync.Handle(Part(4, 0, 2, "te"));
  s.sync.Handle(ImagePart(4, 0, 1, "image/gif", "R0lG"));
  s.sync.Handle(Part(4, 1, 2, "xt"));
  EXPECT_EQ(s.mem.Text(), "text");
  // The viewer's side announces that it takes images when it starts (the text there is what
  // it received, so nothing else goes).
  s.Clear();
  s.sync.AnnounceImages = true;
  s.PublishNow();
  ASSERT_EQ(s.Sent().size(), 1u);
  EXPECT_EQ(s.Sent()[0], *base::ParseJson(clipboard::kCapsMessage));
}

class SyncFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-clip-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string File(const std::string& name, uintmax_t size) {
    fs::path p = dir / name;
    std::ofstream(p).close();
    fs::resize_file(p, size);  // sparse
    return p;
  }
  fs::path dir;
};

TEST_F(SyncFiles, EchoSuppression) {
  Side s;
  std::string f = File("a.txt", 3);
  s.mem.Copy("hello");
  s.PublishNow();
  s.PublishNow();  // same text again: once
  s.mem.CopyFiles({f});
  s.PublishNow();
  s.mem.Copy("hello");
  s.PublishNow();
  auto sent = s.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["d"], "hello");
  EXPECT_EQ(sent[1], (Json{{"t", "clipfiles"},
                           {"id", 2},
                           {"files", {{{"path", f}, {"name", "a.txt"}, {"size", 3}}}}}));
  EXPECT_EQ(sent[2]["id"], 3);
  EXPECT_EQ(s.local, (std::vector<std::vector<clipboard::FileRef>>{{{f, "a.txt", 3}}}));
}

TEST_F(SyncFiles, FoldersSizesAndForget) {
  Side s;
  fs::create_directory(dir / "folder");
  s.mem.CopyFiles({(dir / "folder").string()});
  s.PublishNow();
  s.PublishNow();
  ASSERT_EQ(s.Sent().size(), 1u);
  EXPECT_EQ(s.Sent()[0], (Json{{"t", "clipfiles"}, {"id", 1}, {"files", nullptr}, {"skipped", 1}}));
  EXPECT_EQ(s.local, (std::vector<std::vector<clipboard::FileRef>>{{}}));
  s.sync.Handle(R"({"t":"clipforget"})");
  s.PublishNow();
  EXPECT_EQ(s.Sent().size(), 2u);

  // Within 4 GiB in clipboard order: 3 GiB listed, 2 GiB skipped, 1 GiB still fits.
  s.Clear();
  const uintmax_t gib = 1ull << 30;
  std::string a = File("a", 3 * gib), b = File("b", 2 * gib), c = File("c", gib);
  s.mem.CopyFiles({a, b, (dir / "missing").string(), c});
  s.PublishNow();
  auto sent = s.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["files"].size(), 2u);
  EXPECT_EQ(sent[0]["files"][0]["path"], a);
  EXPECT_EQ(sent[0]["files"][1]["path"], c);
  EXPECT_EQ(sent[0]["skipped"], 2);
}

TEST_F(SyncFiles, PlacedFilesAreNotAnnouncedBack) {
  Side s;
  std::string f = File("got.txt", 5);
  ASSERT_FALSE(s.sync.SetLocalFiles({f}));
  s.PublishNow();
  EXPECT_TRUE(s.Sent().empty());

  s.mem.Fail(true);
  EXPECT_EQ(s.sync.SetLocalFiles({f}).Message(), "clipboard: could not place files");
  s.mem.Fail(false);

  // A poll that comes while the files are being placed waits for them to be recorded.
  std::string g = File("second.txt", 7);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::thread poll;
  s.mem.on_files_written_ = [&] {
    poll = std::thread([&] { s.PublishNow(); });
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::milliseconds(300), [&] { return go; });
  };
  ASSERT_FALSE(s.sync.SetLocalFiles({g}));
  poll.join();
  EXPECT_TRUE(s.Sent().empty());
}

TEST(Sync, RunPollsForChanges) {
  Side s;
  s.mem.Copy("before");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, ctx = ctx] { s.sync.Run(ctx, false); });
  // The host does not publish what was there before the session; a change is sent.
  while (s.mem.SeqReads() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s.mem.Copy("after");
  for (int i = 0; i < 100 && s.Sent().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  cancel();
  run.join();
  auto sent = s.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["d"], "after");
}

// Another application copies while a text or files from the other side are being placed
// (before the write has returned): its copy is a change like any other and is sent.
TEST_F(SyncFiles, ACopyRightAfterAPlacedClipboardIsSent) {
  const std::string f = File("placed.txt", 4);
  struct Case {
    std::string name;
    std::function<void(Side&)> place;
  };
  for (const auto& c :
       std::vector<Case>{{"text", [](Side& s) { s.sync.Handle(Part(1, 0, 1, "from the viewer")); }},
                         {"files", [&](Side& s) { ASSERT_FALSE(s.sync.SetLocalFiles({f})); }}}) {
    SCOPED_TRACE(c.name);
    Side s;
    s.mem.Copy("before");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread run([&, ctx = ctx] { s.sync.Run(ctx, false); });
    while (s.mem.SeqReads() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto elsewhere = [&] { s.mem.Copy("copied elsewhere"); };
    s.mem.on_text_written_ = elsewhere;
    s.mem.on_files_written_ = elsewhere;
    c.place(s);
    for (int i = 0; i < 100 && s.Sent().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
    run.join();
    auto sent = s.Sent();
    EXPECT_EQ(sent.size(), 1u);
    if (!sent.empty()) {
      EXPECT_EQ(sent[0]["d"], "copied elsewhere");
    }
  }
}

TEST(Sync, Ready) {
  EXPECT_EQ(clipboard::ReadyMessage(true), R"({"t":"ready","files":true})");
  EXPECT_EQ(clipboard::ReadyMessage(false), R"({"t":"ready"})");
  EXPECT_EQ(clipboard::ReadyMessage(true, true), R"({"t":"ready","files":true,"images":true})");
  EXPECT_EQ(clipboard::ReadyMessage(false, true), R"({"t":"ready","images":true})");
}

}  // namespace

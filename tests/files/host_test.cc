#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "files/common.h"
#include "files/host.h"

namespace fs = std::filesystem;
using base::Json;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

std::string Frame(uint32_t id, std::string_view data) {
  std::string f = {char(id >> 24), char(id >> 16), char(id >> 8), char(id)};
  return f + std::string(data);
}

// A temporary directory removed at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/corvane-files-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(CleanName, Table) {
  std::string long_name = std::string(296, 'a') + ".txt";
  struct Case {
    std::string in, want;  // want empty: "invalid file name"
  } cases[] = {
      {"a:b?.txt", "a_b_.txt"},
      {"..\\..\\x", "x"},
      {"dir/sub/name.txt", "name.txt"},
      {"  report.pdf  ", "report.pdf"},
      {"x<y>z|\"*.txt", "x_y_z___.txt"},
      {std::string("tab\there\x01.txt"), "tab_here_.txt"},
      {"name. . .", "name"},
      {"...", ""},
      {"   ", ""},
      {"a/..", ""},
      {"", ""},
      {long_name, std::string(236, 'a') + ".txt"},
      {std::string(300, 'b') + "." + std::string(30, 'e'), std::string(240, 'b')},
      // A cut never splits a character: 119 two-byte characters fit in 238 + 4 bytes.
      {std::string(1, 'z') +
           [] {
             std::string s;
             for (int i = 0; i < 150; ++i) s += "\xc3\xa9";
             return s;
           }() +
           ".txt",
       std::string(1, 'z') +
           [] {
             std::string s;
             for (int i = 0; i < 117; ++i) s += "\xc3\xa9";
             return s;
           }() +
           ".txt"},
  };
  for (const auto& c : cases) {
    auto got = files::CleanName(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.in;
      if (!got.ok()) {
        EXPECT_EQ(got.error().Message(), "invalid file name");
      }
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
      EXPECT_LE(got->size(), 240u);
    }
  }
}

TEST(CreateUnique, NumbersTakenNamesAndNeverFollowsLinks) {
  TempDir t;
  fs::path dir = t.path / "new" / "folder";
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto f = files::CreateUnique(dir, "report.pdf");
    ASSERT_TRUE(f.ok()) << f.error().Message();
    got.push_back(fs::path(f->path()).filename());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"report.pdf", "report (2).pdf", "report (3).pdf"}));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0755));

  // A planted link under the wanted name is skipped, not written through.
  fs::create_symlink(t.path / "target", dir / "notes");
  auto f = files::CreateUnique(dir, "notes");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(fs::path(f->path()).filename(), "notes (2)");
  EXPECT_FALSE(fs::exists(t.path / "target"));
}

TEST(Friendly, Texts) {
  EXPECT_EQ(files::Friendly(base::PathError("open", "/x", ENOENT)), "not found");
  EXPECT_EQ(files::Friendly(base::PathError("open", "/x", EACCES)), "access denied");
  EXPECT_EQ(files::Friendly(base::PathError("open", "/x", ENOTDIR)), std::strerror(ENOTDIR));
  EXPECT_EQ(files::Friendly(base::Error::New("too many files with that name")),
            "too many files with that name");
}

TEST(CurrentUser, PlacesAndClipDir) {
  TempDir t;
  fs::create_directories(t.path / "Desktop");
  fs::create_directories(t.path / "Downloads");
  std::ofstream(t.path / "Documents");  // a file, not a folder: no shortcut
  ::setenv("HOME", t.path.c_str(), 1);
  ::setenv("TMPDIR", "/var/tmp/", 1);
  auto u = files::CurrentUser();
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Home, t.path.string());
  EXPECT_EQ(u->Downloads, (t.path / "Downloads").string());
  EXPECT_EQ(u->ClipDir, "/var/tmp/Corvane Clipboard");
  EXPECT_FALSE(u->Impersonated);
  std::vector<std::string> names;
  for (auto& p : u->Places) names.push_back(p.name + "=" + p.path);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Home=" + t.path.string(), "Desktop=" + (t.path / "Desktop").string(),
                       "Downloads=" + (t.path / "Downloads").string(), "Computer=/"}));
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(files::CurrentUser()->ClipDir, "/tmp/Corvane Clipboard");
}

// Collects what the host sends.
class FakeSender {
 public:
  files::Sender sender() {
    return {[this](std::string_view t) {
              std::lock_guard<std::mutex> lk(mu_);
              texts_.push_back(*base::ParseJson(t));
              cv_.notify_all();
              return base::Error();
            },
            [this](std::string_view b) {
              if (block_binary_) {
                std::unique_lock<std::mutex> lk(mu_);
                blocked_ = true;
                cv_.notify_all();
                cv_.wait(lk, [&] { return !block_binary_; });
              }
              std::lock_guard<std::mutex> lk(mu_);
              frames_.emplace_back(b);
              return base::Error();
            }};
  }

  // The first message with this id (and type, when given), waiting up to 10 s.
  Json Wait(uint32_t id, const std::string& t = "") {
    std::unique_lock<std::mutex> lk(mu_);
    Json found;
    cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      for (auto& j : texts_) {
        if (j["id"] == id && (t.empty() || j["t"] == t)) {
          found = j;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Json> Texts() {
    std::lock_guard<std::mutex> lk(mu_);
    return texts_;
  }
  std::vector<std::string> Frames() {
    std::lock_guard<std::mutex> lk(mu_);
    return frames_;
  }
  void BlockBinary() { block_binary_ = true; }
  void WaitBlocked() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return blocked_; });
  }
  void Unblock() {
    std::lock_guard<std::mutex> lk(mu_);
    block_binary_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> texts_;
  std::vector<std::string> frames_;
  std::atomic<bool> block_binary_{false};
  bool blocked_ = false;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = t.path / "home";
    fs::create_directories(home / "Documents");
    files::User u;
    u.Run = [](const files::Op& op) { return op(); };
    u.Home = home;
    u.Downloads = home / "Downloads";
    u.ClipDir = t.path / "clip";
    u.Places = {{"Home", home}, {"Computer", "/"}};
    user = u;
    host = files::NewHost([this]() -> base::Result<files::User> { return user; }, out.sender(),
                          nullptr);
  }
  void Send(const Json& j) { host->Message(base::DumpJson(j), false); }
  void Data(uint32_t id, std::string_view d) { host->Message(Frame(id, d), true); }
  Json Put(uint32_t id, const std::string& dir, const std::string& name, int64_t size) {
    Send({{"t", "put"}, {"id", id}, {"dir", dir}, {"name", name}, {"size", size}});
    return out.Wait(id);
  }

  TempDir t;
  fs::path home;
  files::User user;
  FakeSender out;
  std::shared_ptr<files::Host> host;
};

TEST_F(HostTest, HomeAndListing) {
  Send({{"t", "home"}, {"id", 1}});
  Json h = out.Wait(1, "home");
  EXPECT_EQ(h["home"], home.string());
  EXPECT_EQ(h["sep"], "/");
  EXPECT_EQ(h["places"][0], (Json{{"name", "Home"}, {"path", home.string()}}));

  fs::path d = t.path / "list";
  fs::create_directories(d / "zeta");
  fs::create_directories(d / "Alpha");
  for (auto n : {"cherry", "apple", "Banana"}) WriteAll(d / n, "x");
  WriteAll(d / "empty", "");
  fs::create_directory_symlink(d / "zeta", d / "link");
  Send({{"t", "ls"}, {"id", 2}, {"path", (d / "sub" / "..").string() + "//"}});
  Json ls = out.Wait(2, "ls");
  EXPECT_EQ(ls["path"], d.string());
  EXPECT_EQ(ls["parent"], t.path.string());
  std::vector<std::string> names;
  for (auto& e : ls["entries"]) names.push_back(e["n"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "link", "zeta", "apple", "Banana", "cherry",
                                             "empty"}));
  EXPECT_EQ(ls["entries"][1]["d"], true);  // a link to a folder lists as a folder
  EXPECT_FALSE(ls["entries"][1].contains("s"));
  EXPECT_EQ(ls["entries"][3]["s"], 1);
  EXPECT_TRUE(ls["entries"][3].contains("m"));
  EXPECT_FALSE(ls["entries"][6].contains("s"));
  EXPECT_FALSE(ls.contains("more"));

  struct {
    uint32_t id;
    std::string path, err;
  } errs[] = {{3, "", "not an absolute path"},
              {4, "relative/dir", "not an absolute path"},
              {5, (d / "missing").string(), "not found"},
              {6, (d / "apple").string(), std::strerror(ENOTDIR)}};
  for (auto& c : errs) {
    Send({{"t", "ls"}, {"id", c.id}, {"path", c.path}});
    EXPECT_EQ(out.Wait(c.id, "err")["msg"], c.err) << c.path;
  }

  Send({{"t", "ls"}, {"id", 7}, {"path", "/"}});
  Json root = out.Wait(7, "ls");
  EXPECT_EQ(root["path"], "/");
  EXPECT_FALSE(root.contains("parent"));

  fs::path empty = t.path / "nothing";
  fs::create_directory(empty);
  Send({{"t", "ls"}, {"id", 8}, {"path", empty.string()}});
  EXPECT_FALSE(out.Wait(8, "ls").contains("entries"));
}

TEST_F(HostTest, ListingIsCappedAt5000) {
  fs::path d = t.path / "many";
  fs::create_directory(d);
  for (int i = 0; i < 5001; ++i) {
    std::ofstream(d / ("f" + std::to_string(i)));
  }
  Send({{"t", "ls"}, {"id", 1}, {"path", d.string()}});
  Json ls = out.Wait(1, "ls");
  EXPECT_EQ(ls["entries"].size(), 5000u);
  EXPECT_EQ(ls["more"], true);
}

TEST_F(HostTest, Downloads) {
  std::string content;
  for (int i = 0; i < 70000; ++i) content += char('a' + i % 26);
  WriteAll(t.path / "big.bin", content);
  WriteAll(t.path / "empty.txt", "");
  // The host's user is told of every file taken in full, and of nothing refused.
  std::mutex mu;
  std::vector<std::string> sent;
  host->SetOnSent([&](const std::string& p) {
    std::lock_guard<std::mutex> lk(mu);
    sent.push_back(p);
  });
  auto sentNow = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return sent;
  };

  Send({{"t", "get"}, {"id", 0x01020304}, {"path", (t.path / "big.bin").string()}});
  ASSERT_FALSE(out.Wait(0x01020304, "end").is_null());
  Json meta = out.Wait(0x01020304, "meta");
  EXPECT_EQ(meta["name"], "big.bin");
  EXPECT_EQ(meta["size"], 70000);
  std::string got;
  for (auto& f : out.Frames()) {
    ASSERT_GE(f.size(), 5u);
    EXPECT_LE(f.size(), 4u + files::kFrameData);
    EXPECT_EQ(f.substr(0, 4), std::string("\x01\x02\x03\x04"));
    got += f.substr(4);
  }
  EXPECT_EQ(got, content);
  size_t frames = out.Frames().size();

  Send({{"t", "get"}, {"id", 2}, {"path", (t.path / "empty.txt").string()}});
  ASSERT_FALSE(out.Wait(2, "end").is_null());
  EXPECT_FALSE(out.Wait(2, "meta").contains("size"));
  EXPECT_EQ(out.Frames().size(), frames);

  Send({{"t", "get"}, {"id", 3}, {"path", t.path.string()}});
  EXPECT_EQ(out.Wait(3, "err")["msg"], "only files can be downloaded, not folders");
  Send({{"t", "get"}, {"id", 4}, {"path", (t.path / "nope").string()}});
  EXPECT_EQ(out.Wait(4, "err")["msg"], "not found");
  host->Close();  // joins the downloads, hooks included
  EXPECT_EQ(sentNow(), (std::vector<std::string>{(t.path / "big.bin").string(),
                                                 (t.path / "empty.txt").string()}));
}

TEST_F(HostTest, CancelledDownloadSendsNothingMore) {
  WriteAll(t.path / "big.bin", std::string(200000, 'x'));
  out.BlockBinary();
  Send({{"t", "get"}, {"id", 9}, {"path", (t.path / "big.bin").string()}});
  out.WaitBlocked();
  Send({{"t", "cancel"}, {"id", 9}});
  out.Unblock();
  host->Close();  // joins the download
  EXPECT_EQ(out.Frames().size(), 1u);
  for (auto& j : out.Texts()) EXPECT_EQ(j["t"], "meta");
}

TEST_F(HostTest, StalledPipeDownloadEndsOnClose) {
  fs::path fifo = t.path / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int writer = ::open(fifo.c_str(), O_RDWR);  // a writer that never writes
  Send({{"t", "get"}, {"id", 1}, {"path", fifo.string()}});
  ASSERT_FALSE(out.Wait(1, "meta").is_null());
  host->Close();  // must not wait for data that never comes
  ::close(writer);
  EXPECT_TRUE(out.Frames().empty());
}

TEST_F(HostTest, Uploads) {
  fs::path dest = t.path / "in";
  struct {
    std::string name, want;
  } names[] = {{"a:b?.txt", "a_b_.txt"},
               {"..\\..\\x", "x"},
               {"report.pdf", "report.pdf"},
               {"report.pdf", "report (2).pdf"},
               {"report.pdf", "report (3).pdf"}};
  uint32_t id = 1;
  for (auto& c : names) {
    Json r = Put(id, dest.string(), c.name, 3);
    ASSERT_EQ(r["t"], "ready") << r;
    EXPECT_EQ(r["path"], (dest / c.want).string());
    Data(id, "ab");
    Data(id, "c");
    Send({{"t", "done"}, {"id", id}});
    Json s = out.Wait(id, "saved");
    EXPECT_EQ(s["path"], (dest / c.want).string());
    EXPECT_EQ(ReadAll(dest / c.want), "abc");
    ++id;
  }
  for (auto bad : {"...", "   "}) {
    EXPECT_EQ(Put(id, dest.string(), bad, 1)["msg"], "invalid file name");
    ++id;
  }

  // No folder (or a relative one) lands in Downloads, created on demand.
  EXPECT_EQ(Put(50, "", "empty.txt", 0)["path"], (home / "Downloads" / "empty.txt").string());
  Send({{"t", "done"}, {"id", 50}});
  EXPECT_EQ(out.Wait(50, "saved")["path"], (home / "Downloads" / "empty.txt").string());
  EXPECT_EQ(Put(51, "rel", "r.txt", 0)["path"], (home / "Downloads" / "r.txt").string());
}

TEST_F(HostTest, BrokenUploadsAreDeleted) {
  fs::path dest = t.path / "in";
  // More than announced.
  std::string p1 = Put(1, dest.string(), "over.bin", 10)["path"];
  Data(1, "0123456789x");
  EXPECT_EQ(out.Wait(1, "err")["msg"], "received more data than announced");
  EXPECT_FALSE(fs::exists(p1));
  Data(1, "late");  // ignored: the upload is gone
  Send({{"t", "done"}, {"id", 1}});

  // Fewer than announced.
  std::string p2 = Put(2, dest.string(), "short.bin", 10)["path"];
  Data(2, "012345678");
  Send({{"t", "done"}, {"id", 2}});
  EXPECT_EQ(out.Wait(2, "err")["msg"], "transfer incomplete (9 of 10 bytes)");
  EXPECT_FALSE(fs::exists(p2));

  // Cancelled, replaced by a put with the same id, and left open at Close.
  std::string p3 = Put(3, dest.string(), "cancel.bin", 10)["path"];
  Data(3, "01");
  Send({{"t", "cancel"}, {"id", 3}});
  EXPECT_FALSE(fs::exists(p3));
  std::string p4 = Put(4, dest.string(), "first.bin", 10)["path"];
  Send({{"t", "put"}, {"id", 4}, {"dir", dest.string()}, {"name", "second.bin"}, {"size", 1}});
  EXPECT_FALSE(fs::exists(p4));
  EXPECT_TRUE(fs::exists(dest / "second.bin"));
  Data(4, std::string(3, 'x'));
  EXPECT_EQ(out.Wait(4, "err")["msg"], "received more data than announced");
  std::string p5 = Put(5, dest.string(), "open.bin", 10)["path"];
  host->Close();
  EXPECT_FALSE(fs::exists(p5));
  size_t n = out.Texts().size();
  // Ignored once closed.
  Send({{"t", "put"}, {"id", 6}, {"dir", dest.string()}, {"name", "after.bin"}, {"size", 1}});
  EXPECT_EQ(out.Texts().size(), n);
  EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(HostTest, ClipboardBatches) {
  std::vector<std::vector<std::string>> placed;
  host->SetOnClipboardFiles([&](const std::vector<std::string>& p) {
    placed.push_back(p);
    return base::Error();
  });
  auto upload = [&](uint32_t id, const std::string& dir) -> std::string {
    Json r = Put(id, dir, "f.txt", 1);
    if (r["t"] != "ready") return "err:" + r["msg"].get<std::string>();
    Data(id, "x");
    Send({{"t", "done"}, {"id", id}});
    return out.Wait(id, "saved")["path"];
  };
  std::string old = upload(1, "@clip/b0");
  std::string p = upload(2, "@clip/b1!");
  EXPECT_EQ(p, (t.path / "clip" / "b1" / "f.txt").string());
  EXPECT_FALSE(fs::exists(old));  // the older batch is gone
  EXPECT_EQ(fs::status(t.path / "clip").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(upload(3, "@clip/"), "err:invalid clipboard batch");
  EXPECT_EQ(upload(4, "@clip/" + std::string(41, 'a')), "err:invalid clipboard batch");

  struct {
    uint32_t id;
    std::vector<std::string> paths;
    std::string err;
  } cases[] = {{10, {old}, "not a received clipboard file"},
               {11, {}, "no files"},
               {12, {p, "/etc/passwd"}, "not a received clipboard file"},
               {13, {p}, ""}};
  for (auto& c : cases) {
    Send({{"t", "clipset"}, {"id", c.id}, {"paths", c.paths}});
    Json r = out.Wait(c.id);
    if (c.err.empty()) {
      EXPECT_EQ(r["t"], "clipset");
    } else {
      EXPECT_EQ(r["msg"], c.err);
    }
  }
  EXPECT_EQ(placed, (std::vector<std::vector<std::string>>{{p}}));

  host->SetOnClipboardFiles(nullptr);
  Send({{"t", "clipset"}, {"id", 14}, {"paths", {p}}});
  EXPECT_EQ(out.Wait(14, "err")["msg"], "clipboard sharing is off on the remote computer");
  Send({{"t", "clipoffer"}, {"id", 15}, {"offer", 1}, {"files", Json::array()}});
  EXPECT_EQ(out.Wait(15, "err")["msg"], "clipboard sharing is off on the remote computer");
}

TEST_F(HostTest, ClipRootOwnedByOthersIsRefused) {
  // A clipboard root that is a link (planted in a shared temp folder) is never cleaned out.
  fs::create_directory(t.path / "victim");
  WriteAll(t.path / "victim" / "keep.txt", "important");
  fs::create_directory_symlink(t.path / "victim", t.path / "clip");
  EXPECT_EQ(Put(1, "@clip/b1", "f.txt", 1)["msg"], "access denied");
  EXPECT_TRUE(fs::exists(t.path / "victim" / "keep.txt"));
}

TEST_F(HostTest, IgnoresJunk) {
  host->Message("not json", false);
  host->Message("{\"t\":\"nope\",\"id\":1}", false);
  host->Message("{\"t\":\"ls\",\"id\":\"x\"}", false);
  host->Message("{\"t\":\"pushed\",\"id\":2}", false);
  host->Message("ab", true);
  host->Message(Frame(77, "data"), true);
  host->Close();
  EXPECT_TRUE(out.Texts().empty());
}

}  // namespace

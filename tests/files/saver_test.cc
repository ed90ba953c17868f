/*
 * Drives files::Saver through real HTTP requests and checks the status, the reply text and the
 * files left on disk. The fixture puts a saver, rooted in a fresh temporary directory, behind a
 * testhttp::Server; its helpers chain the begin, data and end requests of a save, passing on the
 * id that begin returned. The saver's hooks only record their arguments, under a mutex because
 * requests are handled on the server's threads. A derived fixture repeats the setup with a tiny
 * file system as the download folder.
 */
#include <sched.h>
#include <sys/mount.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/json.h"
#include "files/saver.h"
#include "http_server.h"

namespace fs = std::filesystem;
using base::Json;

namespace {

// A file that cannot be opened reads as "", so comparing with expected contents also catches a
// missing file.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SaverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array, not a string literal.
    char tmpl[] = "/tmp/corvane-saver-XXXXXX";
    dir = ::mkdtemp(tmpl);
    files::User u;
    // Runs each operation directly, as the test process's own user.
    u.Run = [](const files::Op& op) { return op(); };
    u.Home = dir / "home";
    u.Downloads = dir / "home" / "Downloads";
    u.ClipDir = dir / "clip";
    saver = std::make_unique<files::Saver>([u]() -> base::Result<files::User> { return u; });
    saver->SetReveal([this](const std::string& p) {
      std::lock_guard<std::mutex> lk(mu);
      revealed.push_back(p);
      return base::Error();
    });
    saver->SetOnClipboardFiles([this](const std::vector<std::string>& p) {
      std::lock_guard<std::mutex> lk(mu);
      placed.push_back(p);
      return base::Error();
    });
    server = std::make_unique<testhttp::Server>(
        [this](files::HttpResponse& w, const files::HttpRequest& r) { saver->ServeHTTP(w, r); });
  }
  // The order matters: destroying the server joins its connection threads, whose handler uses the
  // saver, and only then may the saver and its directory go.
  void TearDown() override {
    server.reset();
    saver.reset();
    fs::remove_all(dir);
  }

  // Sends the X-Corvane header, without which every request is refused with 403 (see AccessRule).
  testhttp::Reply Post(const std::string& target, const std::string& body = "") {
    return testhttp::Do(server->Host(), "POST", target, {{"X-Corvane", "1"}}, body);
  }
  testhttp::Reply Get(const std::string& target) {
    return testhttp::Do(server->Host(), "GET", target, {{"X-Corvane", "1"}});
  }
  // begin; returns {id, path} or empty on failure.
  std::pair<std::string, std::string> Begin(const std::string& name, int64_t size,
                                            const std::string& clip = "") {
    auto r = Post("/begin", base::DumpJson(Json{{"name", name}, {"size", size}, {"clip", clip}}));
    if (r.status != 200) return {};
    EXPECT_EQ(r.headers["Content-Type"], "application/json");
    Json j = *base::ParseJson(r.body);
    return {j["id"], j["path"]};
  }
  // A whole save: begin, one data request, end. Returns the final path.
  std::string Save(const std::string& name, const std::string& data, const std::string& clip = "") {
    // Helpers that return a value can only use EXPECT; gtest's ASSERT macros need a void function.
    auto [id, path] = Begin(name, static_cast<int64_t>(data.size()), clip);
    EXPECT_EQ(Post("/data?id=" + id + "&off=0", data).status, 204);
    auto r = Post("/end?id=" + id);
    EXPECT_EQ(r.status, 200);
    return (*base::ParseJson(r.body))["path"];
  }

  fs::path dir;
  std::unique_ptr<files::Saver> saver;
  std::unique_ptr<testhttp::Server> server;
  // Guards revealed and placed, which the hooks fill and the tests read.
  std::mutex mu;
  std::vector<std::string> revealed;
  // One entry per call of the hook, each holding the paths of that call.
  std::vector<std::vector<std::string>> placed;
};

// The rows also pin down which check comes first. A foreign Origin on the unknown path /nope gives
// 403, not 404, so access is judged before routing; with the server's own address as Origin the
// same path gives 404. An empty X-Corvane counts as missing. PUT is refused outright, while GET or
// POST on a path meant for the other gives 405.
TEST_F(SaverTest, AccessRule) {
  std::string host = server->Host();
  struct {
    std::string method, target;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/begin", {}, 403, "forbidden\n"},
      {"POST", "/begin", {{"X-Corvane", ""}}, 403, "forbidden\n"},
      {"POST", "/nope", {{"X-Corvane", "1"}, {"Origin", "http://127.0.0.1:1"}}, 403, "forbidden\n"},
      {"PUT", "/begin", {{"X-Corvane", "1"}}, 403, "forbidden\n"},
      {"GET", "/begin", {{"X-Corvane", "1"}}, 405, "method not allowed\n"},
      {"POST", "/read", {{"X-Corvane", "1"}}, 405, "method not allowed\n"},
      {"POST",
       "/nope",
       {{"X-Corvane", "1"}, {"Origin", "http://" + host}},
       404,
       "404 page not found\n"},
      {"POST", "/pullfail?id=x&msg=y", {{"X-Corvane", "1"}}, 204, ""},
  };
  for (auto& c : cases) {
    // Calls Do directly because Post would add the header that some rows leave out.
    auto r = testhttp::Do(host, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(SaverTest, SavesInOrderAndResumes) {
  auto [id, path] = Begin("a.txt", 10);
  ASSERT_EQ(id.size(), 24u);
  EXPECT_EQ(path, (dir / "home" / "Downloads" / "a.txt").string());
  // The first save is still unfinished here, so its name is already taken from begin on, not from
  // end.
  EXPECT_EQ(Begin("a.txt", 0).second, (dir / "home" / "Downloads" / "a (2).txt").string());

  EXPECT_EQ(Post("/data?id=" + id + "&off=0", "0123").status, 204);
  // Four bytes have arrived, so the next offset must be 4. The repeated offset 0 is refused
  // without harming the save: the following request at 4 brings it to the announced 10 bytes.
  auto r = Post("/data?id=" + id + "&off=0", "0123");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "out of order\n");
  EXPECT_EQ(Post("/data?id=" + id + "&off=4", "456789").status, 204);
  r = Post("/end?id=" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ((*base::ParseJson(r.body))["path"], path);
  EXPECT_EQ(ReadAll(path), "0123456789");

  // Malformed JSON, wrong types and an overlong name give 400; a well-formed request whose name or
  // batch is unusable gives 500.
  struct {
    std::string body;
    int status;
    std::string text;
  } bad[] = {{R"({"name":"x","size":-1})", 400, "bad request\n"},
             {R"({"name":"x","size":"1"})", 400, "bad request\n"},
             {"{\"name\":\"" + std::string(5000, 'x') + "\"}", 400, "bad request\n"},
             {"nonsense", 400, "bad request\n"},
             {R"({"name":"...","size":1})", 500, "invalid file name\n"},
             {R"({"name":"x","size":1,"clip":"!!"})", 500, "invalid clipboard batch\n"},
             {R"({"name":"x","size":1,"pull":"p1"})", 400, "the paste was canceled\n"}};
  for (auto& c : bad) {
    auto b = Post("/begin", c.body);
    EXPECT_EQ(b.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(b.body, c.text) << c.body.substr(0, 60);
  }
  EXPECT_EQ(Post("/data?id=feed&off=0", "x").body, "unknown download\n");
  EXPECT_EQ(Post("/end?id=feed").body, "unknown download\n");
}

// Each block breaks a save in a different way and expects the partial file to be gone: too much
// data (4 bytes for 3), an early end (2 of 5), an abort, DiscardUnfinished and Close.
TEST_F(SaverTest, BrokenSavesAreDeleted) {
  auto [over, over_path] = Begin("over.bin", 3);
  auto r = Post("/data?id=" + over + "&off=0", "abcd");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "more data than announced\n");
  EXPECT_FALSE(fs::exists(over_path));
  // Offset 0 with one byte would suit a fresh save, so this answer shows that the id was dropped
  // along with the file.
  EXPECT_EQ(Post("/data?id=" + over + "&off=0", "a").body, "unknown download\n");

  auto [part, part_path] = Begin("part.bin", 5);
  EXPECT_EQ(Post("/data?id=" + part + "&off=0", "ab").status, 204);
  r = Post("/end?id=" + part);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "download incomplete\n");
  EXPECT_FALSE(fs::exists(part_path));

  auto [ab, ab_path] = Begin("abort.bin", 5);
  EXPECT_EQ(Post("/abort?id=" + ab).status, 204);
  EXPECT_FALSE(fs::exists(ab_path));
  // Aborting an unknown id succeeds too, so a client may abort without knowing whether the save
  // still exists.
  EXPECT_EQ(Post("/abort?id=unknown").status, 204);

  // The page that wrote it went away: its unfinished save goes, the saver stays in service.
  auto [gone, gone_path] = Begin("gone.bin", 5);
  EXPECT_EQ(Post("/data?id=" + gone + "&off=0", "ab").status, 204);
  saver->DiscardUnfinished();
  EXPECT_FALSE(fs::exists(gone_path));
  // Offset 2 is the correct next one; the refusal therefore comes from the forgotten id, not from
  // the order.
  EXPECT_EQ(Post("/data?id=" + gone + "&off=2", "cde").body, "unknown download\n");
  EXPECT_EQ(ReadAll(Save("next.bin", "abc")), "abc");

  auto [open, open_path] = Begin("open.bin", 5);
  std::string done = Save("done.bin", "xyz");
  saver->Close();
  EXPECT_FALSE(fs::exists(open_path));
  EXPECT_EQ(ReadAll(done), "xyz");
}

// On a small file system of its own: the test process moves to a mount namespace of its own
// before the saver's threads start, so that they see the mount too.
class SaverOnSmallDisk : public SaverTest {
 protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    // Makes the mounts private, so that the tmpfs below does not propagate back to the namespace
    // the process came from.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    SaverTest::SetUp();
    downloads = dir / "home" / "Downloads";
    fs::create_directories(downloads);
    ASSERT_EQ(::mount("tmpfs", downloads.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
    mounted = true;
  }
  // gtest calls this even when SetUp skipped or failed, hence both checks. The unmount comes first
  // because remove_all cannot delete a mount point, and it is lazy so that files still open do not
  // block it.
  void TearDown() override {
    if (mounted) ::umount2(downloads.c_str(), MNT_DETACH);
    if (saver) SaverTest::TearDown();
  }
  fs::path downloads;
  bool mounted = false;
};

// The disk fills up while a download is saved (another program wrote to it meanwhile): the
// write fails with the system's own words, the partial file is gone rather than left
// truncated under its name, and the next save that fits works. A save that cannot fit is
// refused before anything is written.
TEST_F(SaverOnSmallDisk, DiskFullWhileSaving) {
  // On the 256 KiB disk the announced 160 KiB fit at begin. The other program's 200 KiB then leave
  // at most 56 KiB, so the data request runs out of space; later the 100 KiB of huge.bin are
  // refused at begin for the same reason.
  const std::string data(160 * 1024, 'd');
  auto [id, path] = Begin("big.bin", int64_t(data.size()));
  ASSERT_FALSE(id.empty());
  {
    // The block closes the stream, so its data is on the disk before the save goes on.
    std::ofstream other(downloads / "other.bin", std::ios::binary);
    other << std::string(200 * 1024, 'o');
  }
  auto r = Post("/data?id=" + id + "&off=0", data);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "No space left on device\n");
  EXPECT_FALSE(fs::exists(path));

  auto refused = Post(
      "/begin", base::DumpJson(Json{{"name", "huge.bin"}, {"size", 100 * 1024}, {"clip", ""}}));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "not enough free space on this computer\n");
  fs::remove(downloads / "other.bin");
  EXPECT_EQ(ReadAll(Save("small.txt", "fits")), "fits");
}

TEST_F(SaverTest, ShowOnlySavedFiles) {
  std::string p = Save("shown.txt", "hi");
  auto r = Post("/show?path=" + std::string("/etc/passwd"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "unknown file\n");
  EXPECT_EQ(Post("/show?path=" + p).status, 204);
  std::lock_guard<std::mutex> lk(mu);
  // Exactly one entry: the refused path never reached the hook.
  EXPECT_EQ(revealed, std::vector<std::string>{p});
}

TEST_F(SaverTest, ReadsOnlyOfferedFiles) {
  fs::create_directories(dir / "src");
  std::ofstream(dir / "src" / "a.txt") << "0123456789";
  std::ofstream(dir / "src" / "b.txt") << "b";
  std::string a = (dir / "src" / "a.txt").string();
  std::string b = (dir / "src" / "b.txt").string();
  EXPECT_EQ(Get("/read?path=" + a + "&off=0&n=4").body, "file not offered\n");
  saver->Offer({a});
  // The file has 10 bytes. Offset 8 with n=100 returns the two that remain, and an offset past the
  // end returns an empty 200. The largest n is 8388608 (8 MiB); one more is a bad range, as is a
  // missing n. An offset that is not a number reads as 0.
  struct {
    std::string query;
    int status;
    std::string body;
  } cases[] = {{"&off=2&n=3", 200, "234"},
               {"&off=8&n=100", 200, "89"},
               {"&off=20&n=5", 200, ""},
               {"&off=0&n=0", 400, "bad range\n"},
               {"&off=0", 400, "bad range\n"},
               {"&off=-1&n=1", 400, "bad range\n"},
               {"&off=0&n=8388609", 400, "bad range\n"},
               {"&off=x&n=8388608", 200, "0123456789"}};
  for (auto& c : cases) {
    auto r = Get("/read?path=" + a + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(r.headers["Content-Type"], "application/octet-stream");
    }
  }
  // A new offer replaces the previous one, so a.txt can no longer be read.
  saver->Offer({b});
  EXPECT_EQ(Get("/read?path=" + a + "&off=0&n=4").body, "file not offered\n");
  EXPECT_EQ(Get("/read?path=" + b + "&off=0&n=4").body, "b");
}

TEST_F(SaverTest, ClipboardBatches) {
  std::string old = Save("f.txt", "1", "b1");
  EXPECT_EQ(old, (dir / "clip" / "b1" / "f.txt").string());
  std::string p = Save("f.txt", "2", "b2");
  // Saving into batch b2 removed the file of batch b1.
  EXPECT_FALSE(fs::exists(old));
  std::string plain = Save("plain.txt", "3");

  // Neither the file of the replaced batch nor an ordinary download may go on the clipboard; only
  // the last row reaches the hook, which is why placed holds a single entry below.
  struct {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {base::DumpJson(Json{{"paths", {old}}}), 400, "not a received clipboard file\n"},
      {base::DumpJson(Json{{"paths", {plain}}}), 400, "not a received clipboard file\n"},
      {R"({"paths":[]})", 400, "no files\n"},
      {R"({"paths":"x"})", 400, "bad request\n"},
      {base::DumpJson(Json{{"paths", {p}}}), 204, ""},
  };
  for (auto& c : cases) {
    auto r = Post("/clipset", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(placed, (std::vector<std::vector<std::string>>{{p}}));
  }
  auto r = Post("/clipoffer", R"({"offer":1,"files":[{"name":"a","size":1}]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "this computer can't hold files on the clipboard before they arrive\n");
  // A negative offer number is reported as a bad request, ahead of the answer that files can't be
  // held.
  EXPECT_EQ(Post("/clipoffer", R"({"offer":-1})").body, "bad request\n");
}

// What a save may take: a clipboard copy at most 4 GiB in all, and no more than the disk holds.
TEST_F(SaverTest, RefusesWhatCannotFit) {
  const int64_t gib = int64_t{1} << 30;
  // The rows build on each other. In batch b2 one byte is already announced, so another 4 GiB goes
  // one byte over the limit although that size alone would be allowed; b3 starts counting from
  // zero. The last row has no batch, so the 4 GiB limit does not apply and its 2^60 bytes fail on
  // disk space instead.
  struct {
    std::string name;
    int64_t size;
    std::string clip;
    int status;
    std::string text;
  } cases[] = {
      {"over.bin", 4 * gib + 1, "b1", 400, "the copied files are larger than 4 GB\n"},
      {"one.bin", 1, "b2", 200, ""},
      {"rest.bin", 4 * gib, "b2", 400, "the copied files are larger than 4 GB\n"},
      {"new.bin", 1, "b3", 200, ""},
      {"huge.bin", int64_t{1} << 60, "", 500, "not enough free space on this computer\n"},
  };
  for (auto& c : cases) {
    auto r =
        Post("/begin", base::DumpJson(Json{{"name", c.name}, {"size", c.size}, {"clip", c.clip}}));
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.text) << c.name;
    }
  }
  // A refused begin must not leave an empty file under the name.
  EXPECT_FALSE(fs::exists(dir / "home" / "Downloads" / "huge.bin"));
}

}  // namespace

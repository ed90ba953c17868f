#include "update/update.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"

namespace update {
namespace {

namespace fs = std::filesystem;

// An HTTP server on loopback that answers every request with one fixed response.
class TinyServer {
 public:
  explicit TinyServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t r = ::read(c, buf, sizeof buf);
          if (r <= 0) break;
          req.append(buf, static_cast<size_t>(r));
        }
        auto sp = req.find(' ');
        {
          std::lock_guard<std::mutex> lk(mu_);
          lastPath_ = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
        }
        size_t off = 0;
        while (off < response_.size()) {
          ssize_t w = ::write(c, response_.data() + off, response_.size() - off);
          if (w <= 0) break;
          off += static_cast<size_t>(w);
        }
        ::close(c);
      }
    });
  }
  ~TinyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Address() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  std::string lastPath() {
    std::lock_guard<std::mutex> lk(mu_);
    return lastPath_;
  }

 private:
  std::string response_;
  int fd_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string lastPath_;
};

std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = base::Ed25519Generate();
    SetReleaseKeyForTesting(base::Base64Encode(key_.Public()));
    char tmpl[] = "/tmp/corvane-update-XXXXXX";
    dir_ = std::string(mkdtemp(tmpl)) + "/update";
  }
  void TearDown() override {
    SetReleaseKeyForTesting(std::nullopt);
    fs::remove_all(fs::path(dir_).parent_path());
  }
  proto::Update Offer(const std::string& body, std::string url = "/updates/corvane-1.2.0.tar.gz") {
    proto::Update u;
    u.Version = "1.2.0";
    u.URL = std::move(url);
    u.Size = static_cast<int64_t>(body.size());
    u.SHA256 = base::HexEncode(base::Sha256(body));
    u.Signature = base::Base64Encode(
        base::Ed25519Sign(key_.priv, SignedText(kPlatformKey, u.Version, u.SHA256)));
    return u;
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    if (!fs::exists(dir_)) return out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    return out;
  }

  base::Ed25519Key key_;
  std::string dir_;
};

TEST_F(UpdateTest, DownloadsAndVerifiesSignedPackage) {
  std::string body(100000, 'x');
  TinyServer srv(Ok(body));
  proto::Update offer = Offer(body);
  offer.SHA256 = Upper(offer.SHA256);  // the digest may be given in either case
  auto path = Download(base::Context::Background(), srv.Address(), offer, dir_);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(*path, dir_ + "/corvane-1.2.0.tar.gz");
  EXPECT_EQ(*base::ReadFile(*path), body);
  EXPECT_EQ(srv.lastPath(), "/updates/corvane-1.2.0.tar.gz");
  EXPECT_EQ(Files(), std::vector<std::string>{"corvane-1.2.0.tar.gz"});
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(UpdateTest, RefusesBadOffersWithoutLeavingAPackage) {
  const std::string body = "package bytes";
  struct Case {
    std::string name;
    std::function<void(proto::Update&)> mutate;
    std::string response;
    std::string err;
  } cases[] = {
      {"size zero", [](proto::Update& u) { u.Size = 0; }, Ok(body), "update: unreasonable size 0"},
      {"size negative", [](proto::Update& u) { u.Size = -5; }, Ok(body),
       "update: unreasonable size -5"},
      {"size too big", [](proto::Update& u) { u.Size = 314572801; }, Ok(body),
       "update: unreasonable size 314572801"},
      {"url with scheme", [](proto::Update& u) { u.URL = "https://example.com/updates/x"; },
       Ok(body), "update: bad download path"},
      {"path outside", [](proto::Update& u) { u.URL = "/etc/passwd"; }, Ok(body),
       "update: bad download path"},
      {"dot-dot name", [](proto::Update& u) { u.URL = "/updates/.."; }, Ok(body),
       "update: bad file name"},
      {"colon name", [](proto::Update& u) { u.URL = "/updates/a:b"; }, Ok(body),
       "update: bad file name"},
      {"one byte more", [](proto::Update&) {}, Ok(body + "!"), "update: size 14, expected 13"},
      {"one byte less", [](proto::Update&) {}, Ok(body.substr(1)), "update: size 12, expected 13"},
      {"checksum", [](proto::Update&) {}, Ok("Package bytes"), "update: checksum mismatch"},
      {"upper-case signed digest",
       [&](proto::Update& u) {
         u.Signature = base::Base64Encode(
             base::Ed25519Sign(key_.priv, SignedText(kPlatformKey, u.Version, Upper(u.SHA256))));
       },
       Ok(body), "update: signature is not from Kestrowan's release key"},
      {"other version", [](proto::Update& u) { u.Version = "1.2.1"; }, Ok(body),
       "update: signature is not from Kestrowan's release key"},
      {"garbage signature", [](proto::Update& u) { u.Signature = "!!"; }, Ok(body),
       "update: signature is not from Kestrowan's release key"},
      {"not found", [](proto::Update&) {},
       "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nConnection: close\r\n\r\nno\n",
       "update: download: 404 Not Found"},
  };
  for (auto& c : cases) {
    TinyServer srv(c.response);
    proto::Update offer = Offer(body);
    c.mutate(offer);
    auto r = Download(base::Context::Background(), srv.Address(), offer, dir_);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
    EXPECT_TRUE(Files().empty()) << c.name;
  }
}

TEST_F(UpdateTest, BuildWithoutReleaseKeyNeverDownloads) {
  SetReleaseKeyForTesting("not a key");
  EXPECT_FALSE(publicKey().has_value());
  std::string body = "abc";
  TinyServer srv(Ok(body));
  auto r = Download(base::Context::Background(), srv.Address(), Offer(body), dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "update: this build has no release key");
  EXPECT_TRUE(Files().empty());
}

TEST(SignedText, IsExact) {
  EXPECT_EQ(SignedText("linux-x86_64", "1.0.0", "ab"),
            "corvane-update-v1\nlinux-x86_64\n1.0.0\nab");
}

}  // namespace
}  // namespace update

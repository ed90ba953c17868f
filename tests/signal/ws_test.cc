// The WebSocket transport: proxy selection, a dial through an HTTP CONNECT proxy, "wss" with
// a certificate made here, and the inbound size limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "base/fs.h"
#include "testutil.h"

namespace {

using namespace testutil;

TEST(Proxy, Selection) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme, host, port, want;
  };
  std::vector<Case> cases = {
      {{}, "ws", "example.org", "80", ""},
      {{{"http_proxy", "proxy:3128"}}, "ws", "example.org", "80", "http://proxy:3128"},
      {{{"HTTP_PROXY", "http://p:1"}}, "ws", "example.org", "80", "http://p:1"},
      {{{"http_proxy", "http://p:1"}}, "wss", "example.org", "443", ""},
      {{{"https_proxy", "http://s:2"}, {"http_proxy", "http://p:1"}},
       "wss",
       "example.org",
       "443",
       "http://s:2"},
      {{{"all_proxy", "http://a:3"}}, "wss", "example.org", "443", "http://a:3"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "example.org"}},
       "ws",
       "www.example.org",
       "80",
       ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", ".example.org"}}, "ws", "example.org", "80", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "ample.org"}},
       "ws",
       "example.org",
       "80",
       "http://p:1"},
      {{{"http_proxy", "http://p:1"}, {"NO_PROXY", "*"}}, "ws", "example.org", "80", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8, other"}},
       "ws",
       "10.1.2.3",
       "80",
       ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}},
       "ws",
       "11.1.2.3",
       "80",
       "http://p:1"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "example.org:8080"}},
       "ws",
       "example.org",
       "80",
       "http://p:1"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "example.org:8080"}},
       "ws",
       "example.org",
       "8080",
       ""},
  };
  for (auto& tc : cases) {
    auto got = sig::ProxyFor(tc.scheme, tc.host, tc.port, [&](const char* name) -> const char* {
      auto it = tc.env.find(name);
      return it == tc.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, tc.want) << tc.scheme << "://" << tc.host << ":" << tc.port;
  }
}

// A CONNECT-only HTTP proxy on loopback that remembers the requests it tunnelled.
class TinyProxy {
 public:
  TinyProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    th_ = std::thread([this] { Serve(); });
  }
  ~TinyProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
    for (auto& t : pipes_) t.join();
  }

  int port = 0;
  std::mutex mu;
  std::vector<std::string> requests;

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
      {
        std::lock_guard<std::mutex> lk(mu);
        requests.push_back(head);
      }
      auto hostport = head.substr(8, head.find(' ', 8) - 8);
      int port = std::stoi(hostport.substr(hostport.rfind(':') + 1));
      int up = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::string no = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
        (void)!::write(c, no.data(), no.size());
        ::close(c);
        continue;
      }
      std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!::write(c, ok.data(), ok.size());
      auto pump = [](int from, int to) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(from, buf, sizeof buf)) > 0)
          if (::write(to, buf, n) != n) break;
        ::shutdown(to, SHUT_WR);
      };
      pipes_.emplace_back([=] {
        std::thread back(pump, up, c);
        pump(c, up);
        back.join();
        ::close(up);
        ::close(c);
      });
    }
  }

  int fd_;
  std::thread th_;
  std::vector<std::thread> pipes_;
};

TEST(Transport, DialsThroughConnectProxy) {
  TinyProxy proxy;
  auto srv = StartServer();
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port)).c_str(), 1);
  auto c = Dial(srv.url, *identity::Identity::Ephemeral());
  ::unsetenv("http_proxy");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::lock_guard<std::mutex> lk(proxy.mu);
  ASSERT_EQ(proxy.requests.size(), 1u);
  std::string want = "CONNECT 127.0.0.1:" + std::to_string(srv.srv->Port()) + " HTTP/1.1\r\n";
  EXPECT_EQ(proxy.requests[0].substr(0, want.size()), want);
  (*c)->Close();
}

// A self-signed certificate for 127.0.0.1 and its key, as PEM.
std::pair<std::string, std::string> SelfSigned() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, val] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                          std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, val);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, n);
    BIO_free(b);
    return s;
  };
  std::string cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  std::string k =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return {cert, k};
}

TEST(Transport, SecureWebSocketWithTrustedCertificate) {
  auto [cert, key] = SelfSigned();
  auto dir = ::testing::TempDir();
  std::string certFile = dir + "/cert" + std::to_string(::getpid()) + ".pem";
  std::string keyFile = dir + "/key" + std::to_string(::getpid()) + ".pem";
  ASSERT_FALSE(base::WriteFileAtomic(certFile, cert));
  ASSERT_FALSE(base::WriteFileAtomic(keyFile, key));
  server::Config cfg;
  cfg.certFile = certFile;
  cfg.keyFile = keyFile;
  auto srv = StartServer(cfg);
  std::string url = "wss://127.0.0.1:" + std::to_string(srv.srv->Port()) + "/ws";

  auto untrusted = Dial(url, *identity::Identity::Ephemeral());
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().Message().find("tls: "), std::string::npos)
      << untrusted.error().Message();

  sig::ClientOptions opt;
  opt.rootCAs = cert;
  auto a = Dial(url, *identity::Identity::Ephemeral(), opt);
  auto b = Dial(url, *identity::Identity::Ephemeral(), opt);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok());
  auto fut = std::async(std::launch::async,
                        [&] { return (*a)->Connect(base::Context::Background(), (*b)->ID()); });
  auto sb = Pop((*b)->Incoming()).Accept();
  auto sa = fut.get();
  ASSERT_TRUE(sa.ok() && sb.ok());
  ASSERT_FALSE((*sb)->Send(proto::RTC{"answer", "sdp", ""}));
  EXPECT_EQ(proto::DecodeRTC(Pop((*sa)->Signals()))->SDP, "sdp");
}

TEST(Transport, ReadLimitAndDeadline) {
  FakeServer fake;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto fut = std::async(std::launch::async, [&] { return sig::DialWebSocket(ctx, fake.url); });
  auto server = fake.Accept();
  auto client = fut.get();
  ASSERT_TRUE(client.ok() && server);
  (*client)->SetReadLimit(100);
  ASSERT_FALSE(server->Write(std::string(100, 'a'), Soon()));
  auto ok = (*client)->Read();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 100u);
  ASSERT_FALSE(server->Write(std::string(101, 'a'), Soon()));
  EXPECT_FALSE((*client)->Read().ok());

  // A read deadline that passes fails the pending read with the timeout text.
  auto fut2 = std::async(std::launch::async, [&] { return sig::DialWebSocket(ctx, fake.url); });
  auto server2 = fake.Accept();
  auto client2 = fut2.get();
  ASSERT_TRUE(client2.ok());
  (*client2)->SetReadDeadline(base::Clock::now() + 50ms);
  auto r = (*client2)->Read();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "i/o timeout");
  cancel();
}

}  // namespace

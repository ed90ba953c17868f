// A bare WebSocket client over a POSIX socket bound to a chosen loopback source address, so
// that a test can play many devices from many addresses and send exactly the bytes it wants.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "identity/identity.h"
#include "proto/proto.h"

namespace rawws {

using namespace std::chrono_literals;

// A TCP connection from `src` to 127.0.0.1:port; -1 on failure.
inline int ConnectFrom(const std::string& src, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, src.c_str(), &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One HTTP/1.1 request over a fresh loopback connection; the whole response text (empty when
// nothing answered). The servers close after one response.
inline std::string HttpExchange(int port, const std::string& target,
                                const std::string& method = "GET") {
  int fd = ConnectFrom("127.0.0.1", port);
  if (fd < 0) return "";
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// True when the peer closed the connection (or reset it) within `timeout`, reading and
// dropping whatever arrives first.
inline bool ClosedWithin(int fd, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (::read(fd, buf, sizeof buf) <= 0) return true;
  }
}

class Conn {
 public:
  // Opens a WebSocket to /ws from src; null when the server refuses or closes.
  static std::unique_ptr<Conn> Open(int port, const std::string& src) {
    int fd = ConnectFrom(src, port);
    if (fd < 0) return nullptr;
    auto c = std::unique_ptr<Conn>(new Conn(fd));
    std::string req =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!c->WriteAll(req)) return nullptr;
    // The response headers end with an empty line.
    while (c->buf_.find("\r\n\r\n") == std::string::npos)
      if (!c->Fill(10s)) return nullptr;
    size_t end = c->buf_.find("\r\n\r\n") + 4;
    if (c->buf_.compare(0, 12, "HTTP/1.1 101") != 0) return nullptr;
    c->buf_.erase(0, end);
    return c;
  }
  ~Conn() { ::close(fd_); }

  // One masked text frame.
  bool Send(std::string_view text) {
    std::string f;
    f += static_cast<char>(0x81);
    size_t n = text.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < n; ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
    return WriteAll(f);
  }
  bool Send(const proto::Message& m) { return Send(*proto::Encode(m)); }

  // The next data message, put together from its frames (control frames are skipped);
  // nullopt at the end or on timeout.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 10s) {
    std::string msg;
    for (;;) {
      while (buf_.size() < 2 || buf_.size() < Header() + Length())
        if (!Fill(timeout)) return std::nullopt;
      unsigned op = static_cast<unsigned char>(buf_[0]) & 0x0f;
      bool fin = static_cast<unsigned char>(buf_[0]) & 0x80;
      std::string payload = buf_.substr(Header(), Length());
      buf_.erase(0, Header() + Length());
      if (op == 8) return std::nullopt;
      if (op >= 8) continue;
      msg += payload;
      if (fin) return msg;
    }
  }
  proto::Message ReadMsg(std::chrono::milliseconds timeout = 10s) {
    auto t = Read(timeout);
    if (!t) return {};
    auto m = proto::Decode(*t);
    return m ? *m : proto::Message{};
  }

  // Plays the sign-in with `id`; the device ID, or empty when refused.
  std::string SignIn(identity::Identity& id) {
    proto::Message hello;
    hello.Type = "hello";
    hello.PubKey = id.PublicKey();
    hello.Version = proto::kVersion;
    if (!Send(hello)) return "";
    auto ch = ReadMsg();
    if (ch.Type != "challenge") return "";
    proto::Message auth;
    auth.Type = "auth";
    auth.Signature = base::Base64Encode(id.Sign(proto::AuthMessage(ch.Nonce)));
    if (!Send(auth)) return "";
    auto w = ReadMsg();
    return w.Type == "welcome" ? w.ID : "";
  }

  int fd() const { return fd_; }

 private:
  explicit Conn(int fd) : fd_(fd) {}

  size_t Header() const {
    unsigned n = static_cast<unsigned char>(buf_[1]) & 0x7f;
    return n == 126 ? 4 : n == 127 ? 10 : 2;
  }
  size_t Length() const {
    unsigned n = static_cast<unsigned char>(buf_[1]) & 0x7f;
    if (n < 126) return n;
    if (buf_.size() < Header()) return SIZE_MAX / 2;
    size_t len = 0;
    for (size_t i = 2; i < Header(); ++i) len = len << 8 | static_cast<unsigned char>(buf_[i]);
    return len;
  }
  bool Fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool WriteAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int fd_;
  std::string buf_;
};

}  // namespace rawws

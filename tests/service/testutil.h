// Helpers for the service tests: a scratch configuration directory, a tiny HTTP server on
// loopback that answers every request with a fixed status (for the health probes), and a TCP
// relay in front of a server that can slow down new connections and cut open ones.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace testutil {

// Moves the calling process into a network namespace of its own with only loopback up, so
// fixed ports cannot collide with anyone else's. Every test case runs in a process of its
// own, so this affects only the case that calls it.
inline bool EnterPrivateNetwork(std::string* why) {
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  if (!ok) *why = "bringing lo up failed";
  return ok;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "svctest.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class HttpStub {
 public:
  // Answers with `status` after `delay`.
  explicit HttpStub(int status, std::chrono::milliseconds delay = {})
      : status_(status), delay_(delay) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { Loop(); });
  }
  ~HttpStub() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
  }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int hits() const { return hits_; }

 private:
  void Loop() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, n);
      }
      ++hits_;
      std::this_thread::sleep_for(delay_);
      std::string body = "ok";
      std::string resp = "HTTP/1.1 " + std::to_string(status_) +
                         " X\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, resp.data(), resp.size());
      close(c);
    }
  }

  int status_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::thread th_;
};

// Forwards every connection on a loopback port to `upstream`. New connections wait `delay`
// before they are forwarded (so a health probe through the relay takes at least that long);
// Cut drops the connections that are open, while new ones are still accepted.
class TcpRelay {
 public:
  explicit TcpRelay(int upstream) : upstream_(upstream) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~TcpRelay() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accepter_.join();
    Cut();
    std::list<std::thread> pumps;
    {
      std::lock_guard<std::mutex> lk(mu_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  void SetDelay(std::chrono::milliseconds d) { delay_ = d.count(); }
  void Cut() {
    std::lock_guard<std::mutex> lk(mu_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }

 private:
  void Accept() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      std::lock_guard<std::mutex> lk(mu_);
      pumps_.emplace_back([this, c] { Pump(c); });
    }
  }
  void Pump(int c) {
    for (long waited = 0; waited < delay_ && !stop_; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int u = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(upstream_));
    bool ok = !stop_ && connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      open_.insert(c);
      open_.insert(u);
    }
    char buf[16384];
    while (ok && !stop_) {
      pollfd p[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
      if (poll(p, 2, 100) < 0) break;
      for (int i = 0; i < 2 && ok; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || write(p[1 - i].fd, buf, size_t(n)) != n) ok = false;
      }
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      open_.erase(c);
      open_.erase(u);
    }
    close(c);
    close(u);
  }

  const int upstream_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<long> delay_{0};
  std::mutex mu_;
  std::set<int> open_;
  std::list<std::thread> pumps_;
  std::thread accepter_;
};

}  // namespace testutil

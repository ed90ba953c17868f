// The single-instance endpoint: the running copy listens on 127.0.0.1:21119; a second launch
// sends "show\n" and leaves once the first answers "ok\n".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <set>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "base/fs.h"

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kShow = "show\n";
constexpr std::string_view kOK = "ok\n";
constexpr auto kExchangeDeadline = 2s;
constexpr auto kConnectTimeout = 1s;

int MillisLeft(base::Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until fd is ready for events or the deadline passes.
bool WaitReady(int fd, short events, base::Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, MillisLeft(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// One read of at most n bytes on a non-blocking socket; -1 on error or deadline.
ssize_t ReadOnce(int fd, char* buf, size_t n, base::Clock::time_point deadline) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitReady(fd, POLLIN, deadline)) return -1;
  }
}

bool WriteAll(int fd, std::string_view data, base::Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w > 0) {
      data.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

bool MakeAddr(const std::string& host, int port, sockaddr_in& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1;
}

void HandleConn(int fd, App& app) {
  auto deadline = base::Clock::now() + kExchangeDeadline;
  char buf[8];
  ssize_t n = SetNonBlocking(fd) ? ReadOnce(fd, buf, sizeof buf, deadline) : -1;
  if (n == static_cast<ssize_t>(kShow.size()) && std::string_view(buf, kShow.size()) == kShow) {
    app.RequestShow();
    WriteAll(fd, kOK, deadline);
  }
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, int port) {
  sockaddr_in sa;
  if (!MakeAddr(host, port, sa)) return base::Error::New("listen: bad address " + host);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::New(std::string("listen: ") + std::strerror(errno));
  // Like the common servers: a previous copy's connections in TIME_WAIT must not keep a
  // restarted copy off the endpoint. Linux still refuses a second listener.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return base::Error::New("listen tcp " + host + ":" + std::to_string(port) + ": " +
                            std::strerror(e));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return std::unique_ptr<Listener>(new Listener(fd, ntohs(sa.sin_port)));
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

void Listener::Close() {
  // shutdown wakes a thread blocked in accept (it fails with EINVAL); the descriptor stays
  // valid until the destructor so that thread never sees a reused number.
  ::shutdown(fd_, SHUT_RDWR);
}

int Listener::Accept() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return -1;
  }
}

void ServeInstance(Listener& ln, App& app) {
  struct Conn {
    std::thread th;
    std::atomic<bool> done{false};
  };
  std::list<Conn> conns;
  std::mutex mu;
  std::set<int> open;  // connections still being answered, cut short when we stop

  for (;;) {
    int fd = ln.Accept();
    // Reap finished connection threads as we go.
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done.load()) {
        it->th.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    if (fd < 0) break;
    {
      std::lock_guard<std::mutex> lk(mu);
      open.insert(fd);
    }
    Conn& c = conns.emplace_back();
    c.th = std::thread([fd, &app, &mu, &open, &c] {
      HandleConn(fd, app);
      {
        std::lock_guard<std::mutex> lk(mu);
        open.erase(fd);
      }
      ::close(fd);
      c.done.store(true);
    });
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    for (int fd : open) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& c : conns) c.th.join();
}

bool AskRunningToShow(const std::string& host, int port) {
  sockaddr_in sa;
  if (!MakeAddr(host, port, sa)) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!WaitReady(fd, POLLOUT, base::Clock::now() + kConnectTimeout)) return false;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) return false;
  }
  auto deadline = base::Clock::now() + kExchangeDeadline;
  if (!WriteAll(fd, kShow, deadline)) return false;
  char buf[3];
  ssize_t n = ReadOnce(fd, buf, sizeof buf, deadline);
  return n == static_cast<ssize_t>(kOK.size()) && std::string_view(buf, kOK.size()) == kOK;
}

}  // namespace app

// The single-instance guard. The running copy holds a lock in a directory of its user's own
// and listens on a Unix socket beside it; a second launch of the same user finds the lock
// taken, sends "show\n" on the socket and leaves once the first answers "ok\n". The older
// endpoint, TCP 127.0.0.1:21119, is still served when it is free, but it is shared by every
// user of the machine: it is trusted only when its socket belongs to this user.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>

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

bool MakeUnixAddr(const std::string& path, sockaddr_un& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  return true;
}

long PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<long>(cred.uid);
}

// The /proc/net/tcp form of an IPv4 address and port ("0100007F:52BF").
std::string ProcAddr(const sockaddr_in& sa) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X:%04X", static_cast<unsigned>(sa.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(sa.sin_port)));
  return buf;
}

// The owner of the first socket in the kernel's TCP tables that matches, -1 when none does.
long TcpOwner(const std::function<bool(const std::string& local, const std::string& remote,
                                       const std::string& state)>& match) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      long uid = -1;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
        continue;
      if (match(local, remote, state)) return uid;
    }
  }
  return -1;
}

void HandleConn(int fd, const Listener& ln, App& app) {
  auto deadline = base::Clock::now() + kExchangeDeadline;
  // Strangers get nothing, not even a read.
  if (!ln.SameUser(fd)) return;
  char buf[8];
  ssize_t n = SetNonBlocking(fd) ? ReadOnce(fd, buf, sizeof buf, deadline) : -1;
  if (n == static_cast<ssize_t>(kShow.size()) && std::string_view(buf, kShow.size()) == kShow) {
    app.RequestShow();
    WriteAll(fd, kOK, deadline);
  }
}

// Sends "show\n" on a connected socket and reads the answer.
bool Exchange(int fd) {
  auto deadline = base::Clock::now() + kExchangeDeadline;
  if (!WriteAll(fd, kShow, deadline)) return false;
  char buf[3];
  ssize_t n = ReadOnce(fd, buf, sizeof buf, deadline);
  return n == static_cast<ssize_t>(kOK.size()) && std::string_view(buf, kOK.size()) == kOK;
}

// Whether path is a directory of this user's that nobody else may write to or enter.
bool OwnPrivateDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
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

base::Result<std::unique_ptr<Listener>> Listener::ListenUnix(const std::string& path) {
  sockaddr_un sa;
  if (!MakeUnixAddr(path, sa)) return base::Error::New("listen: socket path too long: " + path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::New(std::string("listen: ") + std::strerror(errno));
  // What is left there belongs to a copy that has ended: the caller holds the lock.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return base::Error::New("listen unix " + path + ": " + std::strerror(e));
  }
  return std::unique_ptr<Listener>(new Listener(fd, 0, path));
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

bool Listener::SameUser(int conn) const {
  const long me = static_cast<long>(::geteuid());
  if (!path_.empty()) return PeerUid(conn) == me;
  sockaddr_in peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  if (::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
      ::getsockname(conn, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      peer.sin_family != AF_INET)
    return false;
  // The connecting socket, seen from its own side.
  const std::string from = ProcAddr(peer), to = ProcAddr(local);
  return TcpOwner([&](const std::string& l, const std::string& r, const std::string&) {
           return l == from && r == to;
         }) == me;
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
  for (;;) {
    int fd = ln.Accept();
    if (fd < 0) break;
    HandleConn(fd, ln, app);
    ::close(fd);
  }
}

UserInstance::~UserInstance() {
  // The socket file goes while the lock is still held: a copy starting now finds neither.
  if (listener) ::unlink(listener->Path().c_str());
  listener.reset();
  if (lockFd >= 0) ::close(lockFd);
}

std::string InstanceDir(const std::string& configDir) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && run[0] == '/' && OwnPrivateDir(run)) {
    std::string dir = std::string(run) + "/corvane";
    ::mkdir(dir.c_str(), 0700);
    if (OwnPrivateDir(dir)) return dir;
  }
  return configDir;
}

base::Result<std::unique_ptr<UserInstance>> TakeUserInstance(const std::string& dir) {
  auto u = std::make_unique<UserInstance>();
  std::string lock = dir + "/" + kInstanceLock;
  u->lockFd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (u->lockFd < 0) return base::Error::New("open " + lock + ": " + std::strerror(errno));
  while (::flock(u->lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unique_ptr<UserInstance>();
    return base::Error::New("lock " + lock + ": " + std::strerror(errno));
  }
  auto ln = Listener::ListenUnix(dir + "/" + kInstanceSocket);
  if (!ln) return ln.error();
  u->listener = std::move(*ln);
  return u;
}

bool AskUserCopyToShow(const std::string& dir) {
  sockaddr_un sa;
  if (!MakeUnixAddr(dir + "/" + kInstanceSocket, sa)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    if (!WaitReady(fd, POLLOUT, base::Clock::now() + kConnectTimeout)) return false;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) return false;
  }
  if (PeerUid(fd) != static_cast<long>(::geteuid())) return false;
  return Exchange(fd);
}

long ListeningOwner(int port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(port));
  return TcpOwner([&](const std::string& l, const std::string&, const std::string& state) {
    return state == "0A" && l.size() > 5 && l.compare(l.size() - 5, 5, want) == 0;
  });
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
  return Exchange(fd);
}

}  // namespace app

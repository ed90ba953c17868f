// Readiness for systemd: a real corvane-signal started with NOTIFY_SOCKET pointing at a
// datagram socket of the test's own says READY=1 only once its port takes connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "rawws.h"
#include "server/sdnotify.h"

extern char** environ;

namespace {

// A datagram socket bound to `address` (a path, or "@name" for the abstract namespace), as
// the service manager holds one.
class Manager {
 public:
  explicit Manager(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address.data(), address.size());
    if (address[0] == '@') sa.sun_path[0] = '\0';
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len), 0) << std::strerror(errno);
  }
  ~Manager() { ::close(fd_); }
  // The next datagram, or "" when none came within `ms`.
  std::string Next(int ms = 30000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
};

std::string Unique(const std::string& what) {
  return what + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(Notify, ReachesTheManagersSocket) {
  const std::string path = ::testing::TempDir() + "/" + Unique("notify");
  std::filesystem::remove(path);
  struct Case {
    std::string address;
  } cases[] = {{path}, {"@" + Unique("corvane-notify")}};
  for (const auto& c : cases) {
    Manager m(c.address);
    ASSERT_FALSE(server::Notify(c.address, "READY=1\nSTATUS=up")) << c.address;
    EXPECT_EQ(m.Next(), "READY=1\nSTATUS=up") << c.address;
  }
  std::filesystem::remove(path);
}

TEST(Notify, RefusesWhatIsNoSocketAddress) {
  EXPECT_FALSE(server::Notify("", "READY=1")) << "no manager: nothing to do";
  const std::string missing = ::testing::TempDir() + "/" + Unique("nobody");
  for (const std::string& a : {std::string("relative/path"), std::string("vsock:2:1"), missing,
                               "/" + std::string(200, 'x')})
    EXPECT_TRUE(server::Notify(a, "READY=1")) << a;
}

// Started as systemd starts a Type=notify unit: READY=1 comes with the address in STATUS,
// the port accepts at once (no waiting after READY), and SIGTERM says STOPPING=1 and ends
// the process cleanly.
TEST(Notify, ServerSaysReadyOnceItListens) {
  const std::string dir = ::testing::TempDir() + "/" + Unique("notifysrv");
  std::filesystem::create_directories(dir);
  const std::string sock = dir + "/notify";
  Manager m(sock);
  const std::string env = "NOTIFY_SOCKET=" + sock;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) envp.push_back(*e);
  envp.push_back(const_cast<char*>(env.c_str()));
  envp.push_back(nullptr);
  std::vector<std::string> args = {
      CORVANE_SIGNAL_BIN, "--listen", "127.0.0.1:0", "--metrics", "off", "--data", dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  const std::string ready = m.Next();
  ASSERT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready;
  const std::string prefix = "STATUS=listening on 127.0.0.1:";
  auto at = ready.find(prefix);
  ASSERT_NE(at, std::string::npos) << ready;
  const int port = std::stoi(ready.substr(at + prefix.size()));
  ASSERT_GT(port, 0);
  int fd = rawws::ConnectFrom("127.0.0.1", port);
  EXPECT_GE(fd, 0) << "READY=1 came before the port took connections";
  if (fd >= 0) ::close(fd);

  ::kill(pid, SIGTERM);
  EXPECT_EQ(m.Next(), "STOPPING=1");
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  std::filesystem::remove_all(dir);
}

}  // namespace

// corvane-signal started as the guide says, with no limit flags, in front of a crowd larger
// than any fixed default: it takes as many connections as its open-file limit allows (it
// raises its soft limit to the hard one first), refuses cleanly past that, and its --help
// says how many that is.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../signal/testutil.h"
#include "rawws.h"

namespace {

using namespace testutil;

// The hard limit the server gets, and what it should make of it: less an eighth.
constexpr rlim_t kHard = 6000;
constexpr int kConns = 5250;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// corvane-signal with the open-file limit soft/hard, as a service manager would start it;
// with `out`, a pipe that has what it prints.
pid_t SpawnLimited(const std::vector<std::string>& args, rlim_t soft, rlim_t hard, int* out) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(CORVANE_SIGNAL_BIN));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit rl{soft, hard};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
    int fd = out ? p[1] : devnull;
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(p[1]);
  ::close(devnull);
  if (out)
    *out = p[0];
  else
    ::close(p[0]);
  return pid;
}

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// "soft hard" of a process's open-file limit, from /proc.
std::string FileLimit(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream in(line.substr(14));
    std::string soft, hard;
    in >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

TEST(Crowd, HelpSaysTheConnectionsTheFileLimitAllows) {
  int out = -1;
  pid_t pid = SpawnLimited({"--help"}, 1000, 3000, &out);
  ASSERT_GT(pid, 0);
  std::string text = ReadAll(out);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  // 3000 less an eighth: the soft limit of 1000 was raised first.
  EXPECT_NE(text.find("now 2625"), std::string::npos) << text;
}

TEST(Crowd, AServerWithNoLimitFlagsTakesWhatItsFileLimitAllows) {
  // This process holds the crowd's end of every connection.
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  ASSERT_GE(rl.rlim_cur, static_cast<rlim_t>(kConns + 200))
      << "the test needs a hard open-file limit above " << kConns + 200;

  const int port = FreePort();
  // As a service manager starts it: a soft limit far below the hard one. Only the sign-in
  // time is lengthened, so that a slow machine's crowd is not timed out half-way.
  pid_t pid = SpawnLimited({"--listen", "127.0.0.1:" + std::to_string(port), "--metrics", "off",
                            "--signin-timeout-ms", "120000"},
                           1024, kHard, nullptr);
  ASSERT_GT(pid, 0);
  auto healthy = [&] {
    std::string r = rawws::HttpExchange(port, "/healthz");
    return r.size() > 12 && r.compare(9, 3, "200") == 0;
  };
  for (int i = 0; i < 300 && !healthy(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(healthy());
  EXPECT_EQ(FileLimit(pid), std::to_string(kHard) + " " + std::to_string(kHard));
  std::this_thread::sleep_for(100ms);  // the health probes' connections are gone

  // 25 from each address, under the per-address cap, until the server refuses one.
  std::vector<std::unique_ptr<rawws::Conn>> crowd;
  auto from = [](int i) {
    int a = i / 25;
    return "127.20." + std::to_string(a / 250) + "." + std::to_string(1 + a % 250);
  };
  while (static_cast<int>(crowd.size()) < kConns + 50) {
    auto c = rawws::Conn::Open(port, from(static_cast<int>(crowd.size())));
    if (!c) break;
    crowd.push_back(std::move(c));
  }
  EXPECT_EQ(static_cast<int>(crowd.size()), kConns) << "connections taken";
  // The crowd is served: one of it signs in; once one has left, someone new gets in.
  ASSERT_FALSE(crowd.empty());
  EXPECT_FALSE(crowd.front()->SignIn(*identity::Identity::Ephemeral()).empty());
  crowd.pop_back();
  std::unique_ptr<rawws::Conn> late;
  for (int i = 0; i < 100 && !late; ++i) {
    std::this_thread::sleep_for(20ms);
    late = rawws::Conn::Open(port, "127.21.0.1");
  }
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->SignIn(*identity::Identity::Ephemeral()).empty());
  crowd.clear();
  ::kill(pid, SIGTERM);
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, 0), pid);
}

}  // namespace

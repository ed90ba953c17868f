// Another local user floods the control server with idle connections: the server runs in a
// process of its own (tests/gui/server_child.cc) whose descriptor limit the test lowers, the
// attacker is this process, and a real client must still get the panel afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads what fd has until EOF, an error or the deadline.
std::string ReadAll(int fd, Clock::time_point end, bool* ended = nullptr) {
  std::string out;
  char buf[4096];
  if (ended) *ended = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, MillisLeft(end));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (ended) *ended = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

class ServerProcess {
 public:
  ServerProcess() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "guiflood.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~ServerProcess() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // Starts the server, as the user `uid` unless it is -1; false when it did not come up.
  bool Start(int requestDeadlineMs, int uid = -1) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    if (uid >= 0 && ::chown(dir_.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)) != 0)
      return false;
    std::string ms = std::to_string(requestDeadlineMs);
    char* argv[] = {const_cast<char*>(GUI_SERVER_CHILD), dir_.data(), ms.data(), nullptr};
    // Opened while still root: the other user may not be able to reach the build tree (a
    // checkout under a private directory), only the program itself.
    int exe = ::open(GUI_SERVER_CHILD, O_RDONLY | O_CLOEXEC);
    if (exe < 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                       ::setresuid(uid, uid, uid) != 0))
        ::_exit(127);
      ::fexecve(exe, argv, environ);
      ::_exit(127);
    }
    ::close(exe);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (pid_ < 0) return false;
    std::string line = ReadLine();
    auto sp = line.find(' ');
    if (sp == std::string::npos) return false;
    host = line.substr(0, sp);
    std::string launch = line.substr(sp + 1, line.size() - sp - 2);
    launchPath = launch.substr(launch.find('/', 7));
    port = std::stoi(host.substr(host.find(':') + 1));
    return true;
  }

  pid_t pid() const { return pid_; }
  // Sends a command line and returns the answer line ("" when none came in time).
  std::string Command(const std::string& line) {
    std::string cmd = line + "\n";
    if (::write(in_, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) return "";
    return ReadLine();
  }
  // Whether the process still runs.
  bool Alive() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Closes its standard input and returns its exit status (-1: killed or not in time).
  int Stop(Clock::duration limit) {
    ::close(in_);
    in_ = -1;
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  std::string host, launchPath;
  int port = 0;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;

  std::string ReadLine() {
    std::string line;
    auto end = Clock::now() + 60s;
    char c;
    while (line.find('\n') == std::string::npos && Clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, MillisLeft(end)) <= 0) break;
      if (::read(out_, &c, 1) != 1) break;
      line += c;
    }
    return line;
  }
};

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Answer {
  int status = 0;  // 0: no complete answer in time
  std::string head, body;
  std::string Header(const std::string& name) const {
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// One GET on a connection of its own, as the panel's window would send it.
Answer Get(const ServerProcess& s, const std::string& path, const std::string& cookie = "") {
  Answer a;
  int fd = Dial(s.port);
  if (fd < 0) return a;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + s.host + "\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  req += "Connection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return a;
  }
  bool ended = false;
  std::string all = ReadAll(fd, Clock::now() + 60s, &ended);
  ::close(fd);
  auto split = all.find("\r\n\r\n");
  if (!ended || all.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos) return a;
  a.status = std::atoi(all.c_str() + 9);
  a.head = all.substr(0, split + 2);
  a.body = all.substr(split + 4);
  return a;
}

TEST(ServerFloodTest, IdleConnectionsNeitherStopThePanelNorStay) {
  struct Case {
    const char* name;
    rlim_t nofile;  // the server's descriptor limit; 0 leaves it
  } cases[] = {
      {"out of descriptors", 64},
      {"more connections than the cap", 0},
  };
  constexpr int kIdle = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess s;
    ASSERT_TRUE(s.Start(1000));
    if (c.nofile) {
      rlimit lim{c.nofile, c.nofile};
      ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);
    }
    std::vector<int> idle;
    for (int i = 0; i < kIdle; i++) {
      int fd = Dial(s.port);
      ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
      idle.push_back(fd);
    }

    // The window still gets its cookie, the page and the state.
    Answer launch = Get(s, s.launchPath);
    ASSERT_EQ(launch.status, 303) << launch.head;
    std::string cookie = launch.Header("Set-Cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    ASSERT_EQ(cookie.rfind("corvane_ui=", 0), 0u) << launch.head;
    Answer page = Get(s, "/", cookie);
    EXPECT_EQ(page.status, 200) << page.head;
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    Answer state = Get(s, "/api/state", cookie);
    EXPECT_EQ(state.status, 200) << state.head;
    EXPECT_NE(state.body.find("\"id\""), std::string::npos) << state.body;

    // Every idle connection is closed by the server: after its deadline, or earlier to make
    // room for others.
    auto end = Clock::now() + 90s;
    int closed = 0;
    for (int fd : idle) {
      bool ended = false;
      ReadAll(fd, end, &ended);
      closed += ended;
      ::close(fd);
    }
    EXPECT_EQ(closed, kIdle);
    EXPECT_TRUE(s.Alive());
    EXPECT_EQ(Get(s, "/api/state", cookie).status, 200);
    EXPECT_EQ(s.Stop(30s), 0);
  }
}

// The threads that serve requests cannot be started (the server's user is at its process
// limit): the requests go unanswered, the server lives on and answers once threads can be
// had again.
TEST(ServerFloodTest, NoThreadsForRequestsDoesNotEndTheServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  const int other = 40000 + ::getpid() % 20000;
  ServerProcess s;
  ASSERT_TRUE(s.Start(1000, other));
  Answer launch = Get(s, s.launchPath);
  ASSERT_EQ(launch.status, 303) << launch.head;
  std::string cookie = launch.Header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));

  // The workers there now may serve requests; no new thread can start.
  auto tasks = [&] {
    int n = 0;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(s.pid()) + "/task"))
      n += e.is_directory();
    return n;
  };
  ASSERT_EQ(s.Command("nproc " + std::to_string(tasks())), "ok\n");
  // Many requests at once, so that they need more threads than the server has.
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 64; i++)
    clients.emplace_back([&] { answered += Get(s, "/api/state", cookie).status == 200; });
  for (auto& t : clients) t.join();
  EXPECT_TRUE(s.Alive());
  EXPECT_EQ(answered.load(), 64);  // by the worker that was there

  ASSERT_EQ(s.Command("nproc 0"), "ok\n");
  EXPECT_EQ(Get(s, "/api/state", cookie).status, 200);
  EXPECT_TRUE(s.Alive());
  EXPECT_EQ(s.Stop(30s), 0);
}

}  // namespace

// In-process tests of the entry's pieces: the log file, the single-instance exchange, the
// quit and show requests against a window shell, and crash output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/window.h"
#include "base/fs.h"
#include "testutil.h"

namespace app {
namespace {

using namespace std::chrono_literals;

using TempDir = apptest::TempDir;

std::string Slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

void MakeFile(const std::string& path, off_t size, const std::string& content = "") {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  if (!content.empty()) {
    ASSERT_EQ(::write(fd, content.data(), content.size()), (ssize_t)content.size());
  }
  if (size > 0) {
    ASSERT_EQ(::ftruncate(fd, size), 0);
  }
  ::close(fd);
}

off_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(LogFile, RotatesOnlyPastFiveMiB) {
  struct Case {
    off_t size;
    bool rotated;
  } cases[] = {{kLogRotateSize, false}, {kLogRotateSize + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir d;
    std::string path = d.path + "/corvane.log";
    MakeFile(path, c.size);
    MakeFile(path + ".old", 0, "earlier log\n");

    LogWriter w = LogFile(d.path, "corvane.log");
    ASSERT_NE(w.sink, nullptr);
    w.sink->Write("line\n");

    if (c.rotated) {
      EXPECT_EQ(FileSize(path + ".old"), c.size);
      EXPECT_EQ(Slurp(path), "line\n");
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_EQ(FileSize(path), c.size + 5);
      EXPECT_EQ(Slurp(path + ".old"), "earlier log\n");
    }
  }
}

TEST(LogFile, UnopenableLogIsDiscarded) {
  TempDir d;
  LogWriter w = LogFile(d.path + "/missing", "corvane.log");
  EXPECT_EQ(w.sink, nullptr);
  EXPECT_EQ(w.fd, -1);
  // A logger on it runs on quietly.
  base::LoggerPtr log = NewLogger(d.path + "/missing");
  log->Info("nobody reads this");
  EXPECT_FALSE(std::filesystem::exists(d.path + "/missing"));
}

TEST(LogFile, LoggerWritesRecordsToTheFile) {
  TempDir d;
  base::LoggerPtr log = NewLogger(d.path);
  log->Info("Corvane starting", {{"config", d.path}});
  log->Debug("dropped");
  std::string text = Slurp(d.path + "/corvane.log");
  EXPECT_NE(text.find(" level=INFO msg=\"Corvane starting\" config=" + d.path + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

// A fault in the process leaves its report and a backtrace in the log file.
TEST(CrashOutputDeathTest, FatalSignalIsWrittenToTheLog) {
  TempDir d;
  std::string path = d.path + "/corvane.log";
  EXPECT_EXIT(
      {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        InstallCrashOutput(fd);
        ::raise(SIGSEGV);
      },
      testing::KilledBySignal(SIGSEGV), "fatal error: signal SEGV");
  std::string text = Slurp(path);
  EXPECT_NE(text.find("fatal error: signal SEGV"), std::string::npos) << text;
  EXPECT_NE(text.find("app_test"), std::string::npos) << "no backtrace in: " << text;
}

// --- single instance ---------------------------------------------------------------------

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
  timeval tv{20, 0};  // far beyond the server's own deadline
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes the connection.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[64];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;  // end, reset (unread input) or our own generous timeout
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

struct InstanceFixture : testing::Test {
  App a;
  std::atomic<int> shown{0};
  std::unique_ptr<Listener> ln;
  std::thread serve;

  void SetUp() override {
    a.focus = [this] { shown++; };
    auto l = Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().Message();
    ln = std::move(*l);
    serve = std::thread([this] { ServeInstance(*ln, a); });
  }
  void TearDown() override {
    if (serve.joinable()) {
      ln->Close();
      serve.join();
    }
  }
};

TEST_F(InstanceFixture, AnswersOnlyExactlyShow) {
  struct Case {
    std::string send;
    std::string want;
  } cases[] = {
      {"show\n", "ok\n"}, {"show", ""},    {"SHOW\n", ""},       {"show\r\n", ""},
      {"shew\n", ""},     {"show\nx", ""}, {"show\nshow\n", ""}, {"hello, anybody there?", ""},
  };
  int wantShown = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.send));
    int fd = Dial(ln->Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.send.data(), c.send.size(), MSG_NOSIGNAL), (ssize_t)c.send.size());
    EXPECT_EQ(ReadToEnd(fd), c.want);
    ::close(fd);
    if (!c.want.empty()) wantShown++;
    EXPECT_EQ(shown.load(), wantShown);
  }

  EXPECT_TRUE(AskRunningToShow("127.0.0.1", ln->Port()));
  EXPECT_EQ(shown.load(), wantShown + 1);
}

TEST_F(InstanceFixture, SilentConnectionIsClosedAfterTwoSeconds) {
  int fd = Dial(ln->Port());
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadToEnd(fd), "");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 15s);  // closed by the server, not by our own read timeout
  ::close(fd);
  EXPECT_EQ(shown.load(), 0);
}

TEST_F(InstanceFixture, ClosingStopsServingAndFreesThePort) {
  // A connection in progress must not keep the listener's thread alive.
  int idle = Dial(ln->Port());
  ASSERT_GE(idle, 0);
  int port = ln->Port();
  ln->Close();
  serve.join();
  ln.reset();
  ::close(idle);
  EXPECT_FALSE(AskRunningToShow("127.0.0.1", port));
  auto again = Listener::Listen("127.0.0.1", port);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST(Instance, SecondListenerOnTheSamePortFails) {
  auto first = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(Listener::Listen("127.0.0.1", (*first)->Port()));
}

// Runs fn in a child process under another user and group ID; returns fn's exit status, or
// -1 when the child could not become that user.
int AsOtherUser(const std::function<int()>& fn) {
  const uid_t other = 40000 + static_cast<uid_t>(::getpid() % 20000);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(other, other, other) != 0 ||
        ::setresuid(other, other, other) != 0)
      ::_exit(100);
    ::_exit(fn());
  }
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) == 100)
    return -1;
  return WEXITSTATUS(st);
}

// What a stranger's "show\n" on fd gets: 0 "ok\n", 1 anything else or nothing.
int ShowOn(int fd) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::send(fd, "show\n", 5, MSG_NOSIGNAL) != 5) return 1;
  return ReadToEnd(fd) == "ok\n" ? 0 : 1;
}

// The per-user endpoint: a second copy of the same user finds it taken and is answered; a
// later copy takes it over from one that has gone.
TEST(UserInstance, OneCopyPerDirectoryAndItAnswersItsUser) {
  TempDir dir;
  auto first = TakeUserInstance(dir.path);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(*first);
  auto second = TakeUserInstance(dir.path);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(*second);

  App a;
  std::atomic<int> shown{0};
  a.focus = [&] { shown++; };
  std::thread serve([&] { ServeInstance(*(*first)->listener, a); });
  EXPECT_TRUE(AskUserCopyToShow(dir.path));
  EXPECT_EQ(shown.load(), 1);
  (*first)->listener->Close();
  serve.join();
  first->reset();

  EXPECT_FALSE(std::filesystem::exists(dir.path + "/" + kInstanceSocket));
  EXPECT_FALSE(AskUserCopyToShow(dir.path));
  // A socket file left by a copy that was killed is replaced.
  ASSERT_FALSE(base::WriteFileAtomic(dir.path + "/" + kInstanceSocket, "stale"));
  auto third = TakeUserInstance(dir.path);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_TRUE(*third);
}

// Puts an environment variable back as it was.
struct EnvRestore {
  std::string name;
  std::optional<std::string> value;
  explicit EnvRestore(std::string n) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) value = v;
  }
  ~EnvRestore() {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// The runtime directory is used only when it is this user's alone; its "corvane" directory
// is made private.
TEST(UserInstance, RuntimeDirectoryOnlyWhenPrivate) {
  TempDir run, config;
  EnvRestore restore("XDG_RUNTIME_DIR");
  struct Case {
    const char* name;
    int mode;  // of the runtime directory; -1: unset
    bool used;
  } cases[] = {{"private", 0700, true},
               {"group readable", 0750, false},
               {"world writable", 0777, false},
               {"unset", -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(run.path + "/corvane");
    if (c.mode < 0) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else {
      ASSERT_EQ(::chmod(run.path.c_str(), static_cast<mode_t>(c.mode)), 0);
      ::setenv("XDG_RUNTIME_DIR", run.path.c_str(), 1);
    }
    std::string dir = InstanceDir(config.path);
    EXPECT_EQ(dir, c.used ? run.path + "/corvane" : config.path);
    struct stat st;
    if (c.used) {
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
}

// Another user reaches neither endpoint's answer: not the per-user socket (not even when its
// file is made reachable), and not the machine-wide TCP port, which anyone can connect to.
TEST(UserInstance, OtherUsersGetNoAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);  // as a careless runtime directory might be
  auto user = TakeUserInstance(dir.path);
  ASSERT_TRUE(user && *user);
  auto tcp = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(tcp);
  App a;
  std::atomic<int> shown{0};
  a.focus = [&] { shown++; };
  std::thread serveUnix([&] { ServeInstance(*(*user)->listener, a); });
  std::thread serveTcp([&] { ServeInstance(**tcp, a); });
  const std::string sock = dir.path + "/" + kInstanceSocket;
  auto unixShow = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 2;
    return ShowOn(fd);
  };
  const int port = (*tcp)->Port();
  auto tcpShow = [&] {
    int fd = Dial(port);
    return fd < 0 ? 2 : ShowOn(fd);
  };

  EXPECT_EQ(AsOtherUser(unixShow), 2);  // the socket is the user's alone
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
  EXPECT_EQ(AsOtherUser(unixShow), 1);  // reachable, but the peer is a stranger
  EXPECT_EQ(AsOtherUser(tcpShow), 1);
  EXPECT_EQ(shown.load(), 0);
  // The user's own processes are still answered on both.
  EXPECT_EQ(unixShow(), 0);
  EXPECT_EQ(tcpShow(), 0);
  EXPECT_EQ(shown.load(), 2);

  (*user)->listener->Close();
  (*tcp)->Close();
  serveUnix.join();
  serveTcp.join();
}

// --- window lifecycle --------------------------------------------------------------------

// A window shell that records what it is asked to do and which thread asked.
class FakeWindow : public Window {
 public:
  void SetTitle(const std::string& t) override { title = t; }
  void SetSize(int w, int h, SizeHint hint) override {
    sizes.push_back({w, h, hint == SizeHint::kMin});
  }
  base::Error Navigate(const std::string& url) override {
    navigated = url;
    return {};
  }
  void Run() override {
    ui = std::this_thread::get_id();
    running.Set();
    std::unique_lock<std::mutex> lk(mu);
    while (!stop) {
      cv.wait(lk, [&] { return stop || !q.empty(); });
      while (!q.empty()) {
        auto f = std::move(q.front());
        q.pop_front();
        lk.unlock();
        f();
        lk.lock();
      }
    }
  }
  void Dispatch(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lk(mu);
    q.push_back(std::move(fn));
    cv.notify_all();
  }
  void Terminate() override {
    EXPECT_EQ(std::this_thread::get_id(), ui);
    terminated++;
    stop = true;  // runs on the UI thread, inside Run with mu released
  }
  void Show() override {
    EXPECT_EQ(std::this_thread::get_id(), ui);
    shown.Set();
  }

  struct Size {
    int w, h;
    bool min;
  };
  std::string title, navigated;
  std::vector<Size> sizes;
  std::thread::id ui;
  base::Event running, shown;
  std::atomic<int> terminated{0};

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> q;
  bool stop = false;
};

TEST(Window, ShowRaisesAndQuitTwiceTerminatesOnce) {
  App a;
  auto w = std::make_shared<FakeWindow>();
  base::Error err;
  std::thread mainThread([&] { err = RunWindowOn(a, w, "http://127.0.0.1:1/launch"); });
  ASSERT_TRUE(w->running.Wait(base::After(10s)));
  EXPECT_EQ(w->title, "Corvane");
  ASSERT_EQ(w->sizes.size(), 2u);
  EXPECT_TRUE(w->sizes[0].w == 1040 && w->sizes[0].h == 700 && !w->sizes[0].min);
  EXPECT_TRUE(w->sizes[1].w == 760 && w->sizes[1].h == 560 && w->sizes[1].min);
  EXPECT_EQ(w->navigated, "http://127.0.0.1:1/launch");

  a.RequestShow();
  EXPECT_TRUE(w->shown.Wait(base::After(10s)));

  // The control panel and the update installer may ask at the same moment.
  std::thread q1([&] { a.RequestQuit(); });
  std::thread q2([&] { a.RequestQuit(); });
  q1.join();
  q2.join();
  mainThread.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(w->terminated.load(), 1);
  EXPECT_TRUE(a.quit.IsSet());
  a.RequestQuit();  // later calls do nothing
  std::lock_guard<std::mutex> lk(a.mu);
  EXPECT_FALSE(a.focus);  // the window is gone; a late show request does nothing
}

TEST(Window, QuitBeforeTheLoopStartsStillEndsIt) {
  App a;
  a.RequestQuit();
  auto w = std::make_shared<FakeWindow>();
  EXPECT_FALSE(RunWindowOn(a, w, "http://127.0.0.1:1/"));
  EXPECT_EQ(w->terminated.load(), 1);
}

}  // namespace
}  // namespace app

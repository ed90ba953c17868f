#include "app/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/install.h"
#include "base/fs.h"
#include "identity/identity.h"

namespace app {

void App::RequestQuit() {
  quitOnce.Do([this] { quit.Set(); });
}

void App::RequestShow() {
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> lk(mu);
    f = focus;
  }
  if (f) {
    f();
  } else {
    reopen.TryPush(true);
  }
}

namespace {

// The write end of the pipe that turns SIGTERM and SIGINT into a quit request.
int quitSignalFd = -1;

void OnQuitSignal(int) {
  const char one = 1;
  int saved = errno;
  (void)!::write(quitSignalFd, &one, 1);
  errno = saved;
}

// A thread running fn, or why none could be started.
base::Result<std::thread> StartThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return base::Error::New(std::string("starting a thread: ") + e.what());
  }
}

// Log-out, `kill` and Ctrl+C in a terminal close the window the way its close button does,
// so sessions end and the service closes in order. The handlers reset after the first
// signal: a second one ends the process at once. Returns the thread that watches; it ends
// when StopQuitSignals is called.
std::thread WatchQuitSignals(App& app, int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  quitSignalFd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnQuitSignal;
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  auto watcher = StartThread([&app, rd = fds[0]] {
    char c = 0;
    ssize_t n;
    do {
      n = ::read(rd, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 && c == 1) {
      app.log->Info("quit requested by a signal");
      app.RequestQuit();
    }
  });
  if (watcher) return std::move(*watcher);
  // Without a watcher the signals end the process as they would by default.
  app.log->Warn("quit signals are not watched", {{"err", watcher.error().Message()}});
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  quitSignalFd = -1;
  ::close(fds[0]);
  ::close(fds[1]);
  return {};
}

void StopQuitSignals(std::thread& watcher, int fds[2]) {
  if (!watcher.joinable()) return;
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  const char stop = 0;
  (void)!::write(fds[1], &stop, 1);  // ends the watcher unless a signal already did
  watcher.join();
  quitSignalFd = -1;
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

void ShowError(const std::string& message) {
  // The native side gets its own NUL-terminated copy, as a C caller would hand it over.
  char* copy = strdup(message.c_str());
  if (!copy) return;
  cr_alert(copy);
  free(copy);
}

void Fatal(const base::Error& err) {
  ShowError("Corvane could not start:\n\n" + err.Message());
  // Other threads may still run; leave without running static destructors under them.
  std::_Exit(1);
}

int PrintVersion() {
  std::printf("Corvane %s\n", VersionText());
  std::string pm = PackageManager();
  std::printf("updates: %s\n", pm.empty() ? "from the Corvane server, when offered"
                                          : PackagedUpdateReason(pm, PackageSource()).c_str());
  return 0;
}

namespace {

constexpr const char kUsage[] =
    "Usage: corvane [--help | --version]\n"
    "\n"
    "Without options, Corvane opens its window, or brings the window of the copy that already\n"
    "runs for this user to the front.\n"
    "\n"
    "  -h, --help     print this text and exit\n"
    "      --version  print the version and how this copy is updated, and exit\n";

}  // namespace

int CommandLine(int argc, char** argv) {
  if (argc <= 1) return -1;
  auto known = [](std::string_view a) { return a == "--version" || a == "--help" || a == "-h"; };
  std::string_view first = argv[1];
  if (argc == 2 && first == "--version") return PrintVersion();
  if (argc == 2 && known(first)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Options take no values and come one at a time.
  const char* bad = known(first) ? argv[2] : argv[1];
  std::fprintf(stderr, "corvane: %s %s\n\n",
               bad[0] == '-' ? "unknown option" : "unexpected argument", bad);
  std::fputs(kUsage, stderr);
  return 2;
}

int Main() {
  // A browser or peer that goes away must show up as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto idPath = identity::DefaultPath();
  if (!idPath) Fatal(idPath.error());
  std::string dir = std::filesystem::path(*idPath).parent_path().string();
  if (base::Error err = base::MkdirAll(dir, 0700)) Fatal(err);

  // One copy per user: a second launch asks the first to show itself and leaves.
  const std::string instanceDir = InstanceDir(dir);
  auto user = TakeUserInstance(instanceDir);
  if (!user) Fatal(user.error());
  if (!*user) {
    if (!AskUserCopyToShow(instanceDir)) ShowError("Corvane is already running.");
    return 0;
  }
  // The machine-wide endpoint of earlier versions, for the copies that still ask there. When
  // it is taken, only a socket of this user's is a copy of ours; another user's program there
  // is no reason not to start.
  auto ln = Listener::Listen(kInstanceHost, kInstancePort);
  long holder = -1;
  if (!ln) {
    holder = ListeningOwner(kInstancePort);
    if (holder == static_cast<long>(::geteuid())) {
      if (!AskRunningToShow()) ShowError("Corvane is already running.");
      return 0;
    }
  }

  base::LoggerPtr log = NewLogger(dir);
  base::SetDefault(log);

  App a;
  a.dir = dir;
  a.log = log;

  auto instance = StartThread([&] { ServeInstance(*(*user)->listener, a); });
  if (!instance) Fatal(instance.error());
  std::thread instanceTcp;
  if (ln) {
    auto t = StartThread([&] { ServeInstance(**ln, a); });
    if (!t) Fatal(t.error());
    instanceTcp = std::move(*t);
  }
  log->Info("Corvane starting", {{"version", VersionText()}, {"config", dir}});
  if (!ln)
    log->Warn("the single-instance port is held by another user's program; not serving it",
              {{"port", std::to_string(kInstancePort)}, {"uid", std::to_string(holder)}});
  int quitPipe[2] = {-1, -1};
  std::thread quitWatcher = WatchQuitSignals(a, quitPipe);

  CleanupOldVersion(a);
  RunApp(a);
  StopStandalone(a);
  StopQuitSignals(quitWatcher, quitPipe);

  (*user)->listener->Close();
  instance->join();
  if (ln) {
    (*ln)->Close();
    instanceTcp.join();
    ln->reset();
  }
  user->reset();  // the endpoints are free for a restarted copy from here on

  if (a.restart) {
    log->Info("restarting into the new version");
    a.restart();
  }
  log->Info("Corvane stopped");
  return Leave(a, 0);
}

int Leave(const App& app, int status) {
  if (!app.closeAbandoned) return status;
  // The log writes every record straight to its file; only the standard streams buffer.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace app

// The application process: its one record, the single-instance guard, the log, the alert and
// the start-up and shut-down order. The window shell lives in app/window.h.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/sync.h"
#include "gui/server.h"
#include "rtc/rtc.h"

namespace service {
class Service;
}

namespace app {

// One per process. `quit` is set exactly once to ask the window to close.
class RequestWatcher;
class ViewedBar;

struct App {
  std::string dir;  // the configuration directory
  base::LoggerPtr log;
  base::Event quit;
  base::Once quitOnce;

  std::mutex mu;  // guards svc, ui, serving and focus; never held across calls out
  std::shared_ptr<service::Service> svc;
  std::shared_ptr<gui::Server> ui;
  std::thread serving;  // runs the control server's Serve
  // Raises the window and notifies the desktop when a request comes in.
  std::shared_ptr<RequestWatcher> requests;
  std::shared_ptr<ViewedBar> bar;  // on the desktop while a viewer is connected
  // Looks up the media plug-ins in a child process (see CheckMedia); ended by the cancel.
  std::thread mediaCheck;
  std::function<void()> stopMediaCheck;
  // Brings the window to the front; registered by the window while it exists.
  std::function<void()> focus;
  // Asks for a new window while the process serves without one (see RunApp).
  base::Queue<bool> reopen{1};

  // Run after shut-down, once the single-instance endpoint is free again (starts the copy
  // that an update installed).
  std::function<void()> restart;

  // How long shut-down waits for the service to close (kServiceCloseWait; tests shorten it).
  std::chrono::milliseconds closeWait{0};
  // Set by StopStandalone when the service was still closing and shut-down went on without
  // it: its threads may still be inside the media stack, so the process must not run its
  // exit-time clean-up under them (see Leave).
  std::atomic<bool> closeAbandoned{false};

  // Asks the window to close; any thread, any number of times.
  void RequestQuit();
  // Runs the focus action outside the lock; with no window, asks for a new one.
  void RequestShow();
};

// The text "version (commit, date)" of this build.
const char* VersionText();

// The process entry: the start-up order, the window loop, the shut-down order. Returns the
// exit status (0), or does not return (Fatal, or Leave when the service did not close).
int Main();
// The end of the process after StopStandalone: returns status when everything stopped, for
// the caller to return from main. When the service was still closing, its threads may be
// creating or tearing down a session's pipeline (plug-ins loading, OpenSSL at work), which
// exit()'s static destructors and library clean-up would pull from under them: the log and
// standard streams are flushed and the process ends at once instead.
int Leave(const App& app, int status);
// Prints the version and how this copy is updated to standard output; returns 0.
int PrintVersion();
// Answers the command line: -1 when there is nothing to answer (no arguments) and the
// program starts; otherwise the exit status after printing the version (--version), the
// usage (-h, --help: 0) or the usage with a complaint on standard error (anything else: 2).
int CommandLine(int argc, char** argv);

// --- single instance ---------------------------------------------------------------------

inline constexpr const char* kInstanceHost = "127.0.0.1";
inline constexpr int kInstancePort = 21119;
// The per-user endpoint: a lock held by the running copy and a Unix socket beside it.
inline constexpr const char* kInstanceLock = "instance.lock";
inline constexpr const char* kInstanceSocket = "instance.sock";

// A listening socket of the single-instance exchange: the TCP endpoint or the per-user Unix
// socket.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on host:port (port 0 picks a free one).
  static base::Result<std::unique_ptr<Listener>> Listen(const std::string& host, int port);
  // Listens on the Unix socket at path (mode 0600), replacing a stale socket file there. The
  // caller holds the lock that makes it the only copy using that path.
  static base::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path);
  int Port() const { return port_; }
  // Makes a blocked or later Accept fail; the socket itself is released by the destructor.
  void Close();
  // The next connection's descriptor, or -1 once closed.
  int Accept();
  // Whether the process behind an accepted connection belongs to this user (for TCP, the
  // owner of its socket).
  bool SameUser(int conn) const;
  int Fd() const { return fd_; }
  // The Unix socket's path; empty for TCP.
  const std::string& Path() const { return path_; }

 private:
  Listener(int fd, int port, std::string path = "")
      : fd_(fd), port_(port), path_(std::move(path)) {}
  int fd_;
  int port_;
  std::string path_;  // the Unix socket's path; empty for TCP
};

// The running copy's hold on the per-user endpoint: the lock file, kept locked while the
// process runs (the kernel lets it go with the process), and the Unix socket listener.
struct UserInstance {
  int lockFd = -1;
  std::unique_ptr<Listener> listener;
  ~UserInstance();
};

// Where the per-user endpoint lives: "corvane" under $XDG_RUNTIME_DIR when that is this
// user's own directory, otherwise the configuration directory.
std::string InstanceDir(const std::string& configDir);
// Takes the per-user endpoint in dir. Null (no error) when another copy of this user holds it.
base::Result<std::unique_ptr<UserInstance>> TakeUserInstance(const std::string& dir);
// Asks the copy holding the per-user endpoint in dir to show itself; true only when a process
// of this user answered "ok\n".
bool AskUserCopyToShow(const std::string& dir);
// The user ID owning the socket that listens on the loopback TCP port, or -1 when there is
// none or it cannot be told.
long ListeningOwner(int port);

// Accepts connections until the listener is closed and answers them one at a time, each
// within 2 seconds; connections from other users get no answer. Returns once the listener
// is closed.
void ServeInstance(Listener& ln, App& app);
// Asks the copy holding host:port to show itself; true only when it answered "ok\n".
bool AskRunningToShow(const std::string& host = kInstanceHost, int port = kInstancePort);

// --- log ---------------------------------------------------------------------------------

inline constexpr const char* kLogName = "corvane.log";
inline constexpr long long kLogRotateSize = 5242880;

struct LogWriter {
  std::shared_ptr<base::LogSink> sink;  // nullptr: output is discarded
  int fd = -1;                          // the open file, -1 when discarded
};

// Opens dir/name for appending (mode 0600), first moving a file larger than kLogRotateSize
// to name + ".old".
LogWriter LogFile(const std::string& dir, const std::string& name);
// The process logger on dir's corvane.log; fatal crash reports go to the same file.
base::LoggerPtr NewLogger(const std::string& dir);
// Writes fatal signal reports (with a backtrace) to fd as well as to standard error.
void InstallCrashOutput(int fd);

// --- alerts ------------------------------------------------------------------------------

// Shows message in an alert titled "Corvane" and returns when it is dismissed.
void ShowError(const std::string& message);
// Alerts "Corvane could not start:\n\n<err>" and ends the process with status 1.
[[noreturn]] void Fatal(const base::Error& err);

// --- media plug-ins -----------------------------------------------------------------------

// Set in the environment of the child that looks the media plug-ins up.
inline constexpr const char* kMediaCheckEnv = "CORVANE_MEDIA_CHECK";
// In that child: prints one line per missing element ("element package essential") and ends
// the process.
[[noreturn]] int PrintMissingMedia();
// Runs this program as that child and reads its answer, within limit or until ctx ends.
base::Result<std::vector<rtc::MissingElement>> CheckMedia(const base::Context& ctx,
                                                          std::chrono::milliseconds limit);

// --- window and assembly seams -----------------------------------------------------------

// Builds what the window shows and runs the window on it until the window loop ends. A
// window the user closes while this computer is reachable on purpose (a viewer is connected,
// or a permanent password is set) leaves the process serving in the background, said so in a
// notification; launching Corvane again opens a new window, and Quit in the panel quits.
void RunApp(App& app);
// The platform key handed to the service (update offers and the server's hello).
inline constexpr const char* kPlatformKey = "linux-x86_64";
// How long shut-down waits for the service to close.
inline constexpr auto kServiceCloseWait = std::chrono::seconds(3);

// Opens and starts the service on app.dir, then creates and serves the control API server;
// returns the launch address the window loads. `info` describes a background-service mode
// (none in this application).
base::Result<std::string> StartStandalone(App& app,
                                          std::function<gui::ServiceInfo()> info = nullptr);
// Closes the control server, then the service, waiting at most app.closeWait (or
// kServiceCloseWait when unset) for the latter, and sets app.closeAbandoned when it did not
// close in that time; safe when nothing was started.
void StopStandalone(App& app);
// Removes what an earlier update left behind.
void CleanupOldVersion(App& app);
// Creates the window on url and runs its loop on the calling (main) thread.
void RunWindow(App& app, const std::string& url);

}  // namespace app

extern "C" {
// Shows msg (NUL-terminated UTF-8) in a modal alert titled "Corvane".
void cr_alert(const char* msg);
}

// Fatal crash output: a process that dies of a fault leaves its trace in the log file as well
// as on standard error, so a user can send us the log of a crash nobody saw.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "app/app.h"

namespace app {
namespace {

std::atomic<int> g_crash_fd{-1};

void WriteStr(int fd, const char* s) {
  size_t n = strlen(s);
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void Report(int fd, int sig, void** frames, int n) {
  WriteStr(fd, "fatal error: signal ");
  WriteStr(fd, sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
  WriteStr(fd, " (");
  WriteStr(fd, sigdescr_np(sig) ? sigdescr_np(sig) : "unknown signal");
  WriteStr(fd, ")\n");
  backtrace_symbols_fd(frames, n, fd);
  WriteStr(fd, "\n");
}

void OnFatalSignal(int sig) {
  void* frames[64];
  int n = backtrace(frames, 64);
  int fd = g_crash_fd.load();
  if (fd >= 0) Report(fd, sig, frames, n);
  Report(STDERR_FILENO, sig, frames, n);
  // Die of the same signal so the exit status tells what happened.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void InstallCrashOutput(int fd) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return;
  int old = g_crash_fd.exchange(own);
  if (old >= 0) {
    ::close(old);
    return;  // handlers are already in place
  }
  // backtrace loads its unwinder on first use; do that now, not inside a signal handler.
  void* warm[1];
  backtrace(warm, 1);

  // Room to report a stack overflow on the main thread.
  static char altstack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altstack;
  ss.ss_size = sizeof altstack;
  sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE}) sigaction(sig, &sa, nullptr);
}

}  // namespace app

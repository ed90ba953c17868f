// The media plug-ins a session needs, looked up in a child process: the lookup starts
// GStreamer (and reads its plug-in registry, slow on a first run), which the application
// itself otherwise loads only when it first hosts a session.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "app/app.h"
#include "rtc/rtc.h"

extern char** environ;

namespace app {

int PrintMissingMedia() {
  for (const auto& m : rtc::MissingElements())
    std::printf("%s %s %d\n", m.element.c_str(), m.package.c_str(), m.essential ? 1 : 0);
  std::fflush(stdout);
  // Straight out: nothing of GStreamer's is worth tearing down in this short-lived copy.
  std::_Exit(0);
}

base::Result<std::vector<rtc::MissingElement>> CheckMedia(const base::Context& ctx,
                                                          std::chrono::milliseconds limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return base::Error::New(std::string("app: media check: pipe: ") + strerror(errno));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kMediaCheckEnv) + "=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self, &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return base::Error::New(std::string("app: media check: start: ") + strerror(rc));
  }
  std::string text;
  auto end = base::Clock::now() + limit;
  bool eof = false;
  while (!eof && !ctx.Cancelled() && base::Clock::now() < end) {
    pollfd p{out[0], POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0)
      text.append(buf, size_t(n));
    else if (n == 0 || errno != EINTR)
      eof = true;
  }
  ::close(out[0]);
  if (!eof) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!eof) return base::Error::New("app: media check did not finish in time");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::Error::New("app: media check failed");
  std::vector<rtc::MissingElement> missing;
  std::istringstream lines(text);
  std::string element, package;
  int essential;
  while (lines >> element >> package >> essential)
    missing.push_back({element, package, essential != 0});
  return missing;
}

}  // namespace app

#include "app/app.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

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
  if (f) f();
}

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

int Main() {
  // A browser or peer that goes away must show up as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto idPath = identity::DefaultPath();
  if (!idPath) Fatal(idPath.error());
  std::string dir = std::filesystem::path(*idPath).parent_path().string();
  if (base::Error err = base::MkdirAll(dir, 0700)) Fatal(err);

  auto ln = Listener::Listen(kInstanceHost, kInstancePort);
  if (!ln) {
    // Someone holds the endpoint: most likely the copy the user already runs.
    if (!AskRunningToShow()) ShowError("Corvane is already running.");
    return 0;
  }

  base::LoggerPtr log = NewLogger(dir);
  base::SetDefault(log);

  App a;
  a.dir = dir;
  a.log = log;

  std::thread instance([&] { ServeInstance(**ln, a); });
  log->Info("Corvane starting", {{"version", VersionText()}, {"config", dir}});

  CleanupOldVersion(a);
  RunApp(a);
  StopStandalone(a);

  (*ln)->Close();
  instance.join();
  ln->reset();  // the endpoint is free for a restarted copy from here on

  if (a.restart) {
    log->Info("restarting into the new version");
    a.restart();
  }
  log->Info("Corvane stopped");
  return 0;
}

}  // namespace app

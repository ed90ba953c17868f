// corvane-signal: the signaling server. Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "server/directory.h"
#include "server/sdnotify.h"
#include "server/server.h"

int main(int argc, char** argv) {
  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // Every connection is a descriptor: take what the system allows (before --help, which
  // tells the connections that makes).
  server::RaiseFileLimit();
  base::SetDefault(std::make_shared<base::Logger>(base::FdSink(2, false)));
  server::Config cfg;
  cfg.metrics = server::kMetricsListen;
  // --import-registry is a command of its own, not a setting of the server.
  std::string importDir;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--import-registry" && i + 1 < argc) {
      importDir = argv[++i];
    } else if (a.rfind("--import-registry=", 0) == 0) {
      importDir = a.substr(18);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (base::Error e = server::ParseArgs(static_cast<int>(args.size()), args.data(), cfg)) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 2;
  }
  if (!importDir.empty()) {
    if (cfg.redis.empty()) {
      std::fprintf(stderr, "--import-registry needs --redis\n");
      return 2;
    }
    server::ImportCounts n;
    base::Error e = server::ImportRegistry(cfg.redis, importDir, base::Default(), &n);
    std::printf("imported %zu, already present %zu, conflicts %zu\n", n.imported, n.present,
                n.conflicts);
    if (e) {
      std::fprintf(stderr, "import: %s\n", e.Message().c_str());
      return 1;
    }
    return 0;
  }
  auto srv = server::Server::Start(cfg);
  if (!srv) {
    base::Default()->Error("cannot start", {{"err", srv.error()}});
    return 1;
  }
  // Under systemd (Type=notify) the unit counts as started from here on: the port is open.
  if (base::Error e = server::NotifyManager("READY=1\nSTATUS=listening on " + (*srv)->Addr()))
    base::Default()->Warn("cannot tell the service manager", {{"err", e}});
  int sig = 0;
  sigwait(&stop, &sig);
  base::Default()->Info("shutting down", {{"signal", sig}});
  server::NotifyManager("STOPPING=1");
  (*srv)->Close();
  return 0;
}

// corvane-signal: the signaling server. Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>

#include "base/log.h"
#include "server/server.h"

int main(int argc, char** argv) {
  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  base::SetDefault(std::make_shared<base::Logger>(base::FdSink(2, false)));
  server::Config cfg;
  cfg.metrics = server::kMetricsListen;
  if (base::Error e = server::ParseArgs(argc, argv, cfg)) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 2;
  }
  auto srv = server::Server::Start(cfg);
  if (!srv) {
    base::Default()->Error("cannot start", {{"err", srv.error()}});
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  base::Default()->Info("shutting down", {{"signal", sig}});
  (*srv)->Close();
  return 0;
}

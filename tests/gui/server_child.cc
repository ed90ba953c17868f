// A control server in a process of its own, over a real service in the given directory, for
// tests that must change the server process's limits or watch it die. Prints
// "<host> <launch address>" on one line once it listens, serves until its standard input
// closes, then closes the server and exits 0. A Serve that returns an error exits 3.
// Standard input also takes commands (see below).
// Arguments: the service directory and the request deadline in milliseconds.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "gui/server.h"
#include "service/service.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dir> <request deadline ms>\n", argv[0]);
    return 2;
  }
  service::Options o;
  o.Logger = std::make_shared<base::Logger>(nullptr);
  o.VerifierIterations = 1000;
  o.DefaultServers = std::vector<std::string>{};
  o.HasReleaseKey = [] { return true; };
  auto svc = service::Service::Open(argv[1], std::move(o));
  if (!svc.ok()) {
    std::fprintf(stderr, "service: %s\n", svc.error().Message().c_str());
    return 1;
  }
  auto srv = gui::Server::New(*svc, std::make_shared<base::Logger>(nullptr));
  if (!srv.ok()) {
    std::fprintf(stderr, "server: %s\n", srv.error().Message().c_str());
    return 1;
  }
  std::unique_ptr<gui::Server> server = std::move(*srv);
  server->RequestTimeout = std::chrono::milliseconds(std::atol(argv[2]));
  std::thread serving([&] {
    if (base::Error err = server->Serve()) {
      std::fprintf(stderr, "serve ended: %s\n", err.Message().c_str());
      std::_Exit(3);
    }
  });
  std::printf("%s %s\n", server->Host().c_str(), server->LaunchURL().c_str());
  std::fflush(stdout);
  // Commands, one a line: "nproc <n>" sets the soft limit of this user's processes and threads
  // (0: back to the hard limit) and answers "ok".
  std::string line;
  char c;
  while (::read(0, &c, 1) > 0) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind("nproc ", 0) == 0) {
      rlimit lim{};
      ::getrlimit(RLIMIT_NPROC, &lim);
      long n = std::atol(line.c_str() + 6);
      lim.rlim_cur = n > 0 ? static_cast<rlim_t>(n) : lim.rlim_max;
      bool ok = ::setrlimit(RLIMIT_NPROC, &lim) == 0;
      std::printf("%s\n", ok ? "ok" : "failed");
      std::fflush(stdout);
    }
    line.clear();
  }
  server->Close();
  serving.join();
  server.reset();
  (*svc)->Close();
  return 0;
}

// The single-instance endpoint over loopback: the first record is what a local process sends
// to the running copy, the second what a process squatting the endpoint answers a second
// launch. Both sides use the application's own code on ports the system picks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "split.h"

// The window's focus action is the only effect of "show"; the rest of the application is not
// linked into this target.
void app::App::RequestShow() {
  if (focus) focus();
}

namespace {

std::atomic<int> shows{0};

std::unique_ptr<app::Listener> Listen() {
  auto ln = app::Listener::Listen("127.0.0.1", 0);
  if (!ln.ok()) std::abort();
  return std::move(ln).value();
}

struct Endpoint {
  app::App app;
  std::unique_ptr<app::Listener> ln;
  std::unique_ptr<app::Listener> squatter;
  Endpoint() {
    app.focus = [] { shows++; };
    ln = Listen();
    squatter = Listen();
    std::thread([this] { app::ServeInstance(*ln, app); }).detach();
  }
};

Endpoint& Get() {
  static Endpoint* e = new Endpoint();  // serves until the process ends
  return *e;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Endpoint& e = Get();
  auto records = fuzz::Split(data, size);

  // A local process talks to the running copy.
  std::string_view ask = records[0];
  int fd = Connect(e.ln->Port());
  int before = shows.load();
  (void)::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[64];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
  ::close(fd);
  bool shown = shows.load() != before;
  if (shown != (ask == "show\n") || (reply == "ok\n") != shown) std::abort();

  // A second launch asks whoever holds the endpoint.
  std::string_view answer = records.size() > 1 ? records[1] : std::string_view();
  std::thread squat([&] {
    int c = e.squatter->Accept();
    if (c < 0) return;
    char in[16];
    (void)::recv(c, in, sizeof in, 0);
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  bool ok = app::AskRunningToShow("127.0.0.1", e.squatter->Port());
  squat.join();
  if (ok != (answer.substr(0, 3) == "ok\n")) std::abort();
  return 0;
}

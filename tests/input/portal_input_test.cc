// Remote input on a KDE Plasma Wayland desktop: the backend injects through the desktop
// portal's RemoteDesktop session into Chromium (Wayland) under a private headless
// kwin_wayland, and the page reports each event it receives to a loopback listener of the
// test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input/backend.h"
#include "input/native.h"
#include "media/wayland/mutter_session.h"
#include "media/wayland/portal_session.h"
#include "wayland/gnome_session.h"

using namespace std::chrono_literals;

namespace {

// Collects the paths of the HTTP requests made to it ("/ev/down-0-right").
class Reports {
 public:
  // Serves `page` at /page.
  bool Start(std::function<std::string(int port)> page) {
    page_ = std::move(page);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
    return true;
  }
  ~Reports() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  // Waits until `what` was reported (since the last Clear).
  bool WaitFor(const std::string& what, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (auto& s : seen_)
        if (s == what) return true;
      return false;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    seen_.clear();
  }
  std::string Seen() {
    std::lock_guard<std::mutex> lk(mu_);
    std::string out;
    for (auto& s : seen_) out += s + " ";
    return out;
  }

 private:
  void Loop() {
    while (!quit_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      char buf[2048];
      ssize_t n = recv(c, buf, sizeof(buf) - 1, 0);
      if (n > 0) {
        buf[n] = 0;
        std::string req(buf);
        const size_t a = req.find("GET /ev/"), b = req.find(' ', a + 8);
        if (req.rfind("GET /page ", 0) == 0) {
          const std::string body = page_(port_);
          const std::string resp =
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
          send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
          close(c);
          continue;
        }
        if (a == 0 && b != std::string::npos) {
          std::lock_guard<std::mutex> lk(mu_);
          std::string what = req.substr(8, b - 8);
          seen_.push_back(what.substr(0, what.find('?')));
          cv_.notify_all();
        }
      }
      const char* resp = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      send(c, resp, strlen(resp), MSG_NOSIGNAL);
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> quit_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  std::function<std::string(int)> page_;
};

std::string Page(int) {
  return R"(<!doctype html><html><body style="margin:0;height:100vh;background:#808080">
<script>
const report = what => fetch('/ev/' + what + '?' + Math.random());
addEventListener('mousedown', e =>
  report('down-' + e.button + '-' + (e.clientX > innerWidth / 2 ? 'right' : 'left')));
addEventListener('keydown', e => {
  report('key-' + e.code);
});
addEventListener('wheel', e => {
  if (e.deltaY > 0) report('wheel-down');
  else if (e.deltaX > 0) report('wheel-right');
});
addEventListener('load', () => report('ready'));
</script></body></html>)";
}

TEST(PortalInput, ClicksScrollsAndKeysReachTheWaylandPage) {
  Reports reports;
  ASSERT_TRUE(reports.Start(Page));
  wayland_test::GnomeSession session;
  std::string err;
  ASSERT_TRUE(session.StartPlasma(2, "1280x720", &err)) << err;
  ASSERT_TRUE(session.ShowURL("http://127.0.0.1:" + std::to_string(reports.port()) + "/page", &err))
      << err;
  ASSERT_TRUE(reports.WaitFor("ready", 60s)) << "the page did not load\n"
                                             << session.Log("chromium");
  EXPECT_TRUE(input::Permission(false));

  auto opened = input::Open();
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  std::shared_ptr<input::Backend> b = opened.value();
  ASSERT_NE(dynamic_cast<input::Typer*>(b.get()), nullptr);
  auto* aim = dynamic_cast<input::ScreenSetter*>(b.get());
  ASSERT_NE(aim, nullptr);
  auto click = [&](double x, double y) {
    b->Move(x, y, 0);
    b->Button(0, true, x, y, 1);
    b->Button(0, false, x, y, 1);
  };
  // Chromium is full screen on the first output. (Plasma 5.27 takes every absolute position
  // as one on the last output; clicks reaching the page on the first show they are placed.)
  auto shared = media::PortalSession::Current();
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(shared->Streams().size(), 2u);
  const auto& first = shared->Streams()[0];
  aim->SetScreen(input::Screen{first.id, first.x, first.y, first.w, first.h});
  // The first click after the session's start does not reach Chromium under this compositor
  // (the page sees the pointer enter with it); the steps start after one.
  click(0.75, 0.5);
  std::this_thread::sleep_for(500ms);
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* want;
  } steps[] = {
      {"click on the right half", [&] { click(0.75, 0.5); }, "down-0-right"},
      {"click on the left half", [&] { click(0.25, 0.5); }, "down-0-left"},
      {"wheel notch down", [&] { b->Scroll(0, 100); }, "wheel-down"},
      {"touchpad to the right",
       [&] {
         for (int i = 0; i < 12; i++) b->Scroll(12, 0);
       },
       "wheel-right"},
      {"touchpad down",
       [&] {
         for (int i = 0; i < 20; i++) b->Scroll(0, 7.5);
       },
       "wheel-down"},
      {"key by name",
       [&] {
         b->Key("KeyZ", true);
         b->Key("KeyZ", false);
       },
       "key-KeyZ"},
      {"shifted key",
       [&] {
         b->Key("ShiftLeft", true);
         b->Key("Digit1", true);
         b->Key("Digit1", false);
         b->Key("ShiftLeft", false);
       },
       "key-Digit1"},
  };
  // On a loaded machine a click under Plasma 5.27 now and then lands where the previous one did
  // (the pointer is placed by a move to the corner and a relative move from there, see
  // backend_portal.cc), so a step is tried up to three times.
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    bool seen = false;
    for (int attempt = 0; attempt < 3 && !seen; attempt++) {
      reports.Clear();
      s.act();
      seen = reports.WaitFor(s.want, attempt == 2 ? 20s : 5s);
    }
    EXPECT_TRUE(seen) << "seen: " << reports.Seen();
  }
  EXPECT_FALSE(b->Key("NoSuchKey", true));
  b.reset();
}

}  // namespace

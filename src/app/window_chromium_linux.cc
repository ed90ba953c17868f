// The window shell on Linux: Chromium (or Google Chrome) in app mode, driven over the DevTools
// protocol on --remote-debugging-pipe. The browser reads commands on its descriptor 3 and
// writes replies and events on descriptor 4, each a JSON object followed by a NUL byte. The
// window loop is a poll over that pipe and a wake-up descriptor for dispatched functions;
// it ends when the browser's end of the pipe closes (the browser is gone), when our page
// target is destroyed (the user closed the window), or on Terminate.
//
// The window has no address bar, so whatever it shows passes for Corvane: every document it
// is asked to load (top frame or subframe, by a page script, a link or a redirect) is held
// until we have seen its address, and anything off the origin we navigated to is dropped
// before it is requested.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/browser_profile.h"
#include "app/exec_linux.h"
#include "app/window.h"
#include "app/window_x11_linux.h"
#include "base/json.h"

extern char** environ;

namespace app {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr auto kWriteTimeout = 5s;
constexpr auto kCloseWait = 5s;  // for the browser to leave after Browser.close
constexpr int kMinSizeTries = 25;
// The function our pages call to change the window's state.
constexpr const char* kWindowBinding = "corvaneWindow";

const char* const kBrowsers[] = {"chromium", "chromium-browser", "google-chrome",
                                 "google-chrome-stable"};

// "scheme://host[:port]" of an absolute URL, in lower case; empty when it has none.
std::string OriginOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  size_t end = url.find_first_of("/?#", scheme + 3);
  std::string o(url.substr(0, end));
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Credentials in an address would make "http://ours@elsewhere" pass for ours.
  if (o.find('@') != std::string::npos) return {};
  return o;
}

int MillisUntil(base::Clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - base::Clock::now()).count();
  return d < 0 ? 0 : static_cast<int>(d);
}

// A descriptor number of at least 10, so that moving pipe ends onto 3 and 4 in the child
// can never overwrite one another.
int MoveHigh(int fd) {
  int hi = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return hi;
}

class ChromiumWindow final : public Window, public std::enable_shared_from_this<ChromiumWindow> {
 public:
  ChromiumWindow(std::string browser, std::string profileDir, base::LoggerPtr log)
      : browser_(std::move(browser)), profileDir_(std::move(profileDir)), log_(std::move(log)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  ~ChromiumWindow() override {
    StopBrowser();
    if (wake_ >= 0) ::close(wake_);
  }

  void SetTitle(const std::string& title) override { title_ = title; }

  void SetSize(int width, int height, SizeHint hint) override {
    if (hint == SizeHint::kMin) {
      minW_ = width;
      minH_ = height;
    } else {
      width_ = width;
      height_ = height;
    }
  }

  base::Error Navigate(const std::string& url) override {
    origin_ = OriginOf(url);
    if (pid_ <= 0) return Launch(url);
    if (sessionId_.empty()) {
      pendingUrl_ = url;  // navigated once the page target is attached
      return {};
    }
    Send("Page.navigate", {{"url", url}}, sessionId_);
    return {};
  }

  void Run() override {
    while (!done_) {
      RunQueued();
      if (done_) break;
      pollfd fds[2] = {{wake_, POLLIN, 0}, {from_, POLLIN, 0}};
      int timeout = closing_ ? MillisUntil(closeDeadline_) : -1;
      int r = ::poll(fds, from_ >= 0 ? 2 : 1, timeout);
      if (r < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        while (::read(wake_, &v, sizeof v) > 0) {
        }
      }
      if (from_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) ReadBrowser();
      if (closing_ && !done_ && base::Clock::now() >= closeDeadline_) {
        log_->Warn("window: browser did not close in time; killing it", {{"pid", pid_}});
        ::kill(pid_, SIGKILL);
        done_ = true;
      }
    }
  }

  void Dispatch(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      queue_.push_back(std::move(fn));
    }
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
  }

  void Terminate() override { BeginClose(); }

  void Show() override {
    if (targetId_.empty() || done_) return;
    Send("Target.activateTarget", {{"targetId", targetId_}});
    Send("Browser.getWindowForTarget", {{"targetId", targetId_}}, {}, [this](const Json& res) {
      ApplyMinimumSize(kMinSizeTries);
      auto id = base::GetInt(res, "windowId");
      const Json* bounds = base::GetField(res, "bounds");
      if (!id || !bounds) return;
      if (base::GetString(*bounds, "windowState").value_or("") == "minimized") {
        Send("Browser.setWindowBounds",
             {{"windowId", *id}, {"bounds", {{"windowState", "normal"}}}});
      }
    });
  }

 private:
  using Reply = std::function<void(const Json& result)>;

  base::Error Launch(const std::string& url) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
      return base::Error::New(std::string("window: pipe: ") + strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(in[0]);
      ::close(in[1]);
      return base::Error::New(std::string("window: pipe: ") + strerror(e));
    }
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) *fd = MoveHigh(*fd);

    // The launch address carries the UI token: it never goes on the command line, where
    // any local user could read it. The window opens on an empty page (app mode takes no
    // about: address) and is sent there over the pipe once its page is attached.
    pendingUrl_ = url;
    // Without these the browser offers to save the password typed into a session's sign-in,
    // over the remote picture. The window still opens when they cannot be written.
    if (base::Error err = PrepareBrowserProfile(profileDir_))
      log_->Warn("window: prepare browser profile", {{"err", err}});
    std::vector<std::string> args = {
        browser_,
        "--app=data:text/html,%3Ctitle%3E" + title_ + "%3C/title%3E",
        "--user-data-dir=" + profileDir_,
        "--remote-debugging-pipe",
        "--window-size=" + std::to_string(width_) + "," + std::to_string(height_),
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        // Our own window: the remote computer's sound plays without a click first.
        "--autoplay-policy=no-user-gesture-required",
    };
    if (!title_.empty()) args.push_back("--class=" + title_);
    // Chromium refuses to run as root with its sandbox on (containers, CI machines).
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The browser's own chatter would only garble our terminal and log.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_adddup2(&fa, in[0], 3);
    posix_spawn_file_actions_adddup2(&fa, out[1], 4);
    // Only the pipe ends pass: no socket or file of ours, whether or not whoever opened it
    // asked for close-on-exec, may end up held by the browser.
    posix_spawn_file_actions_addclosefrom_np(&fa, 5);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);  // we ignore it; the browser expects the default
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, browser_.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return base::Error::New("window: start " + browser_ + ": " + strerror(rc));
    }
    pid_ = pid;
    to_ = in[1];
    from_ = out[0];
    ::fcntl(to_, F_SETFL, ::fcntl(to_, F_GETFL) | O_NONBLOCK);
    ::fcntl(from_, F_SETFL, ::fcntl(from_, F_GETFL) | O_NONBLOCK);

    // Targets are reported as they appear; the app window is the first page.
    Send("Target.setDiscoverTargets", {{"discover", true}});
    return {};
  }

  void RunQueued() {
    std::vector<std::function<void()>> q;
    {
      std::lock_guard<std::mutex> lk(mu_);
      q.swap(queue_);
    }
    for (auto& f : q) f();
  }

  // Sends a command; `reply` runs on the UI thread with the result when one comes back.
  void Send(const std::string& method, Json params, const std::string& session = {},
            Reply reply = nullptr) {
    if (to_ < 0) return;
    int id = nextId_++;
    Json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    if (reply) pending_[id] = std::move(reply);
    std::string data = base::DumpJson(msg);
    data.push_back('\0');
    if (!WriteAll(data)) {
      log_->Warn("window: cannot write to the browser", {{"method", method}});
      pending_.erase(id);
      ::close(to_);
      to_ = -1;
    }
  }

  bool WriteAll(std::string_view data) {
    auto deadline = base::Clock::now() + kWriteTimeout;
    while (!data.empty()) {
      ssize_t w = ::write(to_, data.data(), data.size());
      if (w > 0) {
        data.remove_prefix(static_cast<size_t>(w));
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {
        pollfd p{to_, POLLOUT, 0};
        if (::poll(&p, 1, MillisUntil(deadline)) <= 0) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  void ReadBrowser() {
    char buf[65536];
    for (;;) {
      ssize_t r = ::read(from_, buf, sizeof buf);
      if (r > 0) {
        in_.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) break;
      // End of the pipe: the browser has gone away.
      ::close(from_);
      from_ = -1;
      done_ = true;
      break;
    }
    size_t pos;
    while (!in_.empty() && (pos = in_.find('\0')) != std::string::npos) {
      std::string msg = in_.substr(0, pos);
      in_.erase(0, pos + 1);
      HandleMessage(msg);
    }
  }

  void HandleMessage(const std::string& text) {
    auto parsed = base::ParseJson(text);
    if (!parsed || !parsed->is_object()) return;
    const Json& m = *parsed;
    if (auto id = base::GetInt(m, "id")) {
      auto it = pending_.find(static_cast<int>(*id));
      if (it == pending_.end()) return;
      Reply reply = std::move(it->second);
      pending_.erase(it);
      if (const Json* res = base::GetField(m, "result"); res && res->is_object()) reply(*res);
      return;
    }
    std::string method = base::GetString(m, "method").value_or("");
    const Json* params = base::GetField(m, "params");
    if (!params || !params->is_object()) return;
    if (method == "Fetch.requestPaused") {
      OnDocumentRequest(*params, base::GetString(m, "sessionId").value_or(""));
    } else if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
      const Json* info = base::GetField(*params, "targetInfo");
      if (info && info->is_object()) OnTarget(*info);
    } else if (method == "Runtime.bindingCalled") {
      if (base::GetString(m, "sessionId").value_or("") == sessionId_ &&
          base::GetString(*params, "name").value_or("") == kWindowBinding)
        OnWindowRequest(base::GetString(*params, "payload").value_or(""));
    } else if (method == "Target.targetDestroyed") {
      if (base::GetString(*params, "targetId").value_or("") == targetId_ && !targetId_.empty()) {
        log_->Info("window closed");
        BeginClose();
      }
    }
  }

  // "fullscreen" or "normal" from our page: the window itself changes state.
  void OnWindowRequest(const std::string& what) {
    if (what != "fullscreen" && what != "normal") return;
    if (targetId_.empty()) return;
    log_->Info("window: state asked by the page", {{"state", what}});
    Send(
        "Browser.getWindowForTarget", {{"targetId", targetId_}}, {}, [this, what](const Json& res) {
          auto id = base::GetInt(res, "windowId");
          if (!id) return;
          Send("Browser.setWindowBounds", {{"windowId", *id}, {"bounds", {{"windowState", what}}}});
        });
  }

  // A document the page is about to load: on our origin it goes on; anything else is
  // aborted, which leaves the page that asked for it as it was (no error page).
  void OnDocumentRequest(const Json& params, const std::string& session) {
    std::string id = base::GetString(params, "requestId").value_or("");
    if (id.empty()) return;
    std::string url;
    if (const Json* req = base::GetField(params, "request"); req && req->is_object()) {
      url = base::GetString(*req, "url").value_or("");
    }
    if (!origin_.empty() && OriginOf(url) == origin_) {
      Send("Fetch.continueRequest", {{"requestId", id}}, session);
      return;
    }
    log_->Warn("window: navigation off the application refused",
               {{"origin", OriginOf(url).empty() ? std::string("none") : OriginOf(url)}});
    Send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "Aborted"}}, session);
  }

  void OnTarget(const Json& info) {
    // Developer tools (Ctrl+Shift+I, F12, the context menu) would let anyone at the window
    // script the control panel: whatever opens them is closed at once.
    if (base::GetString(info, "url").value_or("").starts_with("devtools://")) {
      std::string id = base::GetString(info, "targetId").value_or("");
      if (!id.empty() && closedTools_.insert(id).second) {
        log_->Info("window: developer tools are turned off");
        Send("Target.closeTarget", {{"targetId", id}});
      }
      return;
    }
    if (!targetId_.empty() || base::GetString(info, "type").value_or("") != "page") return;
    targetId_ = base::GetString(info, "targetId").value_or("");
    if (targetId_.empty()) return;
    Send("Target.attachToTarget", {{"targetId", targetId_}, {"flatten", true}}, {},
         [this](const Json& res) {
           sessionId_ = base::GetString(res, "sessionId").value_or("");
           // Before the first navigation: the guard holds from the first document on.
           if (!sessionId_.empty()) {
             Send("Fetch.enable",
                  {{"patterns", Json::array({Json{{"urlPattern", "*"},
                                                  {"resourceType", "Document"},
                                                  {"requestStage", "Request"}}})}},
                  sessionId_);
           }
           // The session page asks for fullscreen through this instead of the page's own
           // fullscreen, whose notice names our loopback address as if a web site took the
           // screen. Only our origin's documents load here (above), so only our pages call it.
           // (A binding reaches the page only with the runtime domain on.)
           if (!sessionId_.empty()) {
             Send("Runtime.enable", Json::object(), sessionId_);
             Send("Runtime.addBinding", {{"name", kWindowBinding}}, sessionId_);
           }
           if (!pendingUrl_.empty() && !sessionId_.empty()) {
             Send("Page.navigate", {{"url", pendingUrl_}}, sessionId_);
             pendingUrl_.clear();
           }
         });
    Send("Browser.getWindowForTarget", {{"targetId", targetId_}}, {}, [this](const Json& res) {
      log_->Info("window opened", {{"browser", browser_}, {"pid", static_cast<long>(pid_)}});
      (void)res;
      ApplyMinimumSize(kMinSizeTries);
    });
  }

  // The X window may be mapped a little after the target exists, and the browser sets a
  // size hint of its own when it maps or shows the window again, which replaces ours: keep
  // looking for a while (every 200 ms) and put ours back when it is gone. A newer round (the
  // window shown again) takes over from an older one.
  void ApplyMinimumSize(int tries, uint64_t round = 0) {
    if (minW_ <= 0 || minH_ <= 0 || done_ || closing_) return;
    if (round == 0) round = ++minRound_;
    if (round != minRound_) return;
    SetMinimumSize(pid_, minW_, minH_);
    if (tries <= 1) return;
    std::weak_ptr<ChromiumWindow> weak = weak_from_this();
    base::AfterFunc(200ms, [weak, tries, round] {
      if (auto self = weak.lock()) {
        self->Dispatch([weak, tries, round] {
          if (auto s = weak.lock()) s->ApplyMinimumSize(tries - 1, round);
        });
      }
    });
  }

  // Asks the browser to close and keeps the loop until it has gone (or the time is up).
  void BeginClose() {
    if (closing_ || done_) return;
    if (pid_ <= 0 || to_ < 0) {
      done_ = true;
      return;
    }
    closing_ = true;
    closeDeadline_ = base::Clock::now() + kCloseWait;
    Send("Browser.close", Json::object());
  }

  // Makes sure the browser process is gone and reaped.
  void StopBrowser() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    to_ = from_ = -1;
    if (pid_ <= 0) return;
    if (!WaitExit(kCloseWait)) {
      ::kill(pid_, SIGTERM);
      if (!WaitExit(2s)) {
        ::kill(pid_, SIGKILL);
        WaitExit(10s);
      }
    }
    pid_ = -1;
  }

  bool WaitExit(base::Clock::duration d) {
    int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pfd >= 0) {
      pollfd p{pfd, POLLIN, 0};
      ::poll(&p, 1,
             static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
      ::close(pfd);
    }
    int status;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r == pid_ || (r < 0 && errno == ECHILD);
  }

  std::string browser_;
  std::string profileDir_;
  base::LoggerPtr log_;
  std::string title_;
  int width_ = kWindowWidth, height_ = kWindowHeight;
  int minW_ = 0, minH_ = 0;
  uint64_t minRound_ = 0;

  pid_t pid_ = -1;
  int to_ = -1;    // our end of the browser's descriptor 3
  int from_ = -1;  // our end of the browser's descriptor 4
  int wake_ = -1;
  std::string in_;
  int nextId_ = 1;
  std::map<int, Reply> pending_;
  std::string targetId_, sessionId_, pendingUrl_;
  std::string origin_;  // of the last address we navigated to: the only one documents load from
  std::set<std::string> closedTools_;  // developer tools targets already closed
  bool done_ = false;
  bool closing_ = false;
  base::Clock::time_point closeDeadline_;

  std::mutex mu_;  // guards queue_
  std::vector<std::function<void()>> queue_;
};

}  // namespace

base::Result<std::shared_ptr<Window>> NewChromiumWindow(const std::string& profileDir,
                                                        base::LoggerPtr log) {
  for (const char* name : kBrowsers) {
    std::string path = FindExecutable(name);
    if (!path.empty()) {
      return std::shared_ptr<Window>(
          std::make_shared<ChromiumWindow>(path, profileDir, base::OrDefault(std::move(log))));
    }
  }
  return base::Error::New(
      "Corvane shows its window in Chromium or Google Chrome, and neither is installed. "
      "Install Chromium with: sudo apt-get install chromium");
}

}  // namespace app

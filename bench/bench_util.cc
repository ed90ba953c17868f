/*
 * Builds the surroundings a benchmark measures in and tears them down again: a network namespace,
 * an Xvfb with moving content, a Node child spoken to in JSON lines, and hosts that run
 * host::Serve on threads of their own. Network and display changes act on the whole environment of
 * what starts later, so callers enter a namespace first, then start the X server, which sets
 * DISPLAY, and only then whatever draws or captures. Signals from Serve leave through
 * PipeSignaling as lines to the viewer; the benchmark's own loop reads the viewer's replies and
 * queues them for Serve. The stop functions join their threads or reap their child before
 * returning, and can be called twice.
 */
#include "bench_util.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "auth/verifier.h"
#include "identity/identity.h"
#include "signal/client.h"
#include "signal/session.h"

// After the project headers: Xlib defines macros that clash with C++ names.
#include <X11/Xlib.h>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string SourceDir() {
  // An empty variable counts as unset, so the path compiled in is used then too.
  if (const char* s = std::getenv("CORVANE_SOURCE_DIR"); s && *s) return s;
  return CORVANE_SOURCE_DIR;
}

bool ViewerAvailable() {
  if (!fs::exists("/usr/bin/chromium")) {
    std::fprintf(stderr, "no /usr/bin/chromium\n");
    return false;
  }
  if (!fs::exists("/usr/bin/node")) {
    std::fprintf(stderr, "no /usr/bin/node\n");
    return false;
  }
  if (!fs::exists(fs::path(SourceDir()) / "node_modules/playwright-core")) {
    std::fprintf(stderr, "playwright-core is not installed (scripts/install-deps.sh)\n");
    return false;
  }
  return true;
}

bool EnterPrivateNetwork(std::string* why) {
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    *why = "socket failed";
    return false;
  }
  ifreq ifr{};
  // ifr starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // A new network namespace starts with lo down. The flags are read first so that setting the two
  // bits keeps the others.
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  if (!ok) *why = "bringing lo up failed";
  return ok;
}

bool LoopbackNamespace::Enter(std::string* why) {
  // A run that was killed may have left a namespace of this name behind, and "ip netns add" fails
  // on an existing one.
  Remove();
  std::string dir = "/etc/netns/" + name_;
  // Chromium gathers candidates only on the interface of the default route, so the default
  // route goes into a veth pair whose both ends are in here: a second local address, and
  // packets for anywhere else end at the far end, which forwards nothing.
  const std::string ip = "ip -n " + name_ + " ";
  std::string cmd = "ip netns add " + name_ + " && " + ip + "link set lo up && " + ip +
                    "link add cvns-a type veth peer name cvns-b && " + ip +
                    "addr add 10.231.79.1/30 dev cvns-a && " + ip + "link set cvns-a up && " + ip +
                    "link set cvns-b up && " + ip + "route add default via 10.231.79.2 dev cvns-a" +
                    " && mkdir -p " + dir + " && echo 'nameserver 127.0.0.1' > " + dir +
                    "/resolv.conf";
  // Set before the command runs, so that a chain that failed half way is still cleaned up by
  // Remove().
  made_ = true;
  if (std::system(cmd.c_str()) != 0) {
    *why = "could not create network namespace " + name_ + " (needs root)";
    return false;
  }
  int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    *why = "could not enter network namespace " + name_ + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  // The thread's membership keeps the namespace in use; the descriptor was needed only for setns.
  close(fd);
  return true;
}

// Runs from Enter() before made_ is set, hence the look at /var/run/netns as well. Deleting
// removes the name only: a process already inside, this one included, stays in the namespace.
void LoopbackNamespace::Remove() {
  std::string cmd = "ip netns del " + name_ + " >/dev/null 2>&1; rm -rf /etc/netns/" + name_;
  if (made_ || access(("/var/run/netns/" + name_).c_str(), F_OK) == 0)
    (void)!std::system(cmd.c_str());
  made_ = false;
}

bool Viewer::Start(const std::map<std::string, std::string>& env,
                   const std::vector<std::string>& prefix, const std::string& script) {
  std::vector<std::string> args = prefix;
  args.push_back("/usr/bin/node");
  args.push_back((fs::path(SourceDir()) / "bench" / script).string());
  // The program to run is the first word of the prefix, or node without one. It is copied out
  // because args is moved from in the same call.
  std::string path = args[0];
  return child_.Start(path, std::move(args), env);
}

void Viewer::Send(std::string_view line) {
  child_.Send(line);
}

base::Json Viewer::Next(std::chrono::seconds timeout) {
  // One deadline covers the whole call, so lines that are skipped do not extend the wait.
  auto deadline = base::After(timeout);
  for (;;) {
    auto line = child_.Lines().Pop(base::Context::Background(), deadline);
    if (!line) return nullptr;
    // Parsing without exceptions marks bad input as discarded. Stray output and JSON that is not
    // an object are passed over, so a non-null result is an object.
    auto j = base::Json::parse(*line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) return j;
  }
}

base::Error PipeSignaling::Send(std::string_view json) {
  // Parsed rather than passed on as text, so that the payload is nested as JSON in the tagged line
  // and not as a quoted string.
  auto payload = base::Json::parse(json, nullptr, false);
  if (payload.is_discarded()) return base::Error::New("bench: bad signal");
  v_.SendJson(base::Json{{"type", "signal"}, {"run", run_}, {"payload", payload}});
  return {};
}

host::Config BaseConfig(const std::string& password, int iterations) {
  host::Config cfg;
  auto v = auth::OpenVerifier("", auth::VerifierOptions{iterations, {}});
  // An Error is true when it holds a failure, so the verifier goes into the config only once the
  // password is set.
  if (v.ok() && !(*v)->SetPassword(password)) cfg.Verifier = *v;
  cfg.NewInput = []() -> base::Result<std::shared_ptr<input::Backend>> {
    return std::shared_ptr<input::Backend>(std::make_shared<NullInput>());
  };
  cfg.Lock = [] { return base::Error(); };
  cfg.WatchLocal = [](std::function<void()>) -> base::Result<std::function<void()>> {
    return std::function<void()>([] {});
  };
  // Quiet unless BENCH_LOG is set: the benchmarks print their own figures.
  if (const char* l = std::getenv("BENCH_LOG"); l && *l)
    cfg.Logger = std::make_shared<base::Logger>(base::FdSink(2, false), base::Level::kDebug);
  else
    cfg.Logger = std::make_shared<base::Logger>(nullptr);
  return cfg;
}

// sig_ is initialised before the thread starts and reads it. served_ needs no lock: the thread
// writes it before done_ is set, and End() reads it after the join.
Session::Session(std::shared_ptr<PipeSignaling> sig, host::Config cfg) : sig_(std::move(sig)) {
  thread_ = std::thread([this, cfg = std::move(cfg)] {
    served_ = host::Serve(base::Context::Background(), sig_, cfg);
    done_.Set();
  });
}

Session::~Session() {
  End();
}

base::Error Session::End() {
  // Sets the event that Serve sees as Done(). A later call finds nothing to join and returns the
  // stored result again.
  sig_->End();
  if (thread_.joinable()) {
    done_.Wait();
    thread_.join();
  }
  return served_;
}

bool PrivateX::Start(int w, int h, std::string* why) {
  std::string disp = ":65";
  if (const char* d = std::getenv("BENCH_DISPLAY"); d && *d) disp = d;
  // The display must start with a colon, which is cut off here: ":65" gives /tmp/.X65-lock.
  std::string lock = "/tmp/.X" + disp.substr(1) + "-lock";
  if (access(lock.c_str(), F_OK) == 0) {
    *why = "display " + disp + " is in use (" + lock + "); set BENCH_DISPLAY";
    return false;
  }
  std::string geometry = std::to_string(w) + "x" + std::to_string(h) + "x24";
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // With -noreset the server does not reset itself when its last client leaves, as happens right
    // after the connection test below.
    execlp("Xvfb", "Xvfb", disp.c_str(), "-screen", "0", geometry.c_str(), "-nolisten", "tcp",
           "-noreset", "+extension", "RANDR", "+extension", "DAMAGE", "+extension", "XFIXES",
           (char*)nullptr);
    // _exit skips the parent's atexit handlers, which would otherwise run in the child too;
    // bitrate_bench registers one that deletes its namespaces.
    _exit(127);
  }
  if (pid < 0) {
    *why = "fork failed";
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    // A connection that opens proves the server is ready. DISPLAY is set only then, so later
    // XOpenDisplay(nullptr) calls reach this server.
    if (::Display* d = XOpenDisplay(disp.c_str())) {
      XCloseDisplay(d);
      pid_ = pid;
      setenv("DISPLAY", disp.c_str(), 1);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  *why = "Xvfb " + disp + " did not start";
  return false;
}

void PrivateX::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Reaps the child, so the server is gone when Stop() returns.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string TextLine(uint32_t n, int cols) {
  static const char* const kWords[32] = {
      "the",    "quick",   "brown",   "fox",    "jumps",  "over",    "lazy",   "dog",
      "build",  "target",  "encoder", "frame",  "packet", "session", "viewer", "host",
      "screen", "bitrate", "window",  "cursor", "render", "stream",  "queue",  "thread",
      "socket", "buffer",  "error",   "result", "config", "update",  "remote", "desktop"};
  // Unsigned arithmetic wraps by definition, so a line number gives the same words on every
  // machine. The constants, the shifts and the order of kWords all shape the text, and
  // bench_sender.js has to match them.
  uint32_t s = n * 2654435761u + 0x9e3779b9u;
  char num[16];
  std::snprintf(num, sizeof num, "%06u ", n % 1000000);
  std::string line = num;
  for (;;) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    std::string_view w = kWords[s % 32];
    // The first word that does not fit ends the line, even if a shorter one would. Each round adds
    // at least four characters, so the loop ends.
    if (int(line.size() + 1 + w.size()) > cols) break;
    line += ' ';
    line += w;
  }
  return line;
}

// The display is opened on the caller's thread so that a failure can be returned; from then on the
// drawing thread alone uses it and closes it.
bool Animator::Start(int w, int h, int fps) {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  stop_ = false;
  thread_ = std::thread([this, d, w, h, fps] {
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    // "fixed" is built into every X server; the GC's default font is usually the same.
    XFontStruct* font = XLoadQueryFont(d, "fixed");
    if (font) XSetFont(d, gc, font->fid);
    // A fixed seed repeats the same sequence of blocks in every run, which keeps runs comparable.
    std::mt19937 rng(7);
    const int bw = w / 12, bh = h / 12;
    // The text panel: a fixed place in the upper left, a header and `rows` lines of 14 px.
    const int px = w / 32, py = h / 16, pw = w * 25 / 64, ph = h * 7 / 15, pad = 8;
    // At 1280x720 the panel is 500x336 px at (40, 45): (500 - 16) / 6 gives 80 columns and (336 -
    // 16 - 20) / 14 gives 21 rows.
    const int cols = (pw - 2 * pad) / 6, rows = (ph - 2 * pad - 20) / 14;
    XSetForeground(d, gc, 0x000000);
    XFillRectangle(d, root, gc, 0, 0, unsigned(w), unsigned(h));
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (int frame = 0; !stop_; frame++) {
      for (int i = 0; i < 30; i++) {
        XSetForeground(d, gc, rng() & 0xffffff);
        // Taking the remainder by w - bw and h - bh keeps each block wholly on the screen.
        XFillRectangle(d, root, gc, int(rng() % unsigned(w - bw)), int(rng() % unsigned(h - bh)),
                       unsigned(bw), unsigned(bh));
      }
      XSetForeground(d, gc, 0xf4f4ec);
      XFillRectangle(d, root, gc, px, py, unsigned(pw), unsigned(ph));
      char header[96];
      double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::snprintf(header, sizeof header, "frame %06d   t %8.3f s   lines %06d-%06d", frame, t,
                    frame, frame + rows - 1);
      XSetForeground(d, gc, 0x1030a0);
      XDrawString(d, root, gc, px + pad, py + pad + 11, header, int(std::strlen(header)));
      XFillRectangle(d, root, gc, px + pad, py + pad + 15, unsigned(pw - 2 * pad), 1);
      XSetForeground(d, gc, 0x101010);
      for (int r = 0; r < rows; r++) {
        // Row r shows line frame + r, so a line moves up one row with each frame. XDrawString
        // takes the baseline, hence the 11 px added to the row's top.
        std::string line = TextLine(uint32_t(frame + r), cols);
        XDrawString(d, root, gc, px + pad, py + pad + 20 + r * 14 + 11, line.data(),
                    int(line.size()));
      }
      for (int x = 0; x < w; x += 64) {
        // x is a multiple of 64, so neighbouring stripes differ in shade, and frame * 16 swaps the
        // shades every four frames while the stripes move 8 px a frame.
        XSetForeground(d, gc, ((x + frame * 16) & 64) ? 0xf0f0f0 : 0x202020);
        XFillRectangle(d, root, gc, (x + frame * 8) % w, h - h / 9, 32, unsigned(h / 9));
      }
      // Waits until the server has drawn the frame, so that requests do not pile up behind the
      // pacing.
      XSync(d, False);
      // Counted from the previous due time, not from now: a late frame does not shift the later
      // ones, and after a stall frames follow without sleep until caught up. fps must be above
      // zero.
      next += std::chrono::microseconds(1000000 / fps);
      std::this_thread::sleep_until(next);
    }
    if (font) XFreeFont(d, font);
    XFreeGC(d, gc);
    XCloseDisplay(d);
  });
  return true;
}

// The flag is checked once per frame, so this can wait a frame. Call it before the X server stops:
// Xlib by default ends the process when its connection breaks.
void Animator::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  // An even count takes the mean of the middle two: 1, 2, 10, 20 gives 6.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Ranks count from 1: for ten values p = 95 gives ceil(9.5) = 10, index 9, the largest. p = 0
  // gives rank 0, which is taken as the smallest value.
  size_t rank = size_t(std::ceil(p / 100.0 * double(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

}  // namespace bench

namespace bench {
namespace {

// The signaling session of an accepted request, as host::Serve reads it.
class ClientSignaling final : public host::Signaling {
 public:
  explicit ClientSignaling(sig::SessionPtr s) : s_(std::move(s)) {}
  std::string ID() const override { return s_->ID; }
  std::string PeerID() const override { return s_->PeerID; }
  std::vector<rtc::ICEServer> ICEServers() const override {
    std::vector<rtc::ICEServer> out;
    for (const auto& srv : s_->ICEServers)
      out.push_back(rtc::ICEServer{srv.URLs, srv.Username, srv.Credential});
    return out;
  }
  base::Error Send(std::string_view json) override { return s_->SendRaw(json); }
  base::Queue<std::string>& Signals() override { return s_->Signals(); }
  const base::Waitable& Done() const override { return s_->Done(); }
  base::Error Err() const override { return s_->Err(); }
  void Close() override { s_->Close(); }

 private:
  sig::SessionPtr s_;
};

}  // namespace

struct SignedInHost::Impl {
  identity::IdentityPtr id;
  sig::ClientPtr client;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::thread accepter;
  std::mutex mu;
  // Guarded by mu. Threads of finished sessions stay here until Stop() joins them.
  std::vector<std::thread> sessions;
};

bool SignedInHost::Start(const std::string& url, host::Config cfg, std::string* why) {
  auto im = std::make_shared<Impl>();
  im->id = identity::Identity::Ephemeral();
  auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto c = sig::DialApp(dctx, url, *im->id, "linux-x86_64", "bench");
  dcancel();
  if (!c) {
    *why = "host sign-in: " + c.error().Message();
    return false;
  }
  im->client = std::move(*c);
  auto id = im->id;
  // The lambda holds the identity itself, so signing does not depend on the Impl.
  cfg.Sign = [id](std::string_view msg) { return id->Sign(msg); };
  // Must come before the accepter starts, which reads ctx without a lock.
  std::tie(im->ctx, im->cancel) = base::WithCancel(base::Context::Background());
  // The threads use a plain pointer; it stays valid because Stop() joins them all before it
  // releases the Impl.
  Impl* raw = im.get();
  im->accepter = std::thread([raw, cfg] {
    for (;;) {
      auto r = raw->client->Incoming().Pop(raw->ctx);
      if (!r) return;
      auto s = r->Accept();
      // A failed accept drops that request only; the loop goes on with the next.
      if (!s) continue;
      auto sig = std::make_shared<ClientSignaling>(*s);
      std::lock_guard<std::mutex> lk(raw->mu);
      // Each session gets its own thread, so a long one does not hold up the next request.
      raw->sessions.emplace_back([raw, sig, cfg] { (void)host::Serve(raw->ctx, sig, cfg); });
    }
  });
  impl_ = std::move(im);
  return true;
}

std::string SignedInHost::ID() const {
  return impl_ ? impl_->client->ID() : "";
}

void SignedInHost::Stop() {
  if (!impl_) return;
  // The order matters: cancelling ends the accepter's wait, and joining it first means no session
  // can be added afterwards. The list is then swapped out so that the joins happen without the
  // lock.
  impl_->cancel();
  impl_->client->Close();
  if (impl_->accepter.joinable()) impl_->accepter.join();
  std::vector<std::thread> ts;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    ts.swap(impl_->sessions);
  }
  for (auto& t : ts) t.join();
  impl_.reset();
}

}  // namespace bench

/*
 * Spawns the helper processes of the end-to-end tests and carries data to and from them. LineChild
 * runs a program on two pipes and cuts its output into lines on a reader thread; Browser parses
 * those lines as JSON and hands each reply to the Eval call waiting for its id. TurnServer and
 * SoundServer start daemons, poll until they are usable and end them when destroyed, while
 * LogWatch stores log lines and wakes waiters. A child inherits the network namespace of the
 * thread that spawns it, so EnterPrivateNetwork must precede any Start that should run inside it.
 */
#include "e2e/fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path SourceDir() {
  return CORVANE_SOURCE_DIR;
}

bool LineChild::Start(const std::string& path, std::vector<std::string> args,
                      const std::map<std::string, std::string>& env, OnLine onLine) {
  int in[2], outp[2];
  // Close-on-exec keeps our pipe ends out of children spawned later. A stray copy of in[1] would
  // stop the child from seeing end of file when Stop closes ours.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(outp, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copy, so descriptors 0 and 1 survive the exec while the
  // originals do not. stderr stays shared with us.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  // Inherited variables that env also names are left out: with FOO=1 inherited and FOO=2 in env,
  // the child gets just FOO=2.
  for (char** e = environ; *e; e++) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos && env.count(std::string(kv.substr(0, eq)))) continue;
    envs.emplace_back(kv);
  }
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends must be closed here. While we held outp[1], the reader would not get end of
  // file after the child exits, and the join in Stop would hang.
  close(in[0]);
  close(outp[1]);
  if (rc != 0) {
    pid_ = 0;
    close(in[1]);
    close(outp[0]);
    return false;
  }
  to_ = in[1];
  // The thread owns the read end and closes it itself. It uses this object until it finishes, so
  // Stop has to join it before the members go away.
  reader_ = std::thread([this, fd = outp[0], onLine = std::move(onLine)] {
    std::string buf;
    std::vector<char> chunk(1 << 16);
    for (;;) {
      ssize_t n = read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk.data(), size_t(n));
      size_t nl;
      // One read may bring several lines or part of one: "ab\ncd" delivers "ab" and leaves "cd" in
      // buf for the next read to complete.
      while ((nl = buf.find('\n')) != std::string::npos) {
        if (onLine)
          onLine(buf.substr(0, nl));
        else
          lines_.TryPush(buf.substr(0, nl));
        buf.erase(0, nl + 1);
      }
    }
    close(fd);
    lines_.Close();
    if (onLine) onLine(std::nullopt);
  });
  return true;
}

bool LineChild::Send(std::string_view line) {
  std::string l(line);
  l += "\n";
  // The lock keeps lines from concurrent senders apart and keeps Stop from closing the descriptor
  // between the check and the write. After Stop to_ is -1 and the result is false.
  std::lock_guard<std::mutex> lk(mu_);
  return to_ >= 0 && write(to_, l.data(), l.size()) == ssize_t(l.size());
}

void LineChild::Stop(std::chrono::milliseconds untilTerm, std::chrono::milliseconds untilKill) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (to_ >= 0) close(to_);
    to_ = -1;
  }
  if (pid_ > 0) {
    // Once reaped its pid may belong to another process already: no signal after that.
    auto reapedWithin = [this](std::chrono::milliseconds limit) {
      // The child is polled before the deadline is checked, so a limit of 0 still notices one that
      // has already exited.
      for (auto end = std::chrono::steady_clock::now() + limit;;) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(100ms);
      }
    };
    if (!reapedWithin(untilTerm)) {
      kill(pid_, SIGTERM);
      if (!reapedWithin(untilKill)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    pid_ = 0;
  }
  // Joined without mu_ held, since a handler on the reader thread may be in Send, which takes it.
  // Stop must not be called from that handler: the thread would join itself.
  if (reader_.joinable()) reader_.join();
}

std::string MissingBrowser() {
  const char* chromium = getenv("CHROMIUM") ? getenv("CHROMIUM") : "/usr/bin/chromium";
  if (!fs::exists(chromium)) return std::string("no ") + chromium;
  if (!fs::exists("/usr/bin/node")) return "no /usr/bin/node";
  if (!fs::exists(SourceDir() / "node_modules/playwright-core"))
    return "playwright-core not installed (scripts/install-deps.sh)";
  return "";
}

bool EnterPrivateNetwork(std::string* why) {
  static bool entered = false;
  if (entered) return true;
  // Moves just the calling thread, and needs CAP_SYS_ADMIN. A new namespace starts with lo down,
  // hence the steps below; the socket there is merely a handle for the ioctls.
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
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  // The flags were read first so that the others are kept when these are set.
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  if (!ok) *why = "bringing lo up failed";
  entered = ok;
  return ok;
}

// Binds to port 0, which makes the kernel pick a free port, and reads the choice back with
// getsockname. Returns 0 on failure.
int FreeUDPPort() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// ---- Browser ----

bool Browser::Start(const fs::path& script,
                    const std::vector<std::pair<std::string, std::string>>& env, Handler handler,
                    const std::vector<std::string>& launcher) {
  // Set before the child starts, because the reader thread may call Dispatch at once.
  handler_ = std::move(handler);
  std::map<std::string, std::string> vars(env.begin(), env.end());
  std::vector<std::string> argv = launcher;
  argv.insert(argv.end(), {"/usr/bin/node", script.string()});
  // Without a launcher argv is {"node", script}. With {"/usr/bin/unshare", "--net"} it is those
  // two, then /usr/bin/node and the script, and the launcher is the program run.
  if (launcher.empty()) argv[0] = "node";
  const std::string path = launcher.empty() ? "/usr/bin/node" : launcher[0];
  return child_.Start(path, argv, vars, [this](std::optional<std::string> line) {
    if (line) return Dispatch(*line);
    // Closed before mu_ is taken, so no Eval is left waiting: one that registered earlier has its
    // queue closed by the loop below, and one that registers later sees lines_ closed and closes
    // its own.
    lines_.Close();
    std::lock_guard lk(mu_);
    for (auto& [id, q] : replies_) q->Close();
  });
}

void Browser::Dispatch(const std::string& line) {
  if (getenv("E2E_DUMP")) std::fprintf(stderr, "from browser: %.300s\n", line.c_str());
  // With false as third argument a parse failure gives a discarded value instead of an exception,
  // so output that is not a JSON object is dropped.
  auto j = base::Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  if (j.value("type", "") == "reply") {
    // The shared pointer keeps the queue alive if Eval times out and erases its entry meanwhile. A
    // reply that comes after that finds no entry and is dropped.
    std::shared_ptr<base::Queue<base::Json>> q;
    {
      std::lock_guard lk(mu_);
      auto it = replies_.find(j.value("id", int64_t(-1)));
      if (it != replies_.end()) q = it->second;
    }
    if (q) q->TryPush(std::move(j));
    return;
  }
  if (handler_)
    handler_(j);
  else
    lines_.TryPush(std::move(j));
}

void Browser::Send(const base::Json& j) {
  (void)child_.Send(base::DumpJson(j));
}

std::optional<base::Json> Browser::Next(base::Clock::duration timeout) {
  return lines_.Pop(base::Context::Background(), base::After(timeout));
}

base::Result<base::Json> Browser::Eval(const std::string& js, base::Clock::duration timeout) {
  auto q = std::make_shared<base::Queue<base::Json>>(1);
  int64_t id;
  {
    std::lock_guard lk(mu_);
    id = ++nextID_;
    // Registered before the request is sent, or a fast reply could arrive with no queue to go to.
    // The wait itself runs without mu_, which Dispatch needs.
    replies_[id] = q;
    if (lines_.Closed()) q->Close();
  }
  Send({{"type", "eval"}, {"id", id}, {"js", js}});
  auto r = q->Pop(base::Context::Background(), base::After(timeout));
  {
    std::lock_guard lk(mu_);
    replies_.erase(id);
  }
  // Covers both the timeout and a driver that ended, as each leaves Pop without a value.
  if (!r) return base::Error::New("browser: no reply to " + js);
  if (r->contains("error")) return base::Error::New("page: " + r->value("error", std::string()));
  return r->contains("value") ? (*r)["value"] : base::Json();
}

Browser::~Browser() {
  // Its stdin closed, the driver closes the browser and exits; playwright also closes it on
  // SIGTERM.
  child_.Stop(5s, 5s);
}

// ---- TurnServer ----

bool TurnServer::Start() {
  port_ = FreeUDPPort();
  if (port_ == 0) return false;
  std::string listen = "--listening-port=" + std::to_string(port_);
  std::string user = std::string("--user=") + kUser + ":" + kPassword;
  // These pointers reach into listen and user, which must live until the spawn returns.
  const char* argv[] = {"turnserver",
                        "-n",
                        "--listening-ip=127.0.0.1",
                        "--relay-ip=127.0.0.1",
                        listen.c_str(),
                        "--min-port=50000",
                        "--max-port=50200",
                        user.c_str(),
                        "--realm=corvane.test",
                        "--lt-cred-mech",
                        "--allow-loopback-peers",
                        "--no-tls",
                        "--no-dtls",
                        "--no-cli",
                        "--log-file=stdout",
                        "--simple-log",
                        nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, getenv("TURN_LOG") ? getenv("TURN_LOG") : "/dev/null",
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc =
      posix_spawn(&pid_, "/usr/bin/turnserver", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = 0;
    return false;
  }
  // Ready once the UDP port is bound (/proc/net/udp lists this namespace's sockets).
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", unsigned(port_));
  for (int i = 0; i < 200; i++) {
    std::ifstream udp("/proc/net/udp");
    std::string text((std::istreambuf_iterator<char>(udp)), std::istreambuf_iterator<char>());
    if (text.find(want) != std::string::npos) return true;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // Already reaped, so the destructor must not signal this pid. After a timeout pid_ stays set
      // and the destructor ends the server.
      pid_ = 0;
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string TurnServer::URL() const {
  return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp";
}

base::Json TurnServer::BrowserICEServers() const {
  base::Json servers = base::Json::array();
  servers.push_back({{"urls", URL()}, {"username", kUser}, {"credential", kPassword}});
  return servers;
}

TurnServer::~TurnServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// ---- SoundServer ----

namespace {

// Looks the program up in PATH, discards its stdout and returns its pid, or 0 when it could not be
// started.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env_add) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; e++) env_s.push_back(*e);
  for (auto& e : env_add) env_s.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : 0;
}

// Zeroes the caller's pid, so a second call does nothing and cannot signal a reused pid.
void Reap(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = 0;
}

}  // namespace

bool SoundServer::Start(std::string* why) {
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/corvane-sound-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *why = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  dir_ = tmpl;
  std::filesystem::create_directories(dir_ / "run");
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  std::string sock = (dir_ / "sock").string();
  pid_ = Spawn({"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no",
                "--disable-shm=yes", "--load=module-null-sink sink_name=out",
                "--load=module-native-protocol-unix auth-anonymous=1 socket=" + sock},
               {"XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "HOME=" + dir_.string()});
  if (!pid_) {
    *why = "pulseaudio could not be started (package pulseaudio)";
    return false;
  }
  for (int i = 0; i < 200; i++) {
    if (std::filesystem::exists(sock)) {
      // The socket file alone does not prove that the server answers, so a pactl client must also
      // exit with 0.
      pid_t probe = Spawn({"pactl", "--server=" + sock, "info"}, {});
      int st = 0;
      if (probe && waitpid(probe, &st, 0) == probe && WIFEXITED(st) && WEXITSTATUS(st) == 0)
        return true;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = 0;
      *why = "pulseaudio exited at start";
      return false;
    }
    usleep(25000);
  }
  *why = "pulseaudio did not answer";
  return false;
}

std::string SoundServer::Address() const {
  return "unix:" + (dir_ / "sock").string();
}

// Replaces a tone already playing. True means that the player process was started, not that sound
// has reached the sink yet.
bool SoundServer::PlayTone(int hz) {
  StopTone();
  tone_ = Spawn(
      {"gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "volume=0.5",
       "freq=" + std::to_string(hz), "!", "audioconvert", "!", "pulsesink", "server=" + Address()},
      {});
  return tone_ != 0;
}

void SoundServer::StopTone() {
  Reap(tone_);
}

// The player goes before the server it is connected to, and the directory last, since it holds the
// server's socket.
SoundServer::~SoundServer() {
  StopTone();
  Reap(pid_);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

// ---- LogWatch ----

void LogWatch::Write(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  cv_.notify_all();
}

// The parts must all be in one line, in any order: {"a", "b"} matches "b a" but not "a" and "b" on
// separate lines.
bool LogWatch::Find(const std::vector<std::string>& parts) {
  for (auto& l : lines_) {
    bool all = true;
    for (auto& p : parts) all = all && l.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// Lines are kept for good and the check runs before the first wait, so a line logged before the
// call counts too.
bool LogWatch::WaitFor(const std::vector<std::string>& parts, base::Clock::duration timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return Find(parts); });
}

bool LogWatch::Has(const std::vector<std::string>& parts) {
  std::lock_guard lk(mu_);
  return Find(parts);
}

std::string LogWatch::Text() {
  std::lock_guard lk(mu_);
  std::string out;
  for (auto& l : lines_) out += l + "\n";
  return out;
}

}  // namespace e2e

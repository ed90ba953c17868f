// Soak: the real service as host, many viewer sessions one after another and then several at
// once, and what the host keeps after each of them. The host is a process of its own (this
// program again, with --host) that shares the screen of a private Xvfb and signs in to a
// corvane-signal on loopback; a viewer service in this process connects to it by its ID and
// bridges each session to a page of one headless Chromium (soak_viewer.js). Every session
// connects, authenticates with the password, receives video for a few seconds, moves the
// mouse, copies a text both ways, downloads a small file and ends in one of three ways in
// turn: a clean close (the viewer ends the session), the page closed, or the viewer's
// network cut (every UDP and TCP path of its session dropped by nftables). At every idle
// point the host's RSS, threads, open descriptors, allocator figures and live GStreamer
// objects (the leaks tracer of the host process) are read; after the warm-up they are
// reported against the session number with their growth. Everything runs in a network
// namespace of our own with only loopback.
//
//   soak_bench [--sessions N] [--concurrent M] [--rounds R] [--warmup W] [--video S]
//              [--netkill-wait S] [--no-netkill] [--ends clean,page,netkill] [--iterations N]
//              [--size WxH] [--no-gst-count] [--host-env KEY=VALUE] [--trim-idle]
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "bench_util.h"
#include "clipboard/native.h"
#include "server/server.h"
#include "service/service.h"
#include "signal/session.h"

// After the project headers, like the X11 ones elsewhere: GLib's macros stay out of their way.
#include <gst/gst.h>

extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kPassword = "soak test horse battery";
constexpr char kTable[] = "corvane_soak";
constexpr int kFileSize = 64 * 1024;

// ---- the host process ----

// GStreamer objects alive in this process, kept from the leaks tracer's checkpoints (GST_TRACERS
// names it with a GstObject filter, so buffers and events are not tracked). The checkpoints
// list what was created and destroyed since the last one by type name and address only; the
// tracer's list of live objects is not used: it holds a reference to every object it lists and
// races with objects being disposed, so asking for it would change what is measured.
class GstCounter {
 public:
  // Starts the tracking; false without the tracer.
  bool Start() {
    gst_init(nullptr, nullptr);
    GList* tracers = gst_tracing_get_active_tracers();
    for (GList* l = tracers; l; l = l->next)
      if (!std::strcmp(G_OBJECT_TYPE_NAME(l->data), "GstLeaksTracer") && !tracer_)
        tracer_ = GST_TRACER(gst_object_ref(l->data));
    g_list_free_full(tracers, gst_object_unref);
    if (tracer_) g_signal_emit_by_name(tracer_, "activity-start-tracking");
    return tracer_ != nullptr;
  }

  base::Json Count() {
    base::Json out{{"objects", -1}, {"elements", 0}, {"pads", 0}, {"bins", 0}};
    if (!tracer_) return out;
    GstStructure* cp = nullptr;
    g_signal_emit_by_name(tracer_, "activity-get-checkpoint", &cp);
    if (cp) {
      Apply(gst_structure_get_value(cp, "objects-created-list"), +1);
      Apply(gst_structure_get_value(cp, "objects-removed-list"), -1);
      gst_structure_free(cp);
    }
    long objects = 0, elements = 0, pads = 0, bins = 0;
    base::Json types = base::Json::object();
    for (auto& [name, n] : live_) {
      if (n == 0) continue;
      GType type = g_type_from_name(name.c_str());
      if (type && !g_type_is_a(type, GST_TYPE_OBJECT)) continue;
      objects += n;
      if (type && g_type_is_a(type, GST_TYPE_ELEMENT)) elements += n;
      if (type && g_type_is_a(type, GST_TYPE_PAD)) pads += n;
      if (type && g_type_is_a(type, GST_TYPE_BIN)) bins += n;
      types[name] = n;
    }
    out["objects"] = objects;
    out["elements"] = elements;
    out["pads"] = pads;
    out["bins"] = bins;
    out["types"] = types;
    return out;
  }

 private:
  void Apply(const GValue* list, int sign) {
    if (!list || !GST_VALUE_HOLDS_LIST(list)) return;
    for (guint i = 0, n = gst_value_list_get_size(list); i < n; i++) {
      const GValue* v = gst_value_list_get_value(list, i);
      const GstStructure* o = GST_VALUE_HOLDS_STRUCTURE(v) ? gst_value_get_structure(v) : nullptr;
      const char* name = o ? gst_structure_get_string(o, "type-name") : nullptr;
      if (name) live_[name] += sign;
    }
  }

  GstTracer* tracer_ = nullptr;
  std::map<std::string, long> live_;
};

// The allocator's view of the process: bytes in use and bytes it holds free (over all arenas),
// the number of arenas, and VmRSS. Tells a leak (in use grows) from memory the allocator keeps
// (free grows, and a trim gives it back).
base::Json Malloc() {
  struct mallinfo2 mi = mallinfo2();
  long rss = 0;
  {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6);
  }
  int arenas = 0;
  char* xml = nullptr;
  size_t len = 0;
  if (FILE* m = open_memstream(&xml, &len)) {
    malloc_info(0, m);
    std::fclose(m);
    for (const char* p = xml; (p = std::strstr(p, "<heap nr=")); p++) arenas++;
    std::free(xml);
  }
  return {{"rss_kb", rss},
          {"in_use_kb", long((mi.uordblks + mi.hblkhd) / 1024)},
          {"free_kb", long(mi.fordblks / 1024)},
          {"mmapped_kb", long(mi.hblkhd / 1024)},
          {"arenas", arenas}};
}

void Reply(const base::Json& j) {
  std::string line = j.dump() + "\n";
  (void)!write(1, line.data(), line.size());
}

// soak_bench --host <dir> <server> <iterations>: the host service until stdin closes or
// says "quit". Answers "status" and "gst" with one JSON line each.
int HostMain(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string dir = argv[2], server = argv[3];
  fs::create_directories(dir);
  base::Json settings{{"server", server},        {"lan", false},
                      {"one_time", false},       {"auto_update", false},
                      {"allow_requests", false}, {"allow_control", true},
                      {"clipboard", true},       {"files", true}};
  if (auto err = base::WriteFileAtomic(dir + "/settings.json", settings.dump())) {
    Reply({{"type", "error"}, {"message", err.Message()}});
    return 1;
  }
  service::Options o;
  if (const char* l = std::getenv("BENCH_LOG"); l && *l)
    o.Logger = std::make_shared<base::Logger>(base::FdSink(2, false), base::Level::kDebug);
  else
    o.Logger = std::make_shared<base::Logger>(nullptr);
  o.VerifierIterations = std::atoi(argv[4]);
  o.DefaultServers = std::vector<std::string>{};
  o.HostLocalAddresses = {"127.0.0.1"};
  auto svc = service::Service::Open(dir, std::move(o));
  if (!svc.ok()) {
    Reply({{"type", "error"}, {"message", svc.error().Message()}});
    return 1;
  }
  auto h = *svc;
  h->SetApp("linux-x86_64", "1.0.0");
  if (auto err = h->SetPassword(kPassword)) {
    Reply({{"type", "error"}, {"message", err.Message()}});
    return 1;
  }
  GstCounter gst;
  if (!gst.Start())
    std::fprintf(stderr, "soak_bench: no leaks tracer; GStreamer objects not counted\n");
  h->Start();
  auto deadline = base::After(30s);
  while (h->Status().ServerState != "online" && base::Clock::now() < *deadline)
    std::this_thread::sleep_for(50ms);
  auto st = h->Status();
  if (st.ServerState != "online") {
    Reply({{"type", "error"}, {"message", "host did not sign in: " + st.ServerError}});
    h->Close();
    return 1;
  }
  Reply({{"type", "ready"}, {"id", st.ID}});
  char buf[256];
  std::string line;
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, size_t(n));
    size_t nl;
    bool quit = false;
    while ((nl = line.find('\n')) != std::string::npos) {
      std::string cmd = line.substr(0, nl);
      line.erase(0, nl + 1);
      if (cmd == "status") {
        auto s = h->Status();
        std::vector<std::string> ids;
        for (auto& x : s.Sessions) ids.push_back(x.ID);
        Reply({{"type", "status"},
               {"sessions", ids},
               {"requests", s.Requests.size()},
               {"server", s.ServerState}});
      } else if (cmd == "gst") {
        auto j = gst.Count();
        j["type"] = "gst";
        Reply(j);
      } else if (cmd == "mem" || cmd == "trim") {
        base::Json j{{"type", cmd}};
        if (cmd == "trim") {
          j["before"] = Malloc();
          malloc_trim(0);
        }
        j["now"] = Malloc();
        Reply(j);
      } else if (cmd == "quit") {
        quit = true;
      }
    }
    if (quit) break;
  }
  h->Close();
  Reply({{"type", "bye"}});
  return 0;
}

// ---- this side ----

// The host process, spoken to over its stdin and stdout.
class HostProc {
 public:
  ~HostProc() { Stop(); }

  bool Start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    int in[2], outp[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(outp, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) envs.emplace_back(*e);
    for (auto& kv : extraEnv) {
      auto key = kv.substr(0, kv.find('=') + 1);
      std::erase_if(envs, [&](const std::string& e) { return e.starts_with(key); });
      envs.push_back(kv);
    }
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(outp[1]);
    if (rc != 0) {
      pid_ = 0;
      close(in[1]);
      close(outp[0]);
      return false;
    }
    to_ = in[1];
    reader_ = std::thread([this, fd = outp[0]] {
      std::string buf;
      char chunk[65536];
      for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, size_t(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          auto j = base::Json::parse(buf.substr(0, nl), nullptr, false);
          buf.erase(0, nl + 1);
          if (!j.is_discarded() && j.is_object()) lines_.TryPush(j);
        }
      }
      close(fd);
      lines_.Close();
    });
    return true;
  }

  // The next line of `type`, or null at the deadline.
  base::Json Next(const std::string& type, std::chrono::seconds timeout) {
    auto deadline = base::After(timeout);
    for (;;) {
      auto j = lines_.Pop(base::Context::Background(), deadline);
      if (!j) return nullptr;
      if ((*j)["type"] == type || (*j)["type"] == "error") return *j;
    }
  }

  // Sends a command and waits for its answer (one at a time).
  base::Json Ask(const std::string& cmd) {
    std::lock_guard lk(mu_);
    std::string l = cmd + "\n";
    if (to_ < 0 || write(to_, l.data(), l.size()) != ssize_t(l.size())) return nullptr;
    return Next(cmd, 30s);
  }

  pid_t Pid() const { return pid_; }

  void Stop() {
    if (pid_ > 0) {
      {
        std::lock_guard lk(mu_);
        if (to_ >= 0) {
          (void)!write(to_, "quit\n", 5);
          close(to_);
          to_ = -1;
        }
      }
      for (int i = 0; i < 300 && waitpid(pid_, nullptr, WNOHANG) != pid_; i++)
        std::this_thread::sleep_for(100ms);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1;
  std::mutex mu_;
  std::thread reader_;
  base::Queue<base::Json> lines_{1024};
};

struct Proc {
  long rssKB = 0;
  int threads = 0, fds = 0;
};

Proc ReadProc(pid_t pid) {
  Proc p;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:"))
      p.rssKB = std::atol(line.c_str() + 6);
    else if (line.starts_with("Threads:"))
      p.threads = std::atoi(line.c_str() + 8);
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    p.fds++;
  return p;
}

// What the process's threads are called and what its descriptors are, counted: the shape
// of anything that stayed behind.
std::string ProcShape(pid_t pid) {
  std::map<std::string, int> threads, fds;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid);
  for (auto it = fs::directory_iterator(dir + "/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::ifstream f(it->path() / "comm");
    std::string name;
    std::getline(f, name);
    threads[name]++;
  }
  for (auto it = fs::directory_iterator(dir + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string target = fs::read_symlink(it->path(), ec).string();
    if (ec) continue;
    // "socket:[123]" -> "socket", "anon_inode:[eventfd]" stays, files keep their folder.
    if (auto b = target.find(":["); b != std::string::npos && !target.starts_with("anon_inode"))
      target.resize(b);
    else if (target.starts_with("/"))
      target = fs::path(target).parent_path().string() + "/*";
    fds[target]++;
  }
  std::string out = "threads:";
  for (auto& [k, v] : threads) out += " " + k + "=" + std::to_string(v);
  out += "\n  descriptors:";
  for (auto& [k, v] : fds) out += " " + k + "=" + std::to_string(v);
  return out;
}

bool Nft(const std::string& args) {
  std::string cmd = "nft " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// One session as the viewer sees it: the signaling session and what its page said.
struct Run {
  int n = 0;
  std::shared_ptr<sig::Session> s;
  base::Queue<base::Json> events{1024};
};

// Routes the viewer's lines: signals to their session, the rest to the run's events.
class Hub {
 public:
  explicit Hub(bench::Viewer& v) : v_(v) {
    t_ = std::thread([this] { Loop(); });
  }
  ~Hub() {
    v_.Lines().Close();
    t_.join();
  }
  void Add(const std::shared_ptr<Run>& r) {
    std::lock_guard lk(mu_);
    runs_[r->n] = r;
  }
  void Remove(int n) {
    std::lock_guard lk(mu_);
    runs_.erase(n);
  }

 private:
  void Loop() {
    for (;;) {
      auto line = v_.Lines().Pop(base::Context::Background());
      if (!line) break;
      auto j = base::Json::parse(*line, nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;
      std::shared_ptr<Run> r;
      {
        std::lock_guard lk(mu_);
        auto it = runs_.find(j.value("run", -1));
        if (it != runs_.end()) r = it->second;
      }
      if (!r) {
        if (j.value("type", "") == "error") std::fprintf(stderr, "viewer: %s\n", line->c_str());
        continue;
      }
      if (j.value("type", "") == "signal")
        (void)r->s->SendRaw(j["payload"].dump());
      else
        r->events.TryPush(std::move(j));
    }
    std::lock_guard lk(mu_);
    for (auto& [_, r] : runs_) r->events.Close();
  }

  bench::Viewer& v_;
  std::mutex mu_;
  std::map<int, std::shared_ptr<Run>> runs_;
  std::thread t_;
};

enum class End { kClean, kPage, kNetkill };
const char* EndName(End e) {
  return e == End::kClean ? "clean" : e == End::kPage ? "page" : "netkill";
}

struct Outcome {
  int n = 0;
  End end = End::kClean;
  bool ok = false;
  std::string why;
  int frames = 0;
  double endSeconds = -1;  // from the end of the session to the host letting it go
};

struct Sample {
  int session = 0;  // sessions done
  Proc p;
  long gst = -1, elements = 0, pads = 0;
  long inUseKB = 0, freeKB = 0, arenas = 0;  // the host's allocator
  double settle = 0;  // seconds from the host's last session end to these values
};

struct Options {
  int sessions = 200, concurrent = 4, rounds = 50, warmup = 10, video = 3, netkillWait = 60;
  int iterations = 10000, width = 1280, height = 720;
  bool netkill = true;
  bool gstCount = true;               // the leaks tracer in the host (it costs memory of its own)
  std::vector<int> ends = {0, 1, 2};  // End values in turn
  std::vector<std::string> hostEnv;   // extra KEY=VALUE for the host process
  bool trimIdle = false;              // malloc_trim(0) in the host before each idle sample
};

class Soak {
 public:
  Soak(const Options& o, HostProc& host, std::shared_ptr<service::Service> viewerSvc,
       bench::Viewer& viewer, std::string hostID, std::string file)
      : o_(o),
        host_(host),
        svc_(std::move(viewerSvc)),
        viewer_(viewer),
        hub_(viewer),
        hostID_(std::move(hostID)),
        file_(std::move(file)) {}

  Outcome RunOne(int n, End end) {
    Outcome out;
    out.n = n;
    out.end = end;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto sess = svc_->Connect(ctx, hostID_);
    cancel();
    if (!sess.ok()) {
      out.why = "connect: " + sess.error().Message();
      return out;
    }
    auto r = std::make_shared<Run>();
    r->n = n;
    r->s = *sess;
    hub_.Add(r);
    // The host's signals to the page, until the session ends.
    std::thread down([this, r] {
      for (;;) {
        base::WaitAny({&r->s->Signals(), &r->s->Done()});
        auto sig = r->s->Signals().TryPop();
        if (!sig) break;
        auto payload = base::Json::parse(*sig, nullptr, false);
        if (!payload.is_discarded())
          viewer_.SendJson({{"type", "signal"}, {"run", r->n}, {"payload", payload}});
      }
    });
    out.why = Steps(*r, end, &out);
    out.ok = out.why.empty();
    // Whatever happened, the viewer side ends too and the host must let the session go.
    svc_->Disconnect(r->s->ID);
    r->s->Close();
    Step(*r, {{"type", "close-page"}}, 30s);
    if (!out.ok && !WaitHostGone(r->s->ID, 30s))
      out.why += "; the host kept the session after the viewer's signaling ended";
    down.join();
    hub_.Remove(n);
    return out;
  }

  // Until the host has no session or request; false at the deadline.
  bool WaitHostIdle(std::chrono::seconds limit) {
    auto deadline = base::After(limit);
    for (;;) {
      auto st = host_.Ask("status");
      if (!st.is_null() && st["sessions"].empty() && st.value("requests", 1) == 0) return true;
      if (base::Clock::now() > *deadline) return false;
      std::this_thread::sleep_for(200ms);
    }
  }

 private:
  // The page's answer to one step, or an error text in *why.
  base::Json Step(Run& r, base::Json msg, std::chrono::seconds limit, std::string* why = nullptr) {
    std::string type = msg["type"];
    msg["run"] = r.n;
    viewer_.SendJson(msg);
    auto deadline = base::After(limit);
    for (;;) {
      auto j = r.events.Pop(base::Context::Background(), deadline);
      if (!j) {
        if (why) *why = type + ": no answer within " + std::to_string(limit.count()) + " s";
        return nullptr;
      }
      if ((*j)["type"] == type + "-done") return *j;
      if ((*j)["type"] == "error" && (*j).value("step", "") == type) {
        if (why) *why = type + ": " + j->value("message", "");
        return nullptr;
      }
    }
  }

  bool HostHas(const std::string& id) {
    auto st = host_.Ask("status");
    if (st.is_null()) return true;
    for (auto& s : st["sessions"])
      if (s == id) return true;
    return false;
  }

  bool WaitHostGone(const std::string& id, std::chrono::seconds limit) {
    auto deadline = base::After(limit);
    while (HostHas(id)) {
      if (base::Clock::now() > *deadline) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }

  std::string Steps(Run& r, End end, Outcome* out) {
    std::string why;
    auto opened =
        Step(r, {{"type", "open"}, {"session", r.s->ID}, {"seconds", o_.video}}, 90s, &why);
    if (opened.is_null()) return why;
    out->frames = opened.value("frames", 0);
    if (out->frames <= 0) return "no video";
    if (!HostHas(r.s->ID)) return "the host does not list the session";
    if (Step(r, {{"type", "move"}, {"count", 20}}, 30s, &why).is_null()) return why;
    {
      // One session at a time on the shared X clipboard.
      std::lock_guard lk(clipMu_);
      const std::string toHost = "soak " + std::to_string(r.n) + " from the viewer";
      const std::string toViewer = "soak " + std::to_string(r.n) + " from the host";
      if (Step(r, {{"type", "clip-send"}, {"text", toHost}}, 30s, &why).is_null()) return why;
      auto deadline = base::After(10s);
      for (;;) {
        auto t = clipboard::readText();
        if (t.ok() && *t == toHost) break;
        if (base::Clock::now() > *deadline)
          return "the viewer's text did not reach the host's clipboard";
        std::this_thread::sleep_for(50ms);
      }
      if (auto err = clipboard::writeText(toViewer)) return "clipboard write: " + err.Message();
      if (Step(r, {{"type", "clip-expect"}, {"text", toViewer}}, 30s, &why).is_null()) return why;
    }
    auto got = Step(r, {{"type", "download"}, {"path", file_}}, 60s, &why);
    if (got.is_null()) return why;
    if (got.value("bytes", 0) != kFileSize)
      return "download: " + std::to_string(got.value("bytes", 0)) + " bytes";

    auto t0 = bench::Now();
    std::chrono::seconds limit = 30s;
    std::string dead;  // the nftables elements of a cut viewer
    if (end == End::kClean) {
      svc_->Disconnect(r.s->ID);
      Step(r, {{"type", "close-pc"}}, 30s);
    } else if (end == End::kPage) {
      if (Step(r, {{"type", "close-page"}}, 30s, &why).is_null()) return why;
      limit = 60s;
    } else {
      // Every path of this session: the page's and the host's candidates, UDP and TCP. The
      // page's ICE moves to the TCP pair when only UDP is cut (its signaling stays up); a
      // real loss cuts both. Port 9 is the placeholder of an active TCP candidate: its
      // connections are cut by the passive end's port. The host offers only IPv4 here.
      auto ports = Step(r, {{"type", "ports"}}, 30s, &why);
      if (ports.is_null()) return why;
      std::set<std::string> cut;
      for (auto& c : ports["all"]) {
        const std::string a = c.value("address", "");
        const int port = c.value("port", 0);
        if (port <= 0 || port == 9 || a.find('.') == std::string::npos) {
          if (c.value("side", "") == "remote" && port != 9 && a.find(':') != std::string::npos)
            return "netkill: the host offers an IPv6 candidate, which the cut does not cover";
          continue;
        }
        cut.insert(a + " . " + std::to_string(port));
      }
      for (auto& e : cut) {
        if (!dead.empty()) dead += ", ";
        dead += e;
      }
      if (dead.empty()) return "netkill: the page lists no candidates";
      if (!Nft(std::string("add element inet ") + kTable + " dead '{ " + dead + " }'"))
        return "netkill: nft refused " + dead;
      t0 = bench::Now();
      limit = std::chrono::seconds(o_.netkillWait);
    }
    bool gone = WaitHostGone(r.s->ID, limit);
    out->endSeconds = bench::Now() - t0;
    std::string path;  // what the page still uses, for a cut the host did not notice
    if (!gone && !dead.empty()) {
      auto now = Step(r, {{"type", "ports"}}, 10s);
      if (now.is_object()) path = "; the page's selected pair now: " + now["selected"].dump();
      if (getenv("SOAK_DEBUG") && now.is_object())
        std::fprintf(stderr, "netkill #%d candidates: %s\n", r.n, now["all"].dump().c_str());
    }
    if (!dead.empty())
      Nft(std::string("delete element inet ") + kTable + " dead '{ " + dead + " }'");
    if (!gone)
      return std::string("the host still had the session ") + std::to_string(limit.count()) +
             " s after the " + EndName(end) + " end" + path;
    return "";
  }

  const Options& o_;
  HostProc& host_;
  std::shared_ptr<service::Service> svc_;
  bench::Viewer& viewer_;
  Hub hub_;
  const std::string hostID_, file_;
  std::mutex clipMu_;
};

// Least-squares slope of y over x.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
  size_t n = x.size();
  if (n < 2) return 0;
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; i++) mx += x[i], my += y[i];
  mx /= double(n);
  my /= double(n);
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < n; i++) sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx);
  return sxx > 0 ? sxy / sxx : 0;
}

std::string EndsText(const std::vector<int>& ends) {
  std::string t;
  for (int e : ends) {
    if (!t.empty()) t += "/";
    t += EndName(End(e));
  }
  return t;
}

int Usage() {
  std::fprintf(stderr,
               "usage: soak_bench [--sessions N] [--concurrent M] [--rounds R] [--warmup W] "
               "[--video S] [--netkill-wait S] [--no-netkill] [--no-gst-count] "
               "[--host-env KEY=VALUE] [--trim-idle] [--ends clean,page,netkill] "
               "[--iterations N] [--size WxH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && !std::strcmp(argv[1], "--host")) return HostMain(argc, argv);
  Options o;
  for (int i = 1; i < argc; i++) {
    auto num = [&](int* v) {
      if (i + 1 >= argc) return false;
      *v = std::atoi(argv[++i]);
      return true;
    };
    bool ok = true;
    if (!std::strcmp(argv[i], "--sessions"))
      ok = num(&o.sessions);
    else if (!std::strcmp(argv[i], "--concurrent"))
      ok = num(&o.concurrent);
    else if (!std::strcmp(argv[i], "--rounds"))
      ok = num(&o.rounds);
    else if (!std::strcmp(argv[i], "--warmup"))
      ok = num(&o.warmup);
    else if (!std::strcmp(argv[i], "--video"))
      ok = num(&o.video);
    else if (!std::strcmp(argv[i], "--netkill-wait"))
      ok = num(&o.netkillWait);
    else if (!std::strcmp(argv[i], "--iterations"))
      ok = num(&o.iterations);
    else if (!std::strcmp(argv[i], "--no-netkill"))
      o.netkill = false;
    else if (!std::strcmp(argv[i], "--no-gst-count"))
      o.gstCount = false;
    else if (!std::strcmp(argv[i], "--trim-idle"))
      o.trimIdle = true;
    else if (!std::strcmp(argv[i], "--host-env") && i + 1 < argc)
      o.hostEnv.push_back(argv[++i]);
    else if (!std::strcmp(argv[i], "--ends") && i + 1 < argc) {
      o.ends.clear();
      std::string list = argv[++i];
      for (size_t a = 0; a <= list.size();) {
        size_t b = std::min(list.find(',', a), list.size());
        std::string e = list.substr(a, b - a);
        if (e == "clean" || e == "page" || e == "netkill")
          o.ends.push_back(e == "clean" ? 0 : e == "page" ? 1 : 2);
        else
          ok = false;
        a = b + 1;
      }
      ok = ok && !o.ends.empty();
    } else if (!std::strcmp(argv[i], "--size") && i + 1 < argc)
      ok = std::sscanf(argv[++i], "%dx%d", &o.width, &o.height) == 2;
    else
      ok = false;
    if (!ok) return Usage();
  }
  o.sessions = std::max(o.sessions, 0);
  o.concurrent = std::max(o.concurrent, 1);
  o.rounds = std::max(o.rounds, 0);
  o.warmup = std::max(o.warmup, 0);
  if (!bench::ViewerAvailable()) return 1;

  std::string why;
  bench::LoopbackNamespace ns("corvane-soak-" + std::to_string(getpid()));
  if (!ns.Enter(&why)) {
    std::fprintf(stderr, "soak_bench: %s\n", why.c_str());
    return 1;
  }
  if (o.netkill &&
      !(Nft(std::string("add table inet ") + kTable) &&
        Nft(std::string("add set inet ") + kTable + " dead '{ type ipv4_addr . inet_service; }'") &&
        Nft(std::string("add chain inet ") + kTable +
            " in '{ type filter hook input priority 0; policy accept; }'") &&
        Nft(std::string("add rule inet ") + kTable + " in ip saddr . udp sport @dead drop") &&
        Nft(std::string("add rule inet ") + kTable + " in ip daddr . udp dport @dead drop") &&
        Nft(std::string("add rule inet ") + kTable + " in ip saddr . tcp sport @dead drop") &&
        Nft(std::string("add rule inet ") + kTable + " in ip daddr . tcp dport @dead drop"))) {
    std::fprintf(stderr, "soak_bench: nftables unavailable; run with --no-netkill\n");
    return 1;
  }
  // A display of our own on the first free number.
  if (!std::getenv("BENCH_DISPLAY")) {
    for (int d = 70; d < 100; d++) {
      if (access(("/tmp/.X" + std::to_string(d) + "-lock").c_str(), F_OK) == 0 ||
          access(("/tmp/.X11-unix/X" + std::to_string(d)).c_str(), F_OK) == 0)
        continue;
      setenv("BENCH_DISPLAY", (":" + std::to_string(d)).c_str(), 1);
      break;
    }
  }
  bench::PrivateX x;
  if (!x.Start(o.width, o.height, &why)) {
    std::fprintf(stderr, "soak_bench: %s\n", why.c_str());
    return 1;
  }

  const fs::path tmp = fs::temp_directory_path() / ("corvane-soak-" + std::to_string(getpid()));
  const fs::path home = tmp / "home";
  fs::create_directories(home / "Downloads");
  fs::create_directories(tmp / "tmp");
  const std::string file = (home / "soak.bin").string();
  {
    std::ofstream f(file, std::ios::binary);
    std::mt19937 rng(21);
    for (int i = 0; i < kFileSize; i++) f.put(char(rng()));
  }
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{tmp};

  server::Config scfg;
  scfg.listen = "127.0.0.1:0";
  scfg.logger = std::make_shared<base::Logger>(nullptr);
  // Our own server: the caller limits are for strangers, not for this many planned sessions.
  scfg.maxSessions = 16;
  scfg.maxSessionsPerCaller = 16;
  scfg.connectBurst = 1000;
  scfg.connectBurstPerIP = 1000;
  auto srv = server::Server::Start(scfg);
  if (!srv.ok()) {
    std::fprintf(stderr, "soak_bench: signaling server: %s\n", srv.error().Message().c_str());
    return 1;
  }
  const std::string addr = "127.0.0.1:" + std::to_string((*srv)->Port());

  int status = 0;
  {
    HostProc host;
    std::vector<std::string> env = {
        "HOME=" + home.string(), "TMPDIR=" + (tmp / "tmp").string(),
        o.gstCount ? "GST_TRACERS=leaks(filters=\"GstObject\",stack-traces-flags=none)"
                   : "GST_TRACERS="};
    env.insert(env.end(), o.hostEnv.begin(), o.hostEnv.end());
    if (!host.Start(
            {"soak_bench", "--host", (tmp / "host").string(), addr, std::to_string(o.iterations)},
            env)) {
      std::fprintf(stderr, "soak_bench: could not start the host\n");
      return 1;
    }
    auto ready = host.Next("ready", 60s);
    if (ready.value("type", "") != "ready") {
      std::fprintf(stderr, "soak_bench: host did not start: %s\n", ready.dump().c_str());
      return 1;
    }
    const std::string hostID = ready.value("id", "");

    fs::create_directories(tmp / "viewer");
    (void)base::WriteFileAtomic(
        (tmp / "viewer/settings.json").string(),
        base::Json{{"server", addr}, {"lan", false}, {"auto_update", false}}.dump());
    service::Options vo;
    vo.Logger = std::make_shared<base::Logger>(nullptr);
    vo.DefaultServers = std::vector<std::string>{};
    auto vs = service::Service::Open((tmp / "viewer").string(), std::move(vo));
    if (!vs.ok()) {
      std::fprintf(stderr, "soak_bench: viewer service: %s\n", vs.error().Message().c_str());
      return 1;
    }
    auto viewerSvc = *vs;
    viewerSvc->SetApp("linux-x86_64", "1.0.0");
    viewerSvc->Start();
    for (int i = 0; i < 600 && viewerSvc->Status().ServerState != "online"; i++)
      std::this_thread::sleep_for(50ms);

    bench::Viewer viewer;
    if (!viewer.Start({{"BENCH_PASSWORD", kPassword}}, ns.Prefix(), "soak_viewer.js")) {
      std::fprintf(stderr, "soak_bench: could not start the viewer\n");
      return 1;
    }
    auto vready = viewer.Next(60s);
    if (vready.value("type", "") != "ready") {
      std::fprintf(stderr, "soak_bench: viewer did not start: %s\n", vready.dump().c_str());
      return 1;
    }

    const pid_t pid = host.Pid();
    std::printf(
        "soak_bench: host pid %d on %s %dx%d, PBKDF2 %d, %d sequential sessions, then %d "
        "rounds of %d at once; warm-up %d; ends %s; video %d s\n",
        int(pid), std::getenv("DISPLAY"), o.width, o.height, o.iterations, o.sessions, o.rounds,
        o.concurrent, o.warmup, EndsText(o.ends).c_str(), o.video);
    std::fflush(stdout);

    // Settles after a session: until threads and descriptors are back at the idle values
    // (once known), at most 5 s; then one sample.
    Sample idle;
    bool haveIdle = false;
    std::vector<Sample> samples;
    auto sample = [&](int done) {
      Sample s;
      s.session = done;
      auto t0 = bench::Now();
      for (;;) {
        s.p = ReadProc(pid);
        bool back = haveIdle && s.p.threads <= idle.p.threads && s.p.fds <= idle.p.fds;
        if (back || bench::Now() - t0 >= (haveIdle ? 5.0 : 1.0)) break;
        std::this_thread::sleep_for(100ms);
      }
      s.settle = bench::Now() - t0;
      if (o.trimIdle) {
        host.Ask("trim");
        s.p = ReadProc(pid);
      }
      auto g = host.Ask("gst");
      if (!g.is_object()) g = base::Json::object();  // the host is gone
      s.gst = g.value("objects", -1L);
      s.elements = g.value("elements", 0L);
      s.pads = g.value("pads", 0L);
      auto m = host.Ask("mem");
      if (m.is_object() && m["now"].is_object()) {
        s.inUseKB = m["now"].value("in_use_kb", 0L);
        s.freeKB = m["now"].value("free_kb", 0L);
        s.arenas = m["now"].value("arenas", 0L);
      }
      return s;
    };

    Soak soak(o, host, viewerSvc, viewer, hostID, file);
    std::vector<Outcome> failed;
    int done = 0;
    if (!o.netkill) std::erase(o.ends, int(End::kNetkill));
    if (o.ends.empty()) o.ends = {int(End::kClean)};
    auto endOf = [&](int n) { return End(o.ends[size_t(n - 1) % o.ends.size()]); };
    auto start = sample(0);
    std::printf("before any session: rss %ld kB, threads %d, fds %d, gst objects %ld\n",
                start.p.rssKB, start.p.threads, start.p.fds, start.gst);
    std::printf("\n%5s %-8s %-4s %6s %6s %8s %4s %4s %5s %5s %8s %8s %3s\n", "#", "end", "ok",
                "frames", "end_s", "rss_kB", "thr", "fds", "gst", "elem", "used_kB", "free_kB",
                "ar");
    auto report = [&](const Sample& s, const std::vector<Outcome>& outs) {
      for (auto& r : outs) {
        std::printf("%5d %-8s %-4s %6d %6.1f", r.n, EndName(r.end), r.ok ? "ok" : "FAIL", r.frames,
                    r.endSeconds);
        if (&r == &outs.back())
          std::printf(" %8ld %4d %4d %5ld %5ld %8ld %8ld %3ld%s", s.p.rssKB, s.p.threads, s.p.fds,
                      s.gst, s.elements, s.inUseKB, s.freeKB, s.arenas,
                      s.settle > 1.5 ? "  (slow to settle)" : "");
        std::printf("\n");
        if (!r.ok) std::printf("      failed: %s\n", r.why.c_str());
      }
      std::fflush(stdout);
    };
    auto afterSessions = [&](std::vector<Outcome> outs) {
      for (auto& r : outs)
        if (!r.ok) failed.push_back(r);
      if (!soak.WaitHostIdle(60s)) std::printf("      the host did not become idle within 60 s\n");
      auto s = sample(done);
      samples.push_back(s);
      report(s, outs);
      if (!haveIdle && done >= o.warmup) {
        idle = s;
        haveIdle = true;
        std::printf("      -- warm-up done: idle threads %d, fds %d, gst objects %ld --\n",
                    idle.p.threads, idle.p.fds, idle.gst);
      }
    };

    for (int i = 0; i < o.sessions; i++) {
      done++;
      afterSessions({soak.RunOne(done, endOf(done))});
    }
    const size_t seqEnd = samples.size();
    for (int round = 0; round < o.rounds; round++) {
      std::vector<Outcome> outs(size_t(o.concurrent));
      std::vector<std::thread> ts;
      for (int k = 0; k < o.concurrent; k++) {
        int n = done + k + 1;
        ts.emplace_back([&, k, n] { outs[size_t(k)] = soak.RunOne(n, endOf(n)); });
      }
      for (auto& t : ts) t.join();
      done += o.concurrent;
      afterSessions(outs);
    }

    // Figures after the warm-up.
    std::vector<const Sample*> after;
    for (auto& s : samples)
      if (haveIdle && s.session >= idle.session) after.push_back(&s);
    auto fit = [&](size_t from, size_t to, long Sample::*f) {
      std::vector<double> xs, ys;
      for (size_t i = from; i < to; i++) {
        if (!haveIdle || samples[i].session < idle.session) continue;
        xs.push_back(samples[i].session);
        ys.push_back(double(samples[i].*f));
      }
      return Slope(xs, ys);
    };
    auto fitInt = [&](size_t from, size_t to, int Proc::*f) {
      std::vector<double> xs, ys;
      for (size_t i = from; i < to; i++) {
        if (!haveIdle || samples[i].session < idle.session) continue;
        xs.push_back(samples[i].session);
        ys.push_back(double(samples[i].p.*f));
      }
      return Slope(xs, ys);
    };
    double rssSlope = 0;
    int threadsAfter = 0, fdsAfter = 0;
    if (!after.empty()) {
      const Sample& last = *after.back();
      int notBackThreads = 0, notBackFds = 0;
      for (auto* s : after) {
        notBackThreads += s->p.threads != idle.p.threads;
        notBackFds += s->p.fds != idle.p.fds;
      }
      std::vector<double> xs, ys;
      for (auto* s : after) xs.push_back(s->session), ys.push_back(double(s->p.rssKB));
      rssSlope = Slope(xs, ys);
      threadsAfter = last.p.threads;
      fdsAfter = last.p.fds;
      auto rssFit = [&](size_t a, size_t b) {
        std::vector<double> x2, y2;
        for (size_t i = a; i < b; i++)
          if (samples[i].session >= idle.session)
            x2.push_back(samples[i].session), y2.push_back(double(samples[i].p.rssKB));
        return Slope(x2, y2);
      };
      int span = last.session - idle.session;
      std::printf("\nafter warm-up (session %d to %d, %zu idle points):\n", idle.session,
                  last.session, after.size());
      std::printf(
          "  rss:     %ld -> %ld kB; %.2f kB/session (fit), %.2f (last-first); sequential "
          "%.2f, concurrent %.2f\n",
          idle.p.rssKB, last.p.rssKB, rssSlope,
          span > 0 ? double(last.p.rssKB - idle.p.rssKB) / span : 0.0, rssFit(0, seqEnd),
          rssFit(seqEnd, samples.size()));
      std::printf(
          "  threads: idle %d, last %d, %.4f/session; %d idle points not at the idle value\n",
          idle.p.threads, last.p.threads, fitInt(0, samples.size(), &Proc::threads),
          notBackThreads);
      std::printf(
          "  fds:     idle %d, last %d, %.4f/session; %d idle points not at the idle value\n",
          idle.p.fds, last.p.fds, fitInt(0, samples.size(), &Proc::fds), notBackFds);
      std::printf(
          "  gst:     objects idle %ld, last %ld, %.3f/session (elements %ld -> %ld, pads "
          "%ld -> %ld)\n",
          idle.gst, last.gst, fit(0, samples.size(), &Sample::gst), idle.elements, last.elements,
          idle.pads, last.pads);
      if (last.gst > idle.gst) {
        auto g = host.Ask("gst");
        if (!g.is_object()) g = base::Json::object();
        std::printf("  gst objects alive now by type:");
        for (auto& [k, v] : g["types"].items()) std::printf(" %s=%d", k.c_str(), v.get<int>());
        std::printf("\n");
      }
    }
    std::printf("  host %s\n", ProcShape(pid).c_str());
    if (auto t = host.Ask("trim"); t.is_object() && t["now"].is_object()) {
      auto& b = t["before"];
      auto& a = t["now"];
      std::printf(
          "  host allocator: %ld kB in use, %ld kB free in %ld arenas, rss %ld kB; after "
          "malloc_trim(0): %ld kB free, rss %ld kB\n",
          b.value("in_use_kb", 0L), b.value("free_kb", 0L), b.value("arenas", 0L),
          b.value("rss_kb", 0L), a.value("free_kb", 0L), a.value("rss_kb", 0L));
    }
    std::printf("failed sessions: %zu of %d\n", failed.size(), done);
    for (auto& f : failed) std::printf("  #%d (%s): %s\n", f.n, EndName(f.end), f.why.c_str());
    std::printf(
        "RESULT soak sessions=%d failed=%zu rss_kb_per_session=%.2f threads_after=%d fds_after=%d "
        "threads_idle=%d fds_idle=%d gst_objects_idle=%ld gst_objects_after=%ld\n",
        done, failed.size(), rssSlope, threadsAfter, fdsAfter, idle.p.threads, idle.p.fds, idle.gst,
        after.empty() ? -1 : after.back()->gst);
    std::fflush(stdout);
    status = failed.empty() ? 0 : 1;
    viewerSvc->Close();
    host.Stop();
  }
  (*srv)->Close();
  if (o.netkill) Nft(std::string("delete table inet ") + kTable);
  return status;
}

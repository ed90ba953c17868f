// The soak benchmark's host process and this side's view of it.
#include "soak_host.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/fs.h"
#include "base/memory.h"
#include "service/service.h"

// After the project headers, like the X11 ones elsewhere: GLib's macros stay out of their way.
#include <gst/gst.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace soak {
namespace {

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

}  // namespace

int HostMain(int argc, char** argv) {
  // As the app does at its start (see app/main.cc), so the host here allocates the same way.
  base::UseMallocForGLibSlices(argv);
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
  // As with the server's: the one viewer's sessions at once are planned, not a stranger's.
  o.UnauthenticatedShare = 64;
  o.UnauthenticatedPerCaller = 64;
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
          base::ReleaseFreeMemory();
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

bool HostProc::Start(const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv) {
  std::map<std::string, std::string> env;
  for (const auto& kv : extraEnv) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return child_.Start("/proc/self/exe", args, env);
}

base::Json HostProc::Next(const std::string& type, std::chrono::seconds timeout) {
  auto deadline = base::After(timeout);
  for (;;) {
    auto line = child_.Lines().Pop(base::Context::Background(), deadline);
    if (!line) return nullptr;
    auto j = base::Json::parse(*line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    if (j["type"] == type || j["type"] == "error") return j;
  }
}

base::Json HostProc::Ask(const std::string& cmd) {
  std::lock_guard lk(mu_);
  if (!child_.Send(cmd)) return nullptr;
  return Next(cmd, 30s);
}

void HostProc::Stop() {
  // It leaves by itself on "quit" (or a closed stdin), after closing the service.
  child_.Send("quit");
  child_.Stop(30s, 0s);
}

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

}  // namespace soak

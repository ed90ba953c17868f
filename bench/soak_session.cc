// The soak benchmark's sessions: connect, the steps on the page, the end, and waiting for
// the host to let the session go.
#include "soak_session.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "clipboard/native.h"
#include "service/service.h"
#include "signal/session.h"

using namespace std::chrono_literals;

namespace soak {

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

Soak::Soak(const Options& o, HostProc& host, std::shared_ptr<service::Service> viewerSvc,
           bench::Viewer& viewer, std::string hostID, std::string file)
    : o_(o),
      host_(host),
      svc_(std::move(viewerSvc)),
      viewer_(viewer),
      hub_(std::make_unique<Hub>(viewer)),
      hostID_(std::move(hostID)),
      file_(std::move(file)) {}

Soak::~Soak() = default;

Outcome Soak::RunOne(int n, End end) {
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
  hub_->Add(r);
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
  hub_->Remove(n);
  return out;
}

bool Soak::WaitHostIdle(std::chrono::seconds limit) {
  auto deadline = base::After(limit);
  for (;;) {
    auto st = host_.Ask("status");
    if (!st.is_null() && st["sessions"].empty() && st.value("requests", 1) == 0) return true;
    if (base::Clock::now() > *deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
}

base::Json Soak::Step(Run& r, base::Json msg, std::chrono::seconds limit, std::string* why) {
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

bool Soak::HostHas(const std::string& id) {
  auto st = host_.Ask("status");
  if (st.is_null()) return true;
  for (auto& s : st["sessions"])
    if (s == id) return true;
  return false;
}

bool Soak::WaitHostGone(const std::string& id, std::chrono::seconds limit) {
  auto deadline = base::After(limit);
  while (HostHas(id)) {
    if (base::Clock::now() > *deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

std::string Soak::Steps(Run& r, End end, Outcome* out) {
  std::string why;
  auto opened = Step(r, {{"type", "open"}, {"session", r.s->ID}, {"seconds", o_.video}}, 90s, &why);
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
  if (!dead.empty()) Nft(std::string("delete element inet ") + kTable + " dead '{ " + dead + " }'");
  if (!gone)
    return std::string("the host still had the session ") + std::to_string(limit.count()) +
           " s after the " + EndName(end) + " end" + path;
  return "";
}

}  // namespace soak

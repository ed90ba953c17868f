#include "e2e/host_rig.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace host::rig {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::mutex failMu;
std::function<void(const std::string&)> onFail;

}  // namespace

void SetFailureHandler(std::function<void(const std::string&)> fn) {
  std::lock_guard lk(failMu);
  onFail = std::move(fn);
}

void Fail(const std::string& what) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lk(failMu);
    fn = onFail;
  }
  if (fn)
    fn(what);
  else
    std::fprintf(stderr, "failure: %s\n", what.c_str());
}

// ---- Viewer ----

bool Viewer::Start(const std::vector<std::string>& launcher) {
  return browser_.Start(
      e2e::SourceDir() / "tests/host/e2e_viewer.js", {}, [this](const base::Json& j) { OnLine(j); },
      launcher);
}

base::Json Viewer::Eval(const std::string& js) {
  auto r = browser_.Eval(js, 90s);
  if (!r.ok()) {
    Fail(js + "\n  -> " + r.error().Message());
    return nullptr;
  }
  return r->is_null() ? base::Json::object() : *r;
}

base::Json Viewer::TryEval(const std::string& js, base::Clock::duration timeout) {
  auto r = browser_.Eval(js, timeout);
  if (!r.ok()) return nullptr;
  return r->is_null() ? base::Json::object() : *r;
}

void Viewer::Attach(std::shared_ptr<Signaling> s) {
  std::lock_guard lk(mu_);
  cur_ = std::move(s);
}

void Viewer::OnLine(const base::Json& j) {
  auto type = j.value("type", "");
  if (type == "signal") {
    std::lock_guard lk(mu_);
    if (cur_) cur_->Signals().TryPush(j["payload"].dump());
  } else if (type == "error") {
    std::fprintf(stderr, "viewer: %s\n", j.dump().c_str());
  }
}

base::Error Viewer::Signaling::Send(std::string_view json) {
  auto payload = base::Json::parse(json, nullptr, false);
  if (payload.is_discarded()) return base::Error::New("signal: bad payload");
  {
    std::lock_guard lk(mu_);
    sent_.push_back(payload);
  }
  v_.Send({{"type", "signal"}, {"payload", payload}});
  return {};
}

std::vector<base::Json> Viewer::Signaling::Sent() {
  std::lock_guard lk(mu_);
  return sent_;
}

// ---- Session ----

Session::Session(Viewer& v, std::string id, Config cfg, std::vector<rtc::ICEServer> ice)
    : sig_(std::make_shared<Viewer::Signaling>(v, std::move(id), std::move(ice))) {
  v.Attach(sig_);
  thread_ = std::thread([this, cfg = std::move(cfg)] {
    err_ = Serve(base::Context::Background(), sig_, cfg);
    done_.Set();
  });
}

base::Error Session::HangUp() {
  sig_->HangUp();
  if (!done_.Wait(base::After(30s))) Fail("Serve did not return");
  if (thread_.joinable()) thread_.join();
  return err_;
}

// ---- nftables ----

bool Nft(const std::string& script) {
  FILE* f = popen("nft -f -", "w");
  if (!f) {
    Fail("nft did not start");
    return false;
  }
  std::fwrite(script.data(), 1, script.size(), f);
  int rc = pclose(f);
  if (rc != 0) Fail("nft failed (" + std::to_string(rc) + "):\n" + script);
  return rc == 0;
}

Cut::Cut(const std::string& rules) {
  ok_ = Nft("table inet corvane_cut {\n  chain out {\n    type filter hook output priority 0;\n" +
            rules + "  }\n}\n");
  up_ = ok_;
}

void Cut::Lift() {
  if (up_) Nft("delete table inet corvane_cut\n");
  up_ = false;
}

RTPCount::RTPCount(int pt) {
  ok_ =
      Nft("table inet corvane_count {\n  chain out {\n    type filter hook output priority -10;\n"
          "    meta l4proto udp @th,64,2 == 2 @th,73,7 == " +
          std::to_string(pt) + " counter\n  }\n}\n");
}

RTPCount::~RTPCount() {
  if (ok_) Nft("delete table inet corvane_count\n");
}

long RTPCount::Packets() {
  FILE* f = popen("nft list table inet corvane_count", "r");
  if (!f) return -1;
  std::string text;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  pclose(f);
  auto at = text.find("packets ");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 8);
}

int OpusPayloadType(std::string sdp) {
  std::transform(sdp.begin(), sdp.end(), sdp.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  auto at = sdp.find(" opus/48000");
  if (at == std::string::npos) return -1;
  auto colon = sdp.rfind("a=rtpmap:", at);
  if (colon == std::string::npos) return -1;
  return std::atoi(sdp.c_str() + colon + 9);
}

// ---- the viewer's network ----

bool Sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc != 0) Fail(cmd + " failed (" + std::to_string(rc) + ")");
  return rc == 0;
}

void ViewerNet::Clear() {
  for (int n : links_)
    std::system(("ip link del cvh" + std::to_string(n) + " 2>/dev/null").c_str());
  links_.clear();
}

bool ViewerNet::Ready() {
  auto ns = [](const std::string& pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + pid + "/ns/net", ec).string();
  };
  for (int i = 0; i < 200; i++) {
    auto theirs = ns(pid_);
    if (!theirs.empty() && theirs != ns("self")) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

bool ViewerNet::Link(int n, const std::string& viewerAddr) {
  const auto h = "cvh" + std::to_string(n), v = "cvv" + std::to_string(n);
  if (!Sh("ip link add " + h + " type veth peer name " + v + " netns " + pid_)) return false;
  links_.push_back(n);
  return Sh("ip addr add 10.99." + std::to_string(n) + ".1/24 dev " + h + " && ip link set " + h +
            " up") &&
         In("ip addr add " + viewerAddr + "/24 dev " + v + " && ip link set " + v + " up");
}

bool ViewerNet::Readdress(int n, const std::string& from, const std::string& to) {
  const auto v = "cvv" + std::to_string(n);
  return In("ip addr del " + from + "/24 dev " + v + " && ip addr add " + to + "/24 dev " + v);
}

bool ViewerNet::Unlink(int n) {
  std::erase(links_, n);
  return Sh("ip link del cvh" + std::to_string(n));
}

bool ViewerNet::In(const std::string& cmd) {
  return Sh("nsenter -t " + pid_ + " -n sh -c '" + cmd + "'");
}

}  // namespace host::rig

// What the host benchmarks share: a Node + headless Chromium viewer process driven over
// JSON lines, a signaling session whose other end is that viewer, a private network with
// only loopback, a private Xvfb with optional moving content, and small statistics.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/queue.h"
#include "base/sync.h"
#include "e2e/fixture.h"
#include "host/host.h"
#include "input/backend.h"

namespace bench {

// A number a page reported, or `def`: a page that failed sends null (a NaN or an Infinity in
// JSON) or leaves a field out, and the report should say so rather than the reader throw.
inline double Num(const base::Json& j, const char* key, double def = 0) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : def;
}

// The source tree (for the viewer script and node_modules).
std::string SourceDir();

// Checks that node, Chromium and playwright-core are there; prints why not and returns false.
bool ViewerAvailable();

// Moves this process into a network namespace of its own with only loopback up. Call before
// any thread is started: threads keep the namespace they were created in.
bool EnterPrivateNetwork(std::string* why);

// A named network namespace with no way out, for benchmarks whose processes must all share
// one private network: Enter() creates it, points its resolv.conf at loopback (so a
// Chromium started with Prefix() asks no outside name server) and moves this process into
// it. Call Enter() before any thread is started. The destructor removes the namespace.
class LoopbackNamespace {
 public:
  explicit LoopbackNamespace(std::string name) : name_(std::move(name)) {}
  LoopbackNamespace(const LoopbackNamespace&) = delete;
  LoopbackNamespace& operator=(const LoopbackNamespace&) = delete;
  ~LoopbackNamespace() { Remove(); }
  bool Enter(std::string* why);
  void Remove();
  // What runs a child program in the namespace with its resolv.conf (a Viewer's prefix).
  std::vector<std::string> Prefix() const { return {"/usr/sbin/ip", "netns", "exec", name_}; }

 private:
  std::string name_;
  bool made_ = false;
};

// A Node script driving headless Chromium (bench/bench_viewer.js unless told otherwise) with
// its stdin and stdout as pipes; stdout lines go to a queue. prefix runs before node (e.g.
// "ip netns exec <ns>").
class Viewer {
 public:
  Viewer() = default;
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // script is a file of bench/ (the viewer page by default).
  bool Start(const std::map<std::string, std::string>& env,
             const std::vector<std::string>& prefix = {},
             const std::string& script = "bench_viewer.js");
  void Send(std::string_view line);
  void SendJson(const base::Json& j) { Send(std::string_view(j.dump())); }
  // The next JSON line, or null at the deadline or when the viewer ended.
  base::Json Next(std::chrono::seconds timeout);
  base::Queue<std::string>& Lines() { return child_.Lines(); }

 private:
  e2e::LineChild child_;
};

// A signaling session whose other end is the viewer: Send() forwards the host's signals to
// the viewer tagged with the run number.
class PipeSignaling : public host::Signaling {
 public:
  PipeSignaling(Viewer& v, std::string session, int run)
      : v_(v), session_(std::move(session)), run_(run) {}
  std::string ID() const override { return session_; }
  std::string PeerID() const override { return "123456789"; }
  std::vector<rtc::ICEServer> ICEServers() const override { return {}; }
  base::Error Send(std::string_view json) override;
  base::Queue<std::string>& Signals() override { return signals_; }
  const base::Waitable& Done() const override { return done_; }
  base::Error Err() const override { return base::Error::New("signal: connection closed"); }
  void Close() override { done_.Set(); }
  void End() { done_.Set(); }

 private:
  Viewer& v_;
  std::string session_;
  int run_;
  base::Queue<std::string> signals_{1024};
  base::Event done_;
};

// Accepts every input event and does nothing: it lets the grant include control, which the
// "files" channel needs.
struct NullInput : input::Backend {
  void Button(int, bool, double, double, int) override {}
  bool Key(const std::string&, bool) override { return true; }
  void Move(double, double, uint8_t) override {}
  void Scroll(double, double) override {}
};

// The host configuration every benchmark starts from: a verifier with `password` (PBKDF2
// with `iterations`), the null input backend, no screen lock or local-input watch.
host::Config BaseConfig(const std::string& password, int iterations);

// Runs host::Serve on a thread of its own.
class Session {
 public:
  Session(std::shared_ptr<PipeSignaling> sig, host::Config cfg);
  ~Session();
  // Ends the signaling session and waits for Serve to return.
  base::Error End();

 private:
  std::shared_ptr<PipeSignaling> sig_;
  base::Error served_;
  base::Event done_;
  std::thread thread_;
};

// A host signed in as a device of its own to a signaling server (an in-process server::Server,
// say): every request is accepted and served by host::Serve with cfg, whose Sign is set to
// the device key so that the viewer sees the key signaling named proven.
class SignedInHost {
 public:
  SignedInHost() = default;
  SignedInHost(const SignedInHost&) = delete;
  SignedInHost& operator=(const SignedInHost&) = delete;
  ~SignedInHost() { Stop(); }
  bool Start(const std::string& url, host::Config cfg, std::string* why);
  // The device ID the server gave it.
  std::string ID() const;
  // Ends every session and signs out.
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Xvfb on one display (default :65, BENCH_DISPLAY overrides), with DISPLAY pointed at it.
class PrivateX {
 public:
  PrivateX() = default;
  PrivateX(const PrivateX&) = delete;
  PrivateX& operator=(const PrivateX&) = delete;
  ~PrivateX() { Stop(); }
  bool Start(int w, int h, std::string* why);
  void Stop();

 private:
  pid_t pid_ = -1;
};

// Redraws much of the screen `fps` times a second, so every captured frame differs from the
// one before: 30 blocks of 1/12 x 1/12 of the screen in random places and colours, a stripe
// band along the bottom ninth that scrolls sideways, and a panel of text (the X core font
// "fixed", 6 x 13) that scrolls up by one line every frame under a header line that changes
// too, so that a blurred picture shows. bench_sender.js draws the same on a canvas for the
// Chromium sender; the two must stay alike.
class Animator {
 public:
  ~Animator() { Stop(); }
  bool Start(int w, int h, int fps);
  void Stop();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Line n of the animator's scrolling text: the line number and words picked by a small
// xorshift generator seeded with n, at most `cols` characters (bench_sender.js has the same).
std::string TextLine(uint32_t n, int cols);

double Median(std::vector<double> v);
// The p-th percentile (0..100) by nearest rank; 0 for an empty set.
double Percentile(std::vector<double> v, double p);

// Seconds since an arbitrary start, as a double.
inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace bench

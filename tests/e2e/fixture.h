// Shared pieces of the end-to-end tests that run real headless Chromium (the benchmarks use
// them too): a child program spoken to in lines, a private network namespace with only loopback,
// the Node driver process (tests/e2e/browser.js) speaking JSON lines on its stdin and stdout, a
// local TURN server and a log sink that can be waited on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/sync.h"

namespace e2e {

// The source tree (driver scripts, node_modules).
std::filesystem::path SourceDir();

// A child program with its stdin and stdout as pipes: lines written go to its stdin, the
// lines it prints are read on a thread of its own and go to a queue, or to a handler. Ended, if
// still running, when destroyed: stdin closed, SIGTERM, SIGKILL after 5 s.
class LineChild {
 public:
  // Runs on the reader thread for each line, then once with nothing when the output ends.
  using OnLine = std::function<void(std::optional<std::string>)>;

  LineChild() = default;
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;
  ~LineChild() { Stop(std::chrono::seconds(0), std::chrono::seconds(5)); }

  // Runs `path` with argv; the environment is ours with `env` set over it. Lines go to
  // `onLine` when there is one (Lines stays empty then), else to Lines.
  bool Start(const std::string& path, std::vector<std::string> argv,
             const std::map<std::string, std::string>& env, OnLine onLine = nullptr);
  // Writes one line (a newline is added); false when it could not be written.
  bool Send(std::string_view line);
  base::Queue<std::string>& Lines() { return lines_; }
  pid_t Pid() const { return pid_; }
  // Closes its stdin and waits up to `untilTerm` for it to exit, then sends SIGTERM and waits
  // up to `untilKill`, then kills it; then waits for its output to be read. Idempotent.
  void Stop(std::chrono::milliseconds untilTerm, std::chrono::milliseconds untilKill);

 private:
  pid_t pid_ = 0;
  int to_ = -1;
  std::mutex mu_;
  std::thread reader_;
  base::Queue<std::string> lines_{16384};
};

// Why a browser test cannot run on this machine (no Chromium, Node or playwright-core), or
// empty when it can.
std::string MissingBrowser();

// Moves this process into a network namespace of its own with loopback up, so Chromium and
// the stack see nothing but 127.0.0.1. Call it before any thread starts: threads started
// earlier stay in the namespace they were born in. Later calls do nothing.
bool EnterPrivateNetwork(std::string* why);

// A UDP port on 127.0.0.1 that nothing uses right now.
int FreeUDPPort();

// The Node driver of a browser page. Lines the driver writes are JSON objects: replies to
// Eval go to their caller, every other line to the handler (when set) or to Next.
class Browser {
 public:
  using Handler = std::function<void(const base::Json&)>;

  Browser() = default;
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  ~Browser();

  // Runs `node script` with these variables added to the environment. The handler, if any,
  // runs on the reader thread and must not block. With a launcher (a program and its
  // arguments, such as {"/usr/bin/unshare", "--net"}), node runs under it.
  bool Start(const std::filesystem::path& script,
             const std::vector<std::pair<std::string, std::string>>& env = {},
             Handler handler = nullptr, const std::vector<std::string>& launcher = {});
  // The driver's process (the launcher's, which becomes node).
  pid_t Pid() const { return child_.Pid(); }
  // Sends one line to the driver, which hands it to the page's window.fromTest.
  void Send(const base::Json& j);
  // The next line that is not an Eval reply (when no handler is set); nothing once the
  // driver has ended or the timeout passed.
  std::optional<base::Json> Next(base::Clock::duration timeout);
  // Evaluates a JavaScript expression in the page, awaiting a promise, and returns its JSON
  // value, or the error the page threw.
  base::Result<base::Json> Eval(const std::string& js,
                                base::Clock::duration timeout = std::chrono::seconds(60));

 private:
  void Dispatch(const std::string& line);

  Handler handler_;
  std::mutex mu_;  // guards nextID_, replies_
  int64_t nextID_ = 0;
  std::map<int64_t, std::shared_ptr<base::Queue<base::Json>>> replies_;
  base::Queue<base::Json> lines_{4096};
  LineChild child_;  // last: its reader thread, which uses the above, ends first
};

// coturn on 127.0.0.1 and a free port with one static long-term user, inside the test's
// namespace.
class TurnServer {
 public:
  static constexpr const char* kUser = "corvane";
  static constexpr const char* kPassword = "p@ss:w/rd";  // needs escaping in a TURN URI

  TurnServer() = default;
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;
  ~TurnServer();

  // Starts the server and waits until its port is bound.
  bool Start();
  int Port() const { return port_; }
  // "turn:127.0.0.1:<port>?transport=udp"
  std::string URL() const;
  // The server as a browser's RTCIceServer list.
  base::Json BrowserICEServers() const;

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

// A private PulseAudio sound server for the test: one null sink ("out", the default output)
// and a socket in a directory of its own. What is played into the sink can be captured from
// its monitor, as on a desktop whose speakers play it.
class SoundServer {
 public:
  SoundServer() = default;
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;
  ~SoundServer();

  // Starts the server in a new directory and waits until it answers; why it failed in *why.
  bool Start(std::string* why);
  // "unix:<socket>", for PULSE_SERVER.
  std::string Address() const;
  // Plays a sine tone of `hz` into the sink until StopTone or the end (gst-launch-1.0).
  bool PlayTone(int hz);
  void StopTone();

 private:
  pid_t pid_ = 0;
  pid_t tone_ = 0;
  std::filesystem::path dir_;
};

// A log sink that keeps every line, copies it to stderr and can be waited on.
class LogWatch : public base::LogSink {
 public:
  void Write(std::string_view line) override;
  // Waits until a line contains every one of the parts.
  bool WaitFor(const std::vector<std::string>& parts, base::Clock::duration timeout);
  bool Has(const std::vector<std::string>& parts);
  std::string Text();

 private:
  bool Find(const std::vector<std::string>& parts);  // with mu_ held

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace e2e

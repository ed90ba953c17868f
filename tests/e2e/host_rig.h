// What the host's end-to-end tests and the path benchmark share: the scriptable viewer page
// (e2e_viewer.js) in headless Chromium with a signaling session whose other end it is, a Serve
// on a thread of its own, and the ways a path is changed under a running session: nftables
// rules in this process's network namespace and a viewer in a network of its own, joined by
// veth links.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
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

namespace host::rig {

inline const std::string kPeerID = "123456789";

// Where the rig's failures go (a failed evaluation, nft refusing a rule): a test makes them
// test failures; by default they are printed.
void SetFailureHandler(std::function<void(const std::string&)> fn);
void Fail(const std::string& what);

// The viewer page in one Chromium; its signals go to the signaling session of the Serve that
// currently runs.
class Viewer {
 public:
  class Signaling;

  // With a launcher the driver (and so the browser) runs under it.
  bool Start(const std::vector<std::string>& launcher = {});
  pid_t Pid() const { return browser_.Pid(); }

  // Evaluates js in the page; a failure (a thrown error, a timed-out wait) is reported
  // through Fail and yields null.
  base::Json Eval(const std::string& js);
  // The same without reporting a failure: null then.
  base::Json TryEval(const std::string& js, base::Clock::duration timeout);
  // Waits until the current connection's state satisfies a JavaScript condition over `c`.
  base::Json Until(const std::string& cond) { return Eval("until(c => " + cond + ")"); }
  void SendOn(const std::string& label, const std::string& json) {
    Eval("send('" + label + "', " + json + ")");
  }

  void Attach(std::shared_ptr<Signaling> s);
  void Send(const base::Json& j) { browser_.Send(j); }

 private:
  void OnLine(const base::Json& j);

  e2e::Browser browser_;
  std::mutex mu_;
  std::shared_ptr<Signaling> cur_;
};

// A signaling session whose other end is the viewer page.
class Viewer::Signaling : public host::Signaling {
 public:
  Signaling(Viewer& v, std::string id, std::vector<rtc::ICEServer> ice)
      : v_(v), id_(std::move(id)), ice_(std::move(ice)) {}
  std::string ID() const override { return id_; }
  std::string PeerID() const override { return kPeerID; }
  std::vector<rtc::ICEServer> ICEServers() const override { return ice_; }
  base::Error Send(std::string_view json) override;
  base::Queue<std::string>& Signals() override { return signals_; }
  const base::Waitable& Done() const override { return done_; }
  base::Error Err() const override { return base::Error::New("signal: connection closed"); }
  void Close() override { done_.Set(); }
  void HangUp() { done_.Set(); }
  std::vector<base::Json> Sent();

 private:
  Viewer& v_;
  std::string id_;
  std::vector<rtc::ICEServer> ice_;
  base::Queue<std::string> signals_{1024};
  base::Event done_;
  std::mutex mu_;
  std::vector<base::Json> sent_;
};

// One Serve on a thread of its own, over a signaling session with the viewer page.
class Session {
 public:
  Session(Viewer& v, std::string id, Config cfg, std::vector<rtc::ICEServer> ice = {});
  ~Session() { HangUp(); }

  // Waits for Serve to return by itself.
  bool Ended(base::Clock::duration timeout) { return done_.Wait(base::After(timeout)); }
  // Ends the signaling session and returns why Serve ended.
  base::Error HangUp();
  base::Error Err() { return err_; }  // after Ended or HangUp
  Viewer::Signaling& Sig() { return *sig_; }

 private:
  std::shared_ptr<Viewer::Signaling> sig_;
  base::Error err_;
  base::Event done_;
  std::thread thread_;
};

// Runs an nft script; false, and a failure, when it fails.
bool Nft(const std::string& script);

// Packet filtering in this process's network namespace (nftables): the rules of one output
// chain (what leaves any socket here, so both ways between local ends) until lifted or
// destroyed.
class Cut {
 public:
  // Drops these transports: "udp" or "udp, tcp".
  static std::string Drop(const std::string& protos) {
    return "meta l4proto { " + protos + " } drop\n";
  }

  explicit Cut(const std::string& rules);
  ~Cut() { Lift(); }
  bool Ok() const { return ok_; }
  void Lift();

 private:
  bool ok_ = false, up_ = false;
};

// Counts the UDP packets this namespace sends that are RTP of one payload type (SRTP leaves
// the header in the clear), whatever other rules then do with them.
class RTPCount {
 public:
  explicit RTPCount(int pt);
  ~RTPCount();
  bool Ok() const { return ok_; }
  // Packets counted so far, or -1.
  long Packets();

 private:
  bool ok_ = false;
};

// The payload type of Opus in an SDP, or -1.
int OpusPayloadType(std::string sdp);

// Runs a shell command line; false, and a failure, when it fails.
bool Sh(const std::string& cmd);

// The viewer's network: a namespace of its own (its driver runs under unshare --net), joined
// to ours by veth links. Link n is "cvh<n>" with 10.99.<n>.1 on the host's side and "cvv<n>"
// with the viewer's address on the other; links are deleted with the object.
class ViewerNet {
 public:
  explicit ViewerNet(pid_t pid) : pid_(std::to_string(pid)) {}
  ~ViewerNet() { Clear(); }
  // Deletes every link made.
  void Clear();
  // Waits until the viewer's process has a network namespace other than ours (unshare has
  // run).
  bool Ready();
  bool Link(int n, const std::string& viewerAddr);
  // Gives the viewer's end of link n another address in place of `from`.
  bool Readdress(int n, const std::string& from, const std::string& to);
  bool Unlink(int n);

 private:
  // Runs a command line in the viewer's namespace.
  bool In(const std::string& cmd);

  std::string pid_;
  std::vector<int> links_;
};

}  // namespace host::rig

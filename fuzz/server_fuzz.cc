// The signaling server's handling of signed-in connections, driven in-process: four devices
// (two from one address, one from another, one over IPv6) sign in with real Ed25519 keys,
// then the input's records (split at "\n--\n") are played as what they send and do:
//   "0".."3" + text  a message from that device; "$0".."$3" in it stand for the devices'
//                    IDs and "$s" for the last session ID the server handed out
//   "x0".."x3"       that device's connection drops
//   "n0".."n3"       that device signs in again on a new connection
//   "t"              every timer due so far fires (request and session expiry, sweeps)
// Checked: everything the server sends is a message a client can read and under the size a
// client accepts; a relayed payload is byte for byte one that a device sent; when everyone
// has gone, no session, request or device is left behind.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "proto/proto.h"
#include "quiet.h"
#include "server/core.h"
#include "split.h"

namespace {

constexpr int kDevices = 4;
constexpr size_t kMaxMessage = 65536;

struct FakeTimer : server::net::Timer {
  std::function<void()> fn;
  bool stopped = false;
  void Stop() override { stopped = true; }
};

struct FakeTimers : server::net::Timers {
  std::vector<std::shared_ptr<FakeTimer>> all;
  server::net::TimerPtr After(std::chrono::milliseconds, std::function<void()> fn) override {
    auto t = std::make_shared<FakeTimer>();
    t->fn = std::move(fn);
    all.push_back(t);
    return t;
  }
  // Fires the timers started before this call; those they start wait for the next.
  void Fire() {
    auto due = std::move(all);
    all.clear();
    for (auto& t : due)
      if (!t->stopped) {
        t->stopped = true;
        t->fn();
      }
  }
};

struct Out {
  int dev;
  std::string text;
};

struct FakeLink : server::net::Link {
  int dev = 0;
  std::string ip, key;
  bool closed = false;
  std::vector<Out>* out = nullptr;
  std::shared_ptr<server::net::Handler> handler;

  void Send(std::string text) override {
    if (!closed) out->push_back({dev, std::move(text)});
  }
  void Close() override { closed = true; }
  void CloseAfterSend() override { closed = true; }
  void SetIdle(std::chrono::milliseconds) override {}
  const std::string& IP() const override { return ip; }
  const std::string& Key() const override { return key; }
};

const base::Ed25519Key& KeyOf(int dev) {
  static std::vector<base::Ed25519Key> keys = [] {
    std::vector<base::Ed25519Key> k;
    for (int i = 0; i < kDevices; ++i)
      k.push_back(*base::Ed25519FromSeed(std::string(32, 'a' + i)));
    return k;
  }();
  return keys[dev];
}

class Harness {
 public:
  Harness() {
    server::Config cfg;
    cfg.logger = fuzz::QuietLogger();
    cfg.msgBurst = 40;
    cfg.msgRate = 10;
    cfg.byteBurst = 128 * 1024;
    cfg.connectBurst = 6;
    cfg.iceServers = {proto::ICEServer{.URLs = {"stun:stun.example.org:3478"}}};
    cfg.turnURLs = {"turn:turn.example.org:3478"};
    cfg.turnSecret = "secret";
    auto core = server::Core::Open(cfg, &timers_);
    if (!core) std::abort();
    core_ = std::move(*core);
    for (int d = 0; d < kDevices; ++d) SignIn(d);
  }

  ~Harness() {
    for (auto& l : links_) Drop(l);
    Check();
    auto n = core_->Count();
    if (n.online || n.pending || n.active) std::abort();  // left behind
  }

  void Play(std::string_view rec) {
    if (rec.empty()) return;
    char op = rec[0];
    int dev = rec.size() > 1 ? rec[1] - '0' : -1;
    if (op >= '0' && op < '0' + kDevices) {
      auto& l = links_[op - '0'];
      std::string text = Expand(rec.substr(1));
      NoteSent(text);
      if (l->handler) l->handler->OnMessage(std::move(text));
    } else if (op == 't') {
      timers_.Fire();
    } else if (op == 'x' && dev >= 0 && dev < kDevices) {
      Drop(links_[dev]);
    } else if (op == 'n' && dev >= 0 && dev < kDevices) {
      SignIn(dev);
    }
    Check();
    // A connection the server closed ends as its reader stops.
    for (auto& l : links_)
      if (l->closed) Drop(l);
  }

 private:
  // Signs `dev` in on a new connection, which replaces its current one. The first sign-in of
  // every device must work; later ones may meet the sign-in limits.
  void SignIn(int dev) {
    bool first = links_.size() <= static_cast<size_t>(dev);
    auto l = std::make_shared<FakeLink>();
    l->dev = dev;
    l->ip = dev < 2 ? "10.0.0.1" : dev == 2 ? "10.0.0.2" : "2001:db8::1";
    l->key = dev < 2 ? "10.0.0.1" : dev == 2 ? "10.0.0.2" : "2001:db8::/64";
    l->out = &out_;
    l->handler = core_->Accept(l);
    if (!l->handler) std::abort();
    auto& key = KeyOf(dev);
    proto::Message hello{
        .Type = "hello", .PubKey = base::Base64Encode(key.Public()), .Version = proto::kVersion};
    l->handler->OnMessage(*proto::Encode(hello));
    std::optional<proto::Message> w;
    if (auto ch = LastTo(dev, "challenge"); ch && !l->closed) {
      proto::Message auth{.Type = "auth"};
      auth.Signature =
          base::Base64Encode(base::Ed25519Sign(key.priv, proto::AuthMessage(ch->Nonce)));
      l->handler->OnMessage(*proto::Encode(auth));
      w = LastTo(dev, "welcome");
    }
    if (!w || w->ID.empty() || l->closed) {
      if (first) std::abort();
      Drop(l);
      return;
    }
    ids_[dev] = w->ID;
    if (first) {
      links_.push_back(l);
    } else {
      std::swap(links_[dev], l);
      Drop(l);  // the connection this one replaced
    }
  }

  // The connection ends: the core hears of it once, as from the network core.
  void Drop(std::shared_ptr<FakeLink>& l) {
    l->closed = true;
    if (auto h = std::move(l->handler)) h->OnClose();
  }

  std::optional<proto::Message> LastTo(int dev, std::string_view type) {
    Check();
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
      if (it->first == dev && it->second.Type == type) return it->second;
    return std::nullopt;
  }

  std::string Expand(std::string_view in) {
    std::string s;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '$' && i + 1 < in.size()) {
        char c = in[i + 1];
        if (c >= '0' && c < '0' + kDevices) {
          s += ids_[c - '0'];
          ++i;
          continue;
        }
        if (c == 's') {
          s += session_;
          ++i;
          continue;
        }
      }
      s += in[i];
    }
    return s;
  }

  void NoteSent(const std::string& text) {
    auto m = proto::Decode(text);
    if (!m || m->Type != "signal") return;
    auto data = proto::RawData(text);
    if (data) sent_.insert(std::string(*data));
  }

  // Everything the server has sent since the last look.
  void Check() {
    for (auto& o : out_) {
      if (o.text.size() >= kMaxMessage) std::abort();
      auto m = proto::Decode(o.text);
      if (!m) std::abort();
      if (!m->Session.empty()) session_ = m->Session;
      if (m->Type == "signal") {
        auto data = proto::RawData(o.text);
        if (!data || !sent_.count(std::string(*data))) std::abort();  // not what was sent
      }
      seen_.emplace_back(o.dev, std::move(*m));
    }
    out_.clear();
    if (seen_.size() > 64) seen_.erase(seen_.begin(), seen_.end() - 8);
  }

  FakeTimers timers_;
  std::unique_ptr<server::Core> core_;
  std::vector<std::shared_ptr<FakeLink>> links_;
  std::string ids_[kDevices];
  std::string session_;
  std::vector<Out> out_;
  std::vector<std::pair<int, proto::Message>> seen_;
  std::set<std::string> sent_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness h;
  for (auto rec : fuzz::Split(data, size)) h.Play(rec);
  return 0;
}

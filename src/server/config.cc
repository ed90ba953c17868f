// Flags and configuration files of corvane-signal. A configuration file is a JSON object whose
// keys are the flag names without dashes; list flags take a JSON array there.
#include <cstdlib>
#include <functional>
#include <map>

#include "base/fs.h"
#include "base/json.h"
#include "server/server.h"

namespace server {

namespace {

struct Opts {
  std::vector<std::string> stun, turn;
  std::string turnUser, turnPass;
};

base::Error Set(Config& cfg, Opts& o, const std::string& key, const std::string& v);

base::Result<long long> Num(const std::string& key, const std::string& v) {
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n < 0)
    return base::Error::New("invalid value for --" + key + ": " + v);
  return n;
}

base::Error Set(Config& cfg, Opts& o, const std::string& key, const std::string& v) {
  using ms = std::chrono::milliseconds;
  auto num = [&](auto apply) -> base::Error {
    auto n = Num(key, v);
    if (!n) return n.error();
    apply(*n);
    return {};
  };
  if (key == "listen")
    cfg.listen = v;
  else if (key == "data")
    cfg.dataDir = v;
  else if (key == "updates")
    cfg.updatesDir = v;
  else if (key == "manifest")
    cfg.manifest = v;
  else if (key == "cert")
    cfg.certFile = v;
  else if (key == "key")
    cfg.keyFile = v;
  else if (key == "stun")
    o.stun.push_back(v);
  else if (key == "turn")
    o.turn.push_back(v);
  else if (key == "turn-user")
    o.turnUser = v;
  else if (key == "turn-pass")
    o.turnPass = v;
  else if (key == "turn-secret")
    cfg.turnSecret = v;
  else if (key == "turn-ttl")
    return num([&](long long n) { cfg.turnTTL = std::chrono::seconds(n); });
  else if (key == "max-sessions")
    return num([&](long long n) { cfg.maxSessions = n; });
  else if (key == "max-conns")
    return num([&](long long n) { cfg.maxConns = n; });
  else if (key == "max-conns-per-ip")
    return num([&](long long n) { cfg.maxConnsPerIP = n; });
  else if (key == "queue")
    return num([&](long long n) { cfg.queueSize = n; });
  else if (key == "connect-burst")
    return num([&](long long n) { cfg.connectBurst = n; });
  else if (key == "connect-refill-ms")
    return num([&](long long n) { cfg.connectRefill = ms(n); });
  else if (key == "request-timeout-ms")
    return num([&](long long n) { cfg.requestTimeout = ms(n); });
  else if (key == "ping-ms")
    return num([&](long long n) { cfg.pingInterval = ms(n); });
  else if (key == "read-timeout-ms")
    return num([&](long long n) { cfg.readTimeout = ms(n); });
  else
    return base::Error::New("unknown option --" + key);
  return {};
}

void Finish(Config& cfg, const Opts& o) {
  for (auto& u : o.stun) cfg.iceServers.push_back(proto::ICEServer{{u}, "", ""});
  if (o.turn.empty()) return;
  if (!cfg.turnSecret.empty()) {
    cfg.turnURLs = o.turn;
  } else {
    cfg.iceServers.push_back(proto::ICEServer{o.turn, o.turnUser, o.turnPass});
  }
}

base::Error LoadInto(const std::string& path, Config& cfg, Opts& o) {
  auto text = base::ReadFile(path);
  if (!text) return text.error();
  auto j = base::ParseJson(*text);
  if (!j) return base::Error::Prefix(path + ": ", j.error());
  if (!j->is_object()) return base::Error::New(path + ": not a JSON object");
  for (auto& [k, v] : j->items()) {
    std::vector<std::string> values;
    if (v.is_array()) {
      for (auto& x : v) values.push_back(x.is_string() ? x.get<std::string>() : x.dump());
    } else {
      values.push_back(v.is_string() ? v.get<std::string>() : v.dump());
    }
    for (auto& x : values)
      if (auto e = Set(cfg, o, k, x)) return base::Error::Prefix(path + ": ", e);
  }
  return {};
}

}  // namespace

std::string Usage() {
  return "usage: corvane-signal [options]\n"
         "  --listen host:port      listen address (default :21116)\n"
         "  --data DIR              keep device IDs in DIR/devices.json\n"
         "  --updates DIR           serve update packages under /updates/ and /download/\n"
         "  --manifest FILE         update offer (one offer, or offers keyed by platform)\n"
         "  --stun URL              STUN server for sessions (repeatable)\n"
         "  --turn URL              TURN server for sessions (repeatable)\n"
         "  --turn-user U --turn-pass P   static TURN credentials\n"
         "  --turn-secret S         time-limited TURN credentials from a shared secret\n"
         "  --turn-ttl SECONDS      lifetime of time-limited credentials (default 86400)\n"
         "  --cert FILE --key FILE  serve TLS (wss://) with this certificate and key\n"
         "  --max-sessions N        open and pending sessions per device (default 8)\n"
         "  --max-conns N           connections at once (default 4096)\n"
         "  --max-conns-per-ip N    connections at once per address (default 32)\n"
         "  --connect-burst N       connect requests per device in a burst (default 10)\n"
         "  --connect-refill-ms N   one more connect request per N ms (default 3000)\n"
         "  --request-timeout-ms N  time for a device to answer a request (default 30000)\n"
         "  --config FILE           JSON object of the options above\n";
}

base::Error LoadConfigFile(const std::string& path, Config& cfg) {
  Opts o;
  if (auto e = LoadInto(path, cfg, o)) return e;
  Finish(cfg, o);
  return {};
}

base::Error ParseArgs(int argc, char** argv, Config& cfg) {
  Opts o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) return base::Error::New("unexpected argument " + a);
    std::string key = a.substr(2), value;
    if (auto eq = key.find('='); eq != std::string::npos) {
      value = key.substr(eq + 1);
      key.resize(eq);
    } else {
      if (key == "help") return base::Error::New(Usage());
      if (i + 1 >= argc) return base::Error::New("missing value for --" + key);
      value = argv[++i];
    }
    if (key == "config") {
      if (auto e = LoadInto(value, cfg, o)) return e;
      continue;
    }
    if (auto e = Set(cfg, o, key, value)) return e;
  }
  Finish(cfg, o);
  return {};
}

}  // namespace server

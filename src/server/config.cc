// Flags and configuration files of corvane-signal. A configuration file is a JSON object whose
// keys are the flag names without dashes; list flags take a JSON array there.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>

#include "base/fs.h"
#include "base/json.h"
#include "server/server.h"

namespace server {

namespace {

// Holds the options that cannot be placed in Config as they are read. Whether the TURN URLs become
// a static entry or wait for time-limited credentials depends on turn-secret, which may come later
// on the command line or from a file. Finish moves them over once everything has been read.
struct Opts {
  std::vector<std::string> stun, turn;
  std::string turnUser, turnPass;
};

base::Error Set(Config& cfg, Opts& o, const std::string& key, const std::string& v);

// Parses a whole, non-negative decimal number. "30" gives 30, while "5s" fails because parsing
// stops at the s, and "-1" fails the range test. The key is there only for the error text.
base::Result<long long> Num(const std::string& key, const std::string& v) {
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // The test for an empty value is needed because strtoll returns 0 for it and leaves end on the
  // terminator, so it would otherwise pass as a valid 0.
  if (v.empty() || *end != '\0' || n < 0)
    return base::Error::New("invalid value for --" + key + ": " + v);
  return n;
}

// Applies one option, whether it came from the command line or from a file, so both accept the
// same names and values. A repeated option overwrites the earlier value, except stun and turn,
// which append to their lists. A new option needs a branch here and its text in Usage.
base::Error Set(Config& cfg, Opts& o, const std::string& key, const std::string& v) {
  using ms = std::chrono::milliseconds;
  // Runs apply only when the number parsed, so a bad value leaves the field as it was and the
  // error goes back to the caller. The empty Error returned otherwise means success.
  auto num = [&](auto apply) -> base::Error {
    auto n = Num(key, v);
    if (!n) return n.error();
    apply(*n);
    return {};
  };
  // Branches that store text or a switch fall through to the return at the end, and numeric ones
  // return the result of num. Some values are adjusted: a redis-ttl-ms of 100 becomes 300, a
  // redis-window-bytes of 1000 becomes 262144, and metrics given as "off" becomes empty. The last
  // of the three web branches must stay behind the other two, since it refuses whatever value they
  // did not match.
  if (key == "listen")
    cfg.listen = v;
  else if (key == "data")
    cfg.dataDir = v;
  else if (key == "updates")
    cfg.updatesDir = v;
  else if (key == "manifest")
    cfg.manifest = v;
  else if (key == "redis")
    cfg.redis = v;
  else if (key == "redis-ttl-ms")
    return num([&](long long n) {
      // Renewed at a third of it: shorter would renew faster than Redis answers under load.
      cfg.redisTTL = ms(std::max(300LL, n));
    });
  else if (key == "redis-window-bytes")
    return num([&](long long n) { cfg.redisWindow = static_cast<size_t>(std::max(262144LL, n)); });
  else if (key == "cert")
    cfg.certFile = v;
  else if (key == "key")
    cfg.keyFile = v;
  else if (key == "metrics")
    cfg.metrics = v == "off" ? "" : v;
  else if (key == "web" && (v == "on" || v == "true"))
    cfg.web = true;
  else if (key == "web" && (v == "off" || v == "false"))
    cfg.web = false;
  else if (key == "web")
    return base::Error::New("invalid value for --web: " + v + " (on or off)");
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
  else if (key == "threads")
    return num([&](long long n) { cfg.threads = static_cast<int>(n); });
  else if (key == "header-timeout-ms")
    return num([&](long long n) { cfg.headerTimeout = ms(n); });
  else if (key == "signin-timeout-ms")
    return num([&](long long n) { cfg.signInTimeout = ms(n); });
  else if (key == "session-idle-ms")
    return num([&](long long n) { cfg.sessionIdle = ms(n); });
  else if (key == "max-sessions-per-caller")
    return num([&](long long n) { cfg.maxSessionsPerCaller = n; });
  else if (key == "queue-bytes")
    return num([&](long long n) { cfg.queueBytes = n; });
  else if (key == "queue-bytes-total")
    return num([&](long long n) { cfg.queueBytesTotal = n; });
  else if (key == "connect-burst-per-ip")
    return num([&](long long n) { cfg.connectBurstPerIP = n; });
  else if (key == "connect-refill-per-ip-ms")
    return num([&](long long n) { cfg.connectRefillPerIP = ms(n); });
  else if (key == "signin-burst-per-ip")
    return num([&](long long n) { cfg.signInBurstPerIP = n; });
  else if (key == "signin-refill-per-ip-ms")
    return num([&](long long n) { cfg.signInRefillPerIP = ms(n); });
  else if (key == "msg-rate")
    return num([&](long long n) { cfg.msgRate = n; });
  else if (key == "msg-burst")
    return num([&](long long n) { cfg.msgBurst = n; });
  else if (key == "byte-rate")
    return num([&](long long n) { cfg.byteRate = n; });
  else if (key == "byte-burst")
    return num([&](long long n) { cfg.byteBurst = n; });
  else
    return base::Error::New("unknown option --" + key);
  // Reached by the options that needed no parsing; an unknown key has already returned its error.
  return {};
}

// Turns the collected URLs into ICE servers. It appends to cfg.iceServers, so it must run once for
// each Opts, after the last Set; a second run would list the same servers twice.
void Finish(Config& cfg, const Opts& o) {
  // Each STUN URL becomes an entry of its own without credentials, while the TURN URLs share one
  // entry. Two stun and two turn options with a static user therefore add three entries.
  for (auto& u : o.stun) cfg.iceServers.push_back(proto::ICEServer{{u}, "", ""});
  if (o.turn.empty()) return;
  // With a secret, only the URLs are kept, because the credentials carry an expiry time and the
  // connection's ID and so are made per connection in Core::Impl::ICEFor. turn-user and turn-pass
  // have no effect then.
  if (!cfg.turnSecret.empty()) {
    cfg.turnURLs = o.turn;
  } else {
    cfg.iceServers.push_back(proto::ICEServer{o.turn, o.turnUser, o.turnPass});
  }
}

// Applies every key of a JSON file through Set, without calling Finish, so that ParseArgs can mix
// files and flags in one Opts. It stops at the first error, and the options applied before it stay
// in cfg. Errors begin with the path, to tell a bad file from a bad flag. A "config" key is
// refused as unknown, since Set has no such option; files therefore do not include one another.
base::Error LoadInto(const std::string& path, Config& cfg, Opts& o) {
  auto text = base::ReadFile(path);
  if (!text) return text.error();
  auto j = base::ParseJson(*text);
  if (!j) return base::Error::Prefix(path + ": ", j.error());
  if (!j->is_object()) return base::Error::New(path + ": not a JSON object");
  for (auto& [k, v] : j->items()) {
    // A single value is treated as a list of one. An array calls Set once per element: for stun
    // and turn that adds each URL, for another key the last element wins, and an empty array
    // changes nothing.
    std::vector<std::string> values;
    if (v.is_array()) {
      // Strings are taken as they are, because dump() would keep their quotes. Other values go
      // through dump(), so the number 8 arrives as "8" and the boolean true as "true", which is
      // why the web option accepts true and false beside on and off.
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

// The defaults are written out as text, so a changed default in Config must be changed here too.
// The limit for max-conns is worked out at each call instead, because it depends on the process's
// open-file limit.
std::string Usage() {
  return std::string() +
         "usage: corvane-signal [options]\n"
         "  --listen host:port      listen address (default :21116)\n"
         "  --data DIR              keep device IDs in DIR/devices.db (a devices.json there\n"
         "                          is moved into it once)\n"
         "  --updates DIR           serve update packages under /updates/ and /download/\n"
         "  --manifest FILE         update offer (one offer, or offers keyed by platform)\n"
         "  --stun URL              STUN server for sessions (repeatable)\n"
         "  --turn URL              TURN server for sessions (repeatable)\n"
         "  --turn-user U --turn-pass P   static TURN credentials\n"
         "  --turn-secret S         time-limited TURN credentials from a shared secret\n"
         "  --turn-ttl SECONDS      lifetime of time-limited credentials (default 86400)\n"
         "  --cert FILE --key FILE  serve TLS (wss://) with this certificate and key\n"
         "  --web on|off            serve the web viewer at / (default on; browsers need\n"
         "                          https, so with --cert and --key, or http://localhost)\n"
         "  --metrics host:port     serve GET /metrics (Prometheus text format) on this\n"
         "                          address of its own (default 127.0.0.1:21120; \"\" or\n"
         "                          \"off\": none); keep it off public interfaces\n"
         "  --threads N             threads that serve all connections (default 0: one per\n"
         "                          core); after a crowd has left, a fresh set takes new\n"
         "                          connections and the old one ends with its last one\n"
         "  --max-sessions N        open and pending sessions per device (default 8)\n"
         "  --max-sessions-per-caller N  of one device's sessions, how many one caller may\n"
         "                          hold (default 0: a quarter of --max-sessions; callers\n"
         "                          from one address hold at most half)\n"
         "  --max-conns N           connections at once (default 0: the open-file limit,\n"
         "                          raised to its hard limit at start, less an eighth for\n"
         "                          the rest of the process; now " +
         std::to_string(DefaultMaxConns()) +
         ")\n"
         "  --max-conns-per-ip N    connections at once per address, counted as each is\n"
         "                          accepted; an IPv6 /64 counts as one address (default 32)\n"
         "  --connect-burst N       connect requests per device key in a burst (default 10);\n"
         "                          keys signed in for less than N refills share one such\n"
         "                          burst per address\n"
         "  --connect-refill-ms N   one more connect request per N ms (default 3000)\n"
         "  --connect-burst-per-ip N  connect requests per address in a burst (default 30)\n"
         "  --connect-refill-per-ip-ms N  one more per address per N ms (default 1000)\n"
         "  --signin-burst-per-ip N   sign-ins per address in a burst (default 60)\n"
         "  --signin-refill-per-ip-ms N   one more sign-in per address per N ms (default 250)\n"
         "  --msg-rate N            messages per second a device may send (default 100)\n"
         "  --msg-burst N           ... in a burst (default 400); more disconnects it\n"
         "  --byte-rate N           bytes per second a device may send (default 524288)\n"
         "  --byte-burst N          ... in a burst (default 2097152); more disconnects it\n"
         "  --queue N               outbound messages queued per connection (default 256)\n"
         "  --queue-bytes N         outbound bytes queued per connection; a slower reader is\n"
         "                          disconnected (default 1048576)\n"
         "  --queue-bytes-total N   outbound bytes queued for all connections (default 268435456)\n"
         "  --request-timeout-ms N  time for a device to answer a request (default 20000)\n"
         "  --session-idle-ms N     an accepted session with no signal in this time is closed\n"
         "                          (default 20000)\n"
         "  --header-timeout-ms N   time for the HTTP request headers (default 5000)\n"
         "  --signin-timeout-ms N   time for the sign-in (default 15000)\n"
         "  --ping-ms N             ping interval (default 25000)\n"
         "  --read-timeout-ms N     a silent connection is closed after N ms (default 60000)\n"
         "  --redis URL             shared mode: instances that use the same Redis\n"
         "                          (redis://[user:pass@]host:port[/db]; no TLS: rediss:// is\n"
         "                          refused) share device IDs and presence and connect\n"
         "                          devices held by different instances; --data is not used\n"
         "  --redis-ttl-ms N        presence and liveness in Redis last N ms unless renewed\n"
         "                          (at a third of it): a dead instance's devices and sessions\n"
         "                          are let go after that (default 10000, at least 300)\n"
         "  --redis-window-bytes N  with --redis: bytes one instance may have sent to another\n"
         "                          and not had confirmed yet (default 4194304, at least\n"
         "                          262144); a signal past it ends its session. Redis's\n"
         "                          client-output-buffer-limit pubsub must hold twice this for\n"
         "                          every other instance\n"
         "  --import-registry DIR   with --redis: copy the device IDs of DIR/devices.db into\n"
         "                          Redis once (IDs that conflict are left out and reported),\n"
         "                          then exit\n"
         "  --config FILE           JSON object of the options above\n";
}

// Reads one file as a complete configuration: the choice between static and time-limited TURN
// credentials is made from this file and whatever secret cfg already holds. On an error Finish is
// skipped, so no ICE servers are added.
base::Error LoadConfigFile(const std::string& path, Config& cfg) {
  Opts o;
  if (auto e = LoadInto(path, cfg, o)) return e;
  Finish(cfg, o);
  return {};
}

// Reads the arguments from left to right, as --key=value or as --key value, and stops at the first
// error. cfg may be partly filled by then, so a caller should not go on with it after a failure.
base::Error ParseArgs(int argc, char** argv, Config& cfg) {
  Opts o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) return base::Error::New("unexpected argument " + a);
    std::string key = a.substr(2), value;
    // Splits at the first equals sign only, so --turn-secret=a=b gives the key turn-secret and the
    // value a=b. The value is copied out before the key is cut short.
    if (auto eq = key.find('='); eq != std::string::npos) {
      value = key.substr(eq + 1);
      key.resize(eq);
    } else {
      // Help comes back as an error whose message is the usage text, so the caller has to print
      // it. It is tested before the check for a value, which --help does not take.
      if (key == "help") return base::Error::New(Usage());
      if (i + 1 >= argc) return base::Error::New("missing value for --" + key);
      // Takes the next argument whatever it looks like, even one that begins with two dashes, and
      // moves i past it so that it is not read as an option.
      value = argv[++i];
    }
    if (key == "config") {
      // The file is applied at its place among the flags: with --listen A --config F --listen B, F
      // overrides A and B overrides F. Its stun and turn URLs join those of the command line in
      // the same Opts.
      if (auto e = LoadInto(value, cfg, o)) return e;
      continue;
    }
    if (auto e = Set(cfg, o, key, value)) return e;
  }
  // Waits for the end of the arguments, so that --turn works the same before or after
  // --turn-secret.
  Finish(cfg, o);
  return {};
}

}  // namespace server

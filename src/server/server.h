// corvane-signal: a small signaling server for Corvane devices. It signs devices in with
// their Ed25519 keys, gives each key a stable nine-digit device ID, connects devices by ID,
// relays the signals of their sessions, hands out ICE servers, and offers update packages
// (served from a directory) to devices running an older version.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "proto/proto.h"

namespace server {

class Directory;
class Metrics;

// Where the program serves its metrics unless told otherwise: loopback only, the port after
// the ones devices use.
inline constexpr char kMetricsListen[] = "127.0.0.1:21120";

struct Config {
  // TCP listen address, "host:port"; an empty host listens on all interfaces.
  std::string listen = ":21116";
  // Where device IDs are kept ("devices.db"); empty keeps them in memory only.
  std::string dataDir;
  // Update packages, served under "/updates/" and "/download/"; empty serves none.
  std::string updatesDir;
  // The update offer: one offer object, or an object of offers keyed by platform name.
  // Re-read when it changes.
  std::string manifest;
  // STUN/TURN servers handed to both peers of every session.
  std::vector<proto::ICEServer> iceServers;
  // TURN URLs with time-limited credentials derived from a shared secret (the common TURN
  // REST scheme: user "<expiry>:<device ID>", password Base64(HMAC-SHA1(secret, user))).
  std::vector<std::string> turnURLs;
  std::string turnSecret;
  std::chrono::seconds turnTTL{24 * 3600};
  // Threads that run every connection (one event loop); 0: one per core.
  int threads = 0;
  // TLS certificate chain and key files (PEM); plain WebSocket when empty.
  std::string certFile;
  std::string keyFile;
  // The web viewer at "/" of the listener (browsers sign in and connect from it); --web off
  // turns it off.
  bool web = true;
  // Where the metrics page (GET /metrics, the Prometheus text format) is served, "host:port",
  // plain HTTP on an address of its own, never on `listen`; empty: nowhere. The program sets
  // kMetricsListen before its flags; a server made in-process serves none unless asked.
  std::string metrics;

  // Timing. Clients drop a connection that stays silent for 60 s, so pings must come sooner.
  std::chrono::milliseconds pingInterval{25000};
  std::chrono::milliseconds readTimeout{60000};  // renewed by every message and pong
  std::chrono::milliseconds writeTimeout{10000};
  std::chrono::milliseconds headerTimeout{5000};  // the HTTP request headers
  std::chrono::milliseconds signInTimeout{15000};
  std::chrono::milliseconds requestTimeout{20000};  // an unanswered "connect"
  // An accepted session that carries no signal within this time is closed: it holds a slot
  // of the device for nothing.
  std::chrono::milliseconds sessionIdle{20000};
  std::chrono::milliseconds manifestPoll{10000};

  // Bounds. Per-address limits count an IPv4 address, or the /64 prefix of an IPv6 address.
  size_t maxMessage = 65536;                      // inbound message size
  size_t queueSize = 256;                         // outbound messages per connection
  size_t queueBytes = 1 << 20;                    // outbound bytes per connection
  size_t queueBytesTotal = 256u << 20;            // outbound bytes of all connections
  size_t maxSessions = 8;                         // open and pending sessions per device
  size_t maxSessionsPerCaller = 0;                // of one device's slots; 0: a quarter
  size_t maxConns = 0;                            // connections at once; 0: DefaultMaxConns
  size_t maxConnsPerIP = 32;                      // connections at once from one address
  double connectBurst = 10;                       // connect requests per key: bucket size
  std::chrono::milliseconds connectRefill{3000};  // one more request per interval
  double connectBurstPerIP = 30;                  // connect requests per address
  std::chrono::milliseconds connectRefillPerIP{1000};
  double signInBurstPerIP = 60;  // sign-ins per address
  std::chrono::milliseconds signInRefillPerIP{250};
  // Messages a signed-in device sends: count and bytes per second, with bursts; a device
  // that sends more is disconnected.
  double msgRate = 100;
  double msgBurst = 400;
  double byteRate = 512 * 1024;
  double byteBurst = 2 * 1024 * 1024;

  // Shared mode: several instances share device IDs, presence and sessions through this
  // Redis (redis://[user:pass@]host:port[/db]); empty: one instance on its own registry.
  std::string redis;
  // How long a device's presence and an instance's liveness last in Redis unless renewed
  // (they are renewed at a third of it): how soon a dead instance's devices are reachable
  // elsewhere and its sessions end.
  std::chrono::milliseconds redisTTL{10000};
  // What one instance may have sent to another and not yet had confirmed taken in, in bytes.
  // A signal past it ends its session ("overloaded"); Redis's output buffer limit for
  // subscribers must hold this, twice, for every other instance (docs/self-hosting.md).
  size_t redisWindow = 4u << 20;

  base::LoggerPtr logger;
};

// The open-file limit bounds the connections a server takes. RaiseFileLimit lifts the
// process's soft limit to its hard limit, as a server does when it starts, and returns the
// limit now; DefaultMaxConns is what Config::maxConns 0 stands for: the limit now, less an
// eighth of it (at least 128) for the rest of the process.
size_t RaiseFileLimit();
size_t DefaultMaxConns();

// Reads a JSON configuration file whose keys are the flag names (see ParseArgs).
base::Error LoadConfigFile(const std::string& path, Config& cfg);
// Applies command-line flags (and --config files) to cfg. Fails with a usage text.
base::Error ParseArgs(int argc, char** argv, Config& cfg);
// The text of --help.
std::string Usage();

class Server {
 public:
  struct Impl;
  static base::Result<std::unique_ptr<Server>> Start(Config cfg);
  explicit Server(std::shared_ptr<Impl> impl);
  ~Server();

  std::string Addr() const;
  int Port() const;
  // The metrics address as listened on, its port filled in; "" and 0 when there is none.
  std::string MetricsAddr() const;
  int MetricsPort() const;
  // What the metrics page shows; more can be added (Metrics::AddGauge) while the server
  // runs, with readers that stay valid until it is closed.
  Metrics& metrics();
  // Whether it can sign devices in: always with one instance; in shared mode, whether Redis
  // answers (what /healthz says).
  bool Healthy() const;
  // Where devices are; in shared mode also whether Redis answers and how fast.
  const Directory& directory() const;
  // Stops listening and drops every connection.
  base::Error Close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace server

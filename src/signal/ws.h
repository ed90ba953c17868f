// WebSocket transport shared by the signaling client, the LAN listener and dialer, and the
// signaling server: a connection with per-operation deadlines that blocks the calling thread,
// a client dialer (ws and wss, through the environment's HTTP proxy), and a small HTTP server
// that can answer plain requests or upgrade them.
//
// Each client connection owns one I/O thread. Calls may come from any thread: one Read at a time,
// one Write at a time, and one Ping at a time (a Ping may overlap a Write).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"

namespace sig {

class WsConn {
 public:
  enum class Control { kPing, kPong };
  struct Impl;

  explicit WsConn(std::shared_ptr<Impl> impl);
  // Closes the connection and stops its I/O thread.
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Reads one whole message (text or binary). Fails when the connection ends, the peer
  // closes, a message exceeds the read limit, or the read deadline passes. A failed read
  // leaves the connection unusable.
  base::Result<std::string> Read();
  // Writes one text message; the connection is closed when the deadline passes first.
  base::Error Write(std::string_view text, base::Deadline deadline);
  // Sends a ping control frame; may overlap a Write.
  base::Error Ping(std::string_view payload, base::Deadline deadline);
  // The connection is closed when this time passes without a new deadline being set;
  // nullopt clears it. Like a socket read deadline, it stays until replaced.
  void SetReadDeadline(base::Deadline d);
  // Largest inbound message in bytes.
  void SetReadLimit(size_t bytes);
  // Called on the I/O thread for every ping and pong from the peer. Pings are answered with
  // a pong carrying the same payload before this runs. The function must not block.
  void OnControl(std::function<void(Control)> fn);
  // Closes the underlying socket; pending and later operations fail. Idempotent.
  void Close();
  // The peer's IP address as text (no brackets, no port).
  std::string RemoteIP() const;

 private:
  std::shared_ptr<Impl> impl_;
};

using WsConnPtr = std::shared_ptr<WsConn>;

// The texts of errors that callers may want to tell apart.
inline constexpr std::string_view kTimeoutText = "i/o timeout";
inline constexpr std::string_view kClosedText = "use of closed network connection";

struct DialOptions {
  // Limit for connecting, the proxy tunnel, TLS and the opening handshake together.
  base::Clock::duration handshakeTimeout = std::chrono::seconds(10);
  // Route through the proxy named by the environment (https_proxy, http_proxy, all_proxy,
  // no_proxy, in either case).
  bool useProxy = true;
  // Extra trusted certificates (PEM) beside the system's store, for private servers.
  std::string rootCAs;
};

// Opens a WebSocket to a "ws://" or "wss://" URL. The opening request carries only the
// headers the protocol needs.
base::Result<WsConnPtr> DialWebSocket(const base::Context& ctx, const std::string& url,
                                      const DialOptions& opt = {});

// A parsed "ws", "wss", "http" or "https" URL.
struct URL {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // explicit or the scheme's default
  std::string target;  // path and query, "/" when empty
  std::string userinfo;
  bool secure = false;
  // host:port with brackets around an IPv6 host.
  std::string HostPort() const;
};
base::Result<URL> ParseURL(std::string_view text);

// The proxy URL to use for a connection to host:port made with `scheme` ("ws", "wss",
// "http", "https"), or empty for a direct connection. `getenv` reads the environment
// (upper- or lower-case names; lower case wins).
std::string ProxyFor(std::string_view scheme, std::string_view host, std::string_view port,
                     const std::function<const char*(const char*)>& getenv);

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target without its query
  std::string remoteIP;
  std::vector<std::pair<std::string, std::string>> headers;
  bool websocket = false;  // a WebSocket upgrade request

  // The first value of a header (case-insensitive name), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One request on a server connection. Each connection carries one request and is closed
// after the answer unless it was upgraded.
class HttpExchange {
 public:
  struct Impl;
  explicit HttpExchange(std::shared_ptr<Impl> impl);
  ~HttpExchange();

  const HttpRequest& Request() const;
  base::Error Respond(int status, std::string_view body,
                      std::string_view contentType = "text/plain; charset=utf-8",
                      const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Sends a file (streamed from disk); only the headers for HEAD requests.
  base::Error RespondFile(const std::string& path, std::string_view contentType);
  // Completes the WebSocket opening handshake; the connection then belongs to the caller.
  base::Result<WsConnPtr> Upgrade(base::Deadline deadline);

 private:
  std::shared_ptr<Impl> impl_;
};

struct HttpServerOptions {
  // Request headers must arrive within this time.
  base::Clock::duration headerTimeout = std::chrono::seconds(5);
  // TLS when both are set (PEM).
  std::string certPEM;
  std::string keyPEM;
  // Connections at once (whose handler still runs); more are closed at once.
  size_t maxConns = 1024;
  // Connections at once from one address (see AddressKey); 0: no limit. More are closed
  // as they are accepted, before anything is read from them.
  size_t maxConnsPerAddress = 0;
  base::LoggerPtr logger;
};

class HttpServer {
 public:
  // Runs on a thread of its own per connection, from the moment the request headers arrived.
  using Handler = std::function<void(HttpExchange&)>;
  struct Impl;

  // Listens on "host:port" (empty host: all interfaces; port 0: any free port).
  static base::Result<std::unique_ptr<HttpServer>> Listen(const std::string& addr, Handler h,
                                                          HttpServerOptions opt = {});
  explicit HttpServer(std::shared_ptr<Impl> impl);
  // Closes.
  ~HttpServer();

  // The listen address as "host:port".
  std::string Addr() const;
  int Port() const;
  // Stops accepting, closes connections whose handler still runs and waits for those
  // handlers. Upgraded connections handed out by Upgrade are not affected.
  base::Error Close();

 private:
  std::shared_ptr<Impl> impl_;
};

// What per-address limits count: an IPv4 address itself (also when mapped into IPv6), and
// the /64 prefix of an IPv6 address, since one subscriber is usually handed a whole /64.
std::string AddressKey(std::string_view ip);

// Splits "host:port" (IPv6 hosts in brackets). Without a port, port is empty.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);
// host:port with brackets around an IPv6 host.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace sig

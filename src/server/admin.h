// The network core's second address (net::Options::adminListen): plain HTTP GET and HEAD for
// what an operator reads, never TLS, never a WebSocket. Private to net.cc and its tests.
//
// It runs on an event loop and a thread of its own, not on the devices' loop nor on its
// keeper thread, though that thread is idle too: served there, its listener cost the
// devices' connections some 8 % of the signals relayed per second (bench/signal_load,
// 10 000 devices, 4 threads), and nothing on a thread of its own. One thread serves every
// connection, at most maxConns at once, each with a deadline for its request and its reply.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "server/net.h"

namespace server::net {

class AdminServer {
 public:
  using Handler = std::function<HttpReply(const std::string& method, const std::string& path)>;
  struct Impl;

  // Binds `addr` ("host:port"); connections are taken once Start is called.
  static base::Result<std::unique_ptr<AdminServer>> Open(const std::string& addr, Handler handler,
                                                         size_t maxConns,
                                                         std::chrono::milliseconds headerTimeout);
  explicit AdminServer(std::unique_ptr<Impl> impl);
  ~AdminServer();  // Close
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  void Start();
  // Stops accepting, ends every connection and waits for the handler calls under way; none
  // follows.
  void Close();
  std::string Addr() const;  // as listened on, the port filled in
  int Port() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace server::net

// Helpers for tests that talk to a signaling server over loopback: the real server run
// in-process, and a scripted server that lets a test play the server's side message by
// message.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/queue.h"
#include "identity/identity.h"
#include "proto/proto.h"
#include "server/server.h"
#include "signal/client.h"
#include "signal/ws.h"

namespace testutil {

using namespace std::chrono_literals;

inline base::LoggerPtr Quiet() {
  return std::make_shared<base::Logger>(nullptr);
}

inline base::Deadline Soon() {
  return base::Clock::now() + 10s;
}

struct RealServer {
  std::unique_ptr<server::Server> srv;
  std::string url;
};

inline RealServer StartServer(server::Config cfg = {}) {
  cfg.listen = "127.0.0.1:0";
  if (!cfg.logger) cfg.logger = Quiet();
  auto s = server::Server::Start(cfg);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  RealServer r;
  r.srv = std::move(*s);
  r.url = "ws://127.0.0.1:" + std::to_string(r.srv->Port()) + "/ws";
  return r;
}

inline base::Result<sig::ClientPtr> Dial(const std::string& url, identity::Identity& id,
                                         const sig::ClientOptions& opt = {},
                                         const std::string& version = "0.1.0 (test)") {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto c = sig::DialApp(ctx, url, id, "linux-x86_64", version, opt);
  cancel();
  return c;
}

// Pops from a queue, failing the test after 10 s.
template <class T>
T Pop(base::Queue<T>& q) {
  auto v = q.Pop(base::Context::Background(), Soon());
  EXPECT_TRUE(v.has_value()) << "nothing arrived in time";
  return v ? std::move(*v) : T{};
}

inline proto::Message ReadMsg(sig::WsConn& ws) {
  ws.SetReadDeadline(Soon());
  auto text = ws.Read();
  EXPECT_TRUE(text.ok()) << text.error().Message();
  if (!text) return {};
  auto m = proto::Decode(*text);
  EXPECT_TRUE(m.ok()) << *text;
  return m ? *m : proto::Message{};
}

inline void Send(sig::WsConn& ws, const proto::Message& m) {
  auto text = proto::Encode(m);
  ASSERT_TRUE(text.ok());
  ASSERT_FALSE(ws.Write(*text, Soon()));
}

inline proto::Message Msg(std::string type, std::string session = "") {
  proto::Message m;
  m.Type = std::move(type);
  m.Session = std::move(session);
  return m;
}

// A server whose side of each connection is played by the test.
class FakeServer {
 public:
  FakeServer() {
    auto h = sig::HttpServer::Listen("127.0.0.1:0",
                                     [this](sig::HttpExchange& ex) {
                                       last_ = ex.Request();
                                       if (auto ws = ex.Upgrade(Soon())) conns_.TryPush(*ws);
                                     },
                                     {});
    EXPECT_TRUE(h.ok());
    http_ = std::move(*h);
    url = "ws://127.0.0.1:" + std::to_string(http_->Port()) + "/ws";
  }

  sig::WsConnPtr Accept() {
    auto c = conns_.Pop(base::Context::Background(), Soon());
    EXPECT_TRUE(c.has_value()) << "no connection";
    return c ? *c : nullptr;
  }

  // Plays a normal sign-in; returns the connection.
  sig::WsConnPtr SignIn(const std::string& id = "123456789") {
    auto ws = Accept();
    if (!ws) return nullptr;
    EXPECT_EQ(ReadMsg(*ws).Type, "hello");
    auto ch = Msg("challenge");
    ch.Nonce = "n0nce";
    Send(*ws, ch);
    EXPECT_EQ(ReadMsg(*ws).Type, "auth");
    auto w = Msg("welcome");
    w.ID = id;
    Send(*ws, w);
    return ws;
  }

  // The last opening request.
  sig::HttpRequest last_;
  std::string url;

 private:
  std::unique_ptr<sig::HttpServer> http_;
  base::Queue<sig::WsConnPtr> conns_{16};
};

}  // namespace testutil

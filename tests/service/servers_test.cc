// Server addresses, health probes and the faster-server rule.
#include <gtest/gtest.h>

#include "base/context.h"
#include "service/service.h"
#include "testutil.h"

namespace {

// A row with an empty err expects success and compares want; otherwise the call must fail with
// exactly that message.
TEST(ServerURL, Normalises) {
  struct Case {
    std::string in, want, err;
  };
  std::vector<Case> cases = {
      {"10.0.0.5", "ws://10.0.0.5:21116/ws", ""},
      {"  10.0.0.5:9000 ", "ws://10.0.0.5:9000/ws", ""},
      {"::1", "ws://[::1]:21116/ws", ""},
      {"[::1]", "ws://[::1]:21116/ws", ""},
      {"[::1]:9000", "ws://[::1]:9000/ws", ""},
      {"example.org", "ws://example.org:21116/ws", ""},
      {"http://example.org", "ws://example.org/ws", ""},
      {"https://example.org/signal?x=1", "wss://example.org/signal?x=1", ""},
      {"wss://example.org:8443/", "wss://example.org:8443/ws", ""},
      {"WS://example.org", "ws://example.org/ws", ""},
      {"", "", "no server address"},
      {"   ", "", "no server address"},
      {"ftp://example.org", "", "unsupported scheme \"ftp\""},
      {" https:// ", "", "invalid server address \" https:// \""},
      {"example.org:port", "", "invalid server address \"example.org:port\""},
  };
  for (const auto& c : cases) {
    auto got = service::ServerURL(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
}

// The scheme follows the signaling one, ws to http and wss to https. User and port stay, while
// path and query give way to /healthz.
TEST(ServerURL, HealthAddress) {
  EXPECT_EQ(*service::healthURL("ws://10.0.0.5:21116/ws"), "http://10.0.0.5:21116/healthz");
  EXPECT_EQ(*service::healthURL("wss://u@example.org/sig?x=1"), "https://u@example.org/healthz");
  EXPECT_EQ(service::SplitServerList(" a, ,b ,,c"), (std::vector<std::string>{"a", "b", "c"}));
}

// The slow server is listed first and the fast one last, so the expected order cannot come from
// the input order.
TEST(Probe, MeasuresOnlyHealthyServersFastestFirst) {
  testutil::HttpStub slow(200, std::chrono::milliseconds(150));
  testutil::HttpStub fast(200);
  testutil::HttpStub broken(503);
  auto urls =
      std::vector<std::string>{*service::ServerURL(slow.addr()), *service::ServerURL(broken.addr()),
                               "ws://127.0.0.1:1/ws", *service::ServerURL(fast.addr())};
  // Results may arrive in any order, so they are collected by URL. The loop ends when Pop returns
  // nothing, which needs the queue to end after the last result.
  auto q = service::probeServers(base::Context::Background(), urls);
  std::map<std::string, std::string> errs;
  while (auto r = q->Pop()) errs[r->URL] = r->Err.Message();
  EXPECT_EQ(errs.size(), 4u);
  EXPECT_EQ(errs[urls[1]], "health check: HTTP Service Unavailable");
  EXPECT_NE(errs[urls[2]], "");
  // The 503 server and the port where nothing answers drop out, which leaves two of the four.
  auto got = service::measureServers(base::Context::Background(), urls);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].URL, urls[3]);
  EXPECT_EQ(got[1].URL, urls[0]);
  // Only a lower bound is checked, since a loaded machine can add any amount to the stub's 150 ms.
  EXPECT_GE(got[1].RTT, std::chrono::milliseconds(150));
}

TEST(Probe, FasterServerMargins) {
  using ms = std::chrono::milliseconds;
  auto R = [](std::string u, ms rtt) {
    service::ProbeResult r;
    r.URL = std::move(u);
    r.RTT = rtt;
    return r;
  };
  struct Case {
    ms fastest, current;
    bool move;
  };
  // Neither a gain in milliseconds nor a ratio is enough alone. From 100 to 20 ms moves; from 100
  // to 70 saves 30 ms but too small a share; from 18 to 5 is a large share but saves only 13 ms.
  for (const auto& c : std::vector<Case>{
           {ms(20), ms(100), true}, {ms(70), ms(100), false}, {ms(5), ms(18), false}}) {
    EXPECT_EQ(service::pickFaster({R("b", c.fastest), R("a", c.current)}, "a"), c.move ? "b" : "")
        << c.fastest.count() << " vs " << c.current.count();
  }
  // The current server is already the fastest, and an empty string means stay.
  EXPECT_EQ(service::pickFaster({R("a", ms(5)), R("b", ms(100))}, "a"), "");
  EXPECT_EQ(service::pickFaster({R("b", ms(5))}, "a"), "");  // current did not answer
}

}  // namespace

// corvane-signal's metrics page: the text format (names, types, escaping, values), the
// counters under threads, and end to end: what devices do moves the numbers on the metrics
// address, which is the only address that serves them.
#include "server/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "../signal/testutil.h"
#include "base/fs.h"
#include "rawws.h"

namespace {

using namespace testutil;

// The samples of a page by series ("name{labels}"), and that the page is well formed: every
// sample follows the TYPE line of its name, HELP (if any) comes right before TYPE, each name
// is declared once and its samples are together.
std::map<std::string, double> Parse(const std::string& page) {
  // Reads the page line by line with three pieces of state: types holds every name declared so
  // far, current the name whose samples may follow, and help a name whose HELP line still waits
  // for its TYPE. It returns a value, so the checks are EXPECT: a malformed page fails the test
  // and the reading goes on.
  std::map<std::string, double> out;
  std::map<std::string, std::string> types;
  std::string current, help;
  std::istringstream in(page);
  std::string line;
  // std::getline would take a last line cut short as readily as a whole one, so the final newline
  // is checked on the page itself.
  EXPECT_TRUE(page.empty() || page.back() == '\n');
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      // The name starts after the 7 characters of "# HELP " and ends at the next space. For "#
      // HELP test_level A ..." that space is at 17, which gives the 10 characters of test_level.
      // With no space after the name, substr takes the rest of the line.
      help = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream t(line.substr(7));
      std::string name, type;
      t >> name >> type;
      EXPECT_TRUE(type == "counter" || type == "gauge") << line;
      EXPECT_TRUE(help.empty() || help == name) << "HELP of " << help << " before " << name;
      EXPECT_FALSE(types.count(name)) << name << " declared twice";
      types[name] = type;
      current = name;
      // The HELP has found its TYPE. Left set, it would fail the check on the first sample and be
      // held against the next family.
      help.clear();
      continue;
    }
    EXPECT_TRUE(help.empty()) << "HELP without TYPE before " << line;
    // The last space parts series and value, because a label value may hold spaces of its own.
    size_t sp = line.rfind(' ');
    EXPECT_NE(sp, std::string::npos) << line;
    // EXPECT does not stop, and npos + 1 wraps to 0: without this, std::stod would get the whole
    // line and throw on one that does not start with a number.
    if (sp == std::string::npos) continue;
    std::string series = line.substr(0, sp);
    std::string name = series.substr(0, series.find('{'));
    // As a name is declared once, comparing with the latest TYPE also shows that the samples of a
    // family are together. A sample before the first TYPE meets an empty current and fails.
    EXPECT_EQ(name, current) << "sample out of its family: " << line;
    EXPECT_TRUE(server::prom::ValidName(name)) << line;
    if (series.find('{') != std::string::npos) {
      EXPECT_EQ(series.back(), '}') << line;
    }
    EXPECT_FALSE(out.count(series)) << "series twice: " << series;
    // std::stod also reads the page's NaN, +Inf and -Inf, and throws on text that is no number.
    out[series] = std::stod(line.substr(sp + 1));
  }
  return out;
}

TEST(Metrics, CountersOnThePage) {
  server::Metrics m;
  m.signInsOk.Add(2);
  m.signInsRefused.Add();
  m.connects.Add(3);
  // One call counts a message and its size: 100 and 50 make 2 messages and 150 bytes below.
  m.Relay(100);
  m.Relay(50);
  m.refusals.Add("auth_failed");
  m.rejections.Add("offline");
  m.rejections.Add("offline");
  m.rejections.Add("a_new_code");  // not in the list: still counted
  auto page = Parse(m.Render());
  struct Case {
    std::string series;
    double value;
  };
  for (auto& tc : std::vector<Case>{
           {R"(corvane_signal_sign_ins_total{result="ok"})", 2},
           {R"(corvane_signal_sign_ins_total{result="refused"})", 1},
           {"corvane_signal_connect_requests_total", 3},
           {"corvane_signal_relayed_messages_total", 2},
           {"corvane_signal_relayed_bytes_total", 150},
           {R"(corvane_signal_refusals_total{reason="auth_failed"})", 1},
           {R"(corvane_signal_refusals_total{reason="replaced"})", 0},  // shown at zero
           {R"(corvane_signal_connect_rejections_total{reason="offline"})", 2},
           {R"(corvane_signal_connect_rejections_total{reason="busy"})", 0},
           {R"(corvane_signal_connect_rejections_total{reason="a_new_code"})", 1},
       }) {
    // Asked first because operator[] would insert a missing series as 0, and the cases that expect
    // 0 would then pass without it being on the page.
    ASSERT_TRUE(page.count(tc.series)) << tc.series;
    EXPECT_EQ(page[tc.series], tc.value) << tc.series;
  }
  // A code that is not a refusal's is not shown at zero among them.
  EXPECT_FALSE(page.count(R"(corvane_signal_refusals_total{reason="offline"})"));
}

TEST(Metrics, AddedSeriesEscapingAndValues) {
  server::Metrics m;
  // The gauge's function holds a reference to v, so v has to live as long as m is rendered.
  double v = 1.5;
  // The Add functions return an error that tests true when the series is refused, hence
  // ASSERT_FALSE for success. The labels are given as path, kind and expected on the page as kind,
  // path.
  ASSERT_FALSE(m.AddGauge("test_level", "A \\ level\nof two lines.", [&v] { return v; },
                          {{"path", "a\"b\\c\nd"}, {"kind", "x"}}));
  ASSERT_FALSE(m.AddGauge("test_level", "ignored: the first help stays", [] { return 2.0; },
                          {{"path", "other"}}));
  // Without labels the sample is the bare name, with no braces.
  ASSERT_FALSE(m.AddCounter("test_plain_total", "", [] { return 7.0; }));
  std::string text = m.Render();
  Parse(text);
  for (const char* line : {
           "# HELP test_level A \\\\ level\\nof two lines.\n# TYPE test_level gauge\n"
           "test_level{kind=\"x\",path=\"a\\\"b\\\\c\\nd\"} 1.5\n"
           "test_level{path=\"other\"} 2\n",
           "# TYPE test_plain_total counter\ntest_plain_total 7\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  v = 4;  // read at every rendering
  EXPECT_NE(m.Render().find("test_level{kind=\"x\",path=\"a\\\"b\\\\c\\nd\"} 4\n"),
            std::string::npos);

  // What cannot go on the page is refused.
  struct Bad {
    std::string name;
    server::Metrics::Labels labels;
    bool counter;
  };
  // test_ok is a good name, so its two cases can fail only by their labels. The test_level cases
  // meet the gauges added above: one repeats a label set, the other has a new set but the wrong
  // type. The last name is one of the counters a new Metrics already has.
  for (auto& tc : std::vector<Bad>{{"1starts_with_digit", {}, false},
                                   {"has-dash", {}, false},
                                   {"", {}, false},
                                   {"test_ok", {{"__reserved", "v"}}, false},
                                   {"test_ok", {{"has space", "v"}}, false},
                                   {"test_level", {{"path", "other"}}, false},  // same labels
                                   {"test_level", {{"path", "new"}}, true},     // gauge already
                                   {"corvane_signal_connect_requests_total", {}, true}}) {
    auto read = [] { return 0.0; };
    auto e = tc.counter ? m.AddCounter(tc.name, "", read, tc.labels)
                        : m.AddGauge(tc.name, "", read, tc.labels);
    EXPECT_TRUE(e) << tc.name;
  }

  struct Num {
    double v;
    std::string text;
  };
  // The text is compared, not the number: whole values have no decimal point, 0.1 shows no
  // rounding digits, and NaN, which equals nothing, can be checked too.
  for (auto& tc : std::vector<Num>{{0, "0"},
                                   {42, "42"},
                                   {-3, "-3"},
                                   {0.25, "0.25"},
                                   {0.1, "0.1"},
                                   {1e20, "1e+20"},
                                   {std::numeric_limits<double>::quiet_NaN(), "NaN"},
                                   {std::numeric_limits<double>::infinity(), "+Inf"},
                                   {-std::numeric_limits<double>::infinity(), "-Inf"}})
    EXPECT_EQ(server::prom::Value(tc.v), tc.text) << tc.v;
}

// Counted from many threads while the page is rendered: nothing is lost.
TEST(Metrics, CountsFromThreads) {
  server::Metrics m;
  constexpr int kThreads = 20, kEach = 5000;  // more threads than a counter has slots
  std::vector<std::thread> ts;
  std::atomic<bool> done{false};
  // Renders without pause until every counting thread has been joined, so pages are made all
  // through the counting. What they show is dropped; only the page rendered after the joins has
  // known totals.
  std::thread reader([&] {
    while (!done) (void)m.Render();
  });
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        m.Relay(3);
        m.rejections.Add("busy");
        // This code is not in the list, so the threads also compete to be the first to count it.
        m.rejections.Add("a_new_code");
      }
    });
  for (auto& t : ts) t.join();
  done = true;
  reader.join();
  auto page = Parse(m.Render());
  // 20 threads of 5000 rounds make 100000 messages, and at 3 bytes each 300000 bytes.
  EXPECT_EQ(page["corvane_signal_relayed_messages_total"], kThreads * kEach);
  EXPECT_EQ(page["corvane_signal_relayed_bytes_total"], 3.0 * kThreads * kEach);
  EXPECT_EQ(page[R"(corvane_signal_connect_rejections_total{reason="busy"})"], kThreads * kEach);
  EXPECT_EQ(page[R"(corvane_signal_connect_rejections_total{reason="a_new_code"})"],
            kThreads * kEach);
}

struct Reply {
  std::string status, headers, body;
};

// One request: the status, the head and the body.
Reply Get(int port, const std::string& target, const std::string& method = "GET") {
  std::string out = rawws::HttpExchange(port, target, method);
  size_t end = out.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters, with the status at offset 9. Anything shorter, or without the
  // empty line that ends the head, gives a Reply of empty strings, which matches no expected
  // status.
  if (out.size() < 12 || end == std::string::npos) return {};
  return {out.substr(9, 3), out.substr(0, end), out.substr(end + 4)};
}

std::map<std::string, double> Scrape(const RealServer& srv) {
  auto r = Get(srv.srv->MetricsPort(), "/metrics");
  EXPECT_EQ(r.status, "200") << r.headers;
  EXPECT_NE(r.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos)
      << r.headers;
  return Parse(r.body);
}

TEST(Metrics, WhatDevicesDoMovesTheNumbersOnTheMetricsAddress) {
  server::Config cfg;
  // Port 0 lets the system choose a free one; MetricsPort() tells which.
  cfg.metrics = "127.0.0.1:0";
  cfg.maxConnsPerIP = 2;
  auto srv = StartServer(cfg);
  ASSERT_GT(srv.srv->MetricsPort(), 0);
  ASSERT_NE(srv.srv->MetricsPort(), srv.srv->Port());
  EXPECT_EQ(srv.srv->MetricsAddr(), "127.0.0.1:" + std::to_string(srv.srv->MetricsPort()));
  // The counters are compared as differences from this first scrape.
  auto before = Scrape(srv);
  EXPECT_EQ(before[R"(corvane_signal_sign_ins_total{result="ok"})"], 0);
  EXPECT_EQ(before["corvane_signal_devices_online"], 0);
  EXPECT_GT(before["corvane_signal_resident_memory_bytes"], 0);
  EXPECT_GT(before["corvane_signal_open_fds"], 0);

  const int port = srv.srv->Port();
  // Each device has a loopback address of its own, so the limit of 2 per address is met only where
  // the test means it to be.
  auto a = rawws::Conn::Open(port, "127.0.0.2");
  auto b = rawws::Conn::Open(port, "127.0.0.3");
  ASSERT_TRUE(a && b);
  const std::string aid = a->SignIn(*identity::Identity::Ephemeral());
  const std::string bid = b->SignIn(*identity::Identity::Ephemeral());
  ASSERT_FALSE(aid.empty() || bid.empty());

  // A sign-in refused for its protocol version.
  auto old = rawws::Conn::Open(port, "127.0.0.4");
  ASSERT_TRUE(old);
  auto hello = Msg("hello");
  hello.PubKey = identity::Identity::Ephemeral()->PublicKey();
  hello.Version = proto::kVersion + 1;
  ASSERT_TRUE(old->Send(hello));
  EXPECT_EQ(old->ReadMsg().Code, "version_mismatch");
  EXPECT_TRUE(rawws::ClosedWithin(old->fd(), 10s));

  // A session from a to b, one signal through it.
  auto connect = Msg("connect");
  connect.Target = bid;
  connect.ReqID = "r1";
  ASSERT_TRUE(a->Send(connect));
  auto in = b->ReadMsg();
  ASSERT_EQ(in.Type, "incoming");
  auto yes = Msg("respond", in.Session);
  yes.Accept = true;
  ASSERT_TRUE(b->Send(yes));
  ASSERT_EQ(a->ReadMsg().Type, "accepted");
  ASSERT_TRUE(a->Send(R"({"type":"signal","session":")" + in.Session + R"(","data":{"n":1}})"));
  // Read as raw text, not decoded, because its length is what relayed_bytes_total must have grown
  // by.
  auto relayed = b->Read();
  ASSERT_TRUE(relayed);

  // A request for a device that is not online.
  std::string nobody = aid == "123456789" || bid == "123456789" ? "987654321" : "123456789";
  connect.Target = nobody;
  connect.ReqID = "r2";
  ASSERT_TRUE(a->Send(connect));
  auto no = a->ReadMsg();
  EXPECT_EQ(no.Type, "rejected");
  EXPECT_EQ(no.Code, "offline");

  // A third connection from one address: refused as it is accepted.
  auto c1 = rawws::Conn::Open(port, "127.0.0.5");
  auto c2 = rawws::Conn::Open(port, "127.0.0.5");
  ASSERT_TRUE(c1 && c2);
  EXPECT_FALSE(rawws::Conn::Open(port, "127.0.0.5"));

  auto after = Scrape(srv);
  struct Case {
    std::string series;
    double delta;
  };
  // The two connect requests are r1 and r2. None is pending, since b answered r1 and r2 was
  // rejected as offline; the session r1 opened still stands, and a and b are still online.
  for (auto& tc : std::vector<Case>{
           {R"(corvane_signal_sign_ins_total{result="ok"})", 2},
           {R"(corvane_signal_sign_ins_total{result="refused"})", 1},
           {R"(corvane_signal_refusals_total{reason="version_mismatch"})", 1},
           {"corvane_signal_connect_requests_total", 2},
           {"corvane_signal_relayed_messages_total", 1},
           {"corvane_signal_relayed_bytes_total", static_cast<double>(relayed->size())},
           {R"(corvane_signal_connect_rejections_total{reason="offline"})", 1},
           {R"(corvane_signal_connect_rejections_total{reason="busy"})", 0},
           {"corvane_signal_devices_online", 2},
           {"corvane_signal_sessions_open", 1},
           {"corvane_signal_requests_pending", 0},
           {"corvane_signal_connections_accepted_total", 5},  // a, b, old, c1, c2
           {R"(corvane_signal_connections_refused_total{reason="max_conns_per_ip"})", 1},
           {R"(corvane_signal_connections_refused_total{reason="max_conns"})", 0},
       }) {
    ASSERT_TRUE(after.count(tc.series)) << tc.series;
    // A series that the first scrape lacked counts as 0 there.
    EXPECT_EQ(after[tc.series] - before[tc.series], tc.delta) << tc.series;
  }
  EXPECT_GE(after["corvane_signal_connections"], 4);  // a, b, c1, c2 (old may be going)

  // Only the metrics address serves the page, and only the page.
  struct Route {
    int port;
    std::string method, target, status;
  };
  const int mport = srv.srv->MetricsPort();
  // A query does not change the route. A wrong method on the page's own path gives 405, an unknown
  // path 404.
  for (auto& tc : std::vector<Route>{{port, "GET", "/metrics", "404"},
                                     {port, "GET", "/healthz", "200"},
                                     {mport, "GET", "/metrics?x=1", "200"},
                                     {mport, "HEAD", "/metrics", "200"},
                                     {mport, "POST", "/metrics", "405"},
                                     {mport, "GET", "/healthz", "404"},
                                     {mport, "GET", "/ws", "404"}}) {
    EXPECT_EQ(Get(tc.port, tc.target, tc.method).status, tc.status)
        << tc.port << " " << tc.method << " " << tc.target;
  }
}

// Closing the server ends a metrics connection that never sent its request, at once rather
// than at its header deadline; without --metrics there is no such address.
TEST(Metrics, CloseEndsIdleMetricsConnectionsAndOffServesNone) {
  server::Config cfg;
  cfg.metrics = "127.0.0.1:0";
  // Far longer than the 30s waited below, so a connection that ends in that time was ended by
  // Close() and not by this deadline.
  cfg.headerTimeout = 120s;
  auto srv = StartServer(cfg);
  int fd = rawws::ConnectFrom("127.0.0.1", srv.srv->MetricsPort());
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(rawws::ClosedWithin(fd, 200ms));  // held open, waiting for the request
  // Close() runs on its own thread so that this one can watch the socket meanwhile. The join comes
  // before srv goes out of scope, as the lambda uses it by reference.
  std::thread closer([&] { srv.srv->Close(); });
  EXPECT_TRUE(rawws::ClosedWithin(fd, 30s));
  closer.join();
  ::close(fd);

  auto off = StartServer();
  EXPECT_EQ(off.srv->MetricsPort(), 0);
  EXPECT_EQ(off.srv->MetricsAddr(), "");
}

TEST(Metrics, Flags) {
  // The process ID keeps test runs that go on side by side from writing the same file.
  auto file = ::testing::TempDir() + "/metrics" + std::to_string(::getpid()) + ".json";
  ASSERT_FALSE(base::WriteFileAtomic(file, R"({"metrics": "127.0.0.1:9100"})"));
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Both "off" and an empty value end as an empty address, which is how the configuration says
  // that there is no metrics address. The value may follow as the next argument or after "=", and
  // may also come from the config file.
  for (auto& tc : std::vector<Case>{{{}, server::kMetricsListen},
                                    {{"--metrics", "off"}, ""},
                                    {{"--metrics", ""}, ""},
                                    {{"--metrics=[::1]:9100"}, "[::1]:9100"},
                                    {{"--config", file}, "127.0.0.1:9100"}}) {
    std::vector<std::string> args = {"corvane-signal"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not grow or change once this loop has
    // begun.
    for (auto& a : args) argv.push_back(a.data());
    server::Config cfg;
    // Set before parsing, so the case without arguments shows that the default is kept and the
    // others that it is replaced.
    cfg.metrics = server::kMetricsListen;  // as the program starts
    ASSERT_FALSE(server::ParseArgs(static_cast<int>(argv.size()), argv.data(), cfg));
    EXPECT_EQ(cfg.metrics, tc.want) << (tc.args.empty() ? "" : tc.args.back());
  }
  EXPECT_NE(server::Usage().find("--metrics host:port"), std::string::npos);
  EXPECT_NE(server::Usage().find(std::string("(default ") + server::kMetricsListen),
            std::string::npos);
}

}  // namespace

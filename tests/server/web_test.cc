// The web viewer at "/" of the devices' listener: what is served to whom, with which headers,
// and that --web off leaves nothing of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "../signal/testutil.h"
#include "rawws.h"
#include "server/web.h"

namespace {

using namespace testutil;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request with the given Host header (and extra header lines) over plain loopback HTTP.
Reply Get(int port, const std::string& target, const std::string& host,
          const std::string& extra = "", const std::string& method = "GET") {
  Reply r;
  int fd = rawws::ConnectFrom("127.0.0.1", port);
  if (fd < 0) return r;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t end = out.find("\r\n\r\n");
  if (out.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(out.substr(9, 3));
  r.body = out.substr(end + 4);
  size_t at = out.find("\r\n") + 2;
  while (at < end) {
    size_t eol = out.find("\r\n", at);
    std::string line = out.substr(at, eol - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = line.substr(0, colon);
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[k] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    at = eol + 2;
  }
  return r;
}

TEST(WebViewer, PageFromLoopbackWithStrictHeaders) {
  auto srv = StartServer();
  int port = srv.srv->Port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto page = Get(port, "/", host);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.headers["cache-control"], "no-cache");
  EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
  const std::string csp = page.headers["content-security-policy"];
  // Nothing from elsewhere, no inline script or style, no framing, the WebSocket of this origin.
  for (const char* part :
       {"default-src 'none'", "script-src 'self';", "style-src 'self';", "frame-ancestors 'none'",
        "base-uri 'none'", "connect-src 'self' ws://127.0.0.1:"}) {
    EXPECT_NE(csp.find(part), std::string::npos) << part << " in " << csp;
  }
  EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("https:"), std::string::npos) << csp;
  EXPECT_NE(page.body.find("name=\"corvane-transport\" content=\"web\""), std::string::npos);

  // Every file the page names is under the content hash and served for a year, immutable.
  const std::string& hash = server::web::AssetHash();
  ASSERT_EQ(hash.size(), 24u);
  std::regex ref("(?:src|href)=\"([^\"]+)\"");
  int refs = 0;
  for (std::sregex_iterator it(page.body.begin(), page.body.end(), ref), e; it != e; ++it) {
    std::string target = (*it)[1];
    ASSERT_EQ(target.rfind("a/" + hash + "/", 0), 0u) << target;
    auto f = Get(port, "/" + target, host);
    EXPECT_EQ(f.status, 200) << target;
    EXPECT_EQ(f.headers["cache-control"], "public, max-age=31536000, immutable") << target;
    EXPECT_EQ(f.headers["x-content-type-options"], "nosniff");
    ++refs;
  }
  EXPECT_GE(refs, 2);
  // What the scripts import (relative names) resolves under the same hash.
  auto common = Get(port, "/a/" + hash + "/common.js", host);
  EXPECT_EQ(common.status, 200);
  EXPECT_EQ(common.headers["content-type"], "text/javascript; charset=utf-8");
  // The page revalidates by its ETag: a new build reaches the browser, an unchanged one is 304.
  ASSERT_FALSE(page.headers["etag"].empty());
  auto again = Get(port, "/", host, "If-None-Match: " + page.headers["etag"] + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());

  struct Case {
    std::string target;
    int status;
    std::string cache;
  };
  for (const auto& tc : std::vector<Case>{
           // An older page's links get today's files, not to be kept under the old name.
           {"/a/000000000000000000000000/viewer.js", 200, "no-store"},
           {"/a/" + hash + "/missing.js", 404, ""},
           {"/a/" + hash + "/../../healthz", 404, ""},
           {"/a/" + hash + "/index.html", 404, ""},
           {"/a/" + hash, 404, ""},
           {"/index.html", 200, "no-cache"},
           {"/healthz", 200, ""},
       }) {
    auto r = Get(port, tc.target, host);
    EXPECT_EQ(r.status, tc.status) << tc.target;
    if (!tc.cache.empty()) {
      EXPECT_EQ(r.headers["cache-control"], tc.cache) << tc.target;
    }
  }
  EXPECT_EQ(Get(port, "/", host, "", "POST").status, 404);
  EXPECT_EQ(Get(port, "/", host, "", "HEAD").status, 200);
}

TEST(WebViewer, PlainHttpElsewhereOnlySaysTlsIsNeeded) {
  auto srv = StartServer();
  int port = srv.srv->Port();
  const std::string p = ":" + std::to_string(port);
  // Names a browser counts as secure over plain HTTP get the page; any other gets the sentence,
  // for the page and for its files alike.
  struct Case {
    std::string host;
    bool page;
  };
  for (const auto& tc : std::vector<Case>{{"localhost" + p, true},
                                          {"LOCALHOST", true},
                                          {"app.localhost" + p, true},
                                          {"127.0.0.1" + p, true},
                                          {"127.9.8.7", true},
                                          {"[::1]" + p, true},
                                          {"signal.example.com" + p, false},
                                          {"192.168.1.10" + p, false},
                                          {"127.0.0.1.example.com", false},
                                          {"localhost.example.com", false},
                                          {"[::2]" + p, false},
                                          {"", false}}) {
    for (std::string target :
         std::vector<std::string>{"/", "/a/" + server::web::AssetHash() + "/viewer.js"}) {
      auto r = Get(port, target, tc.host);
      if (tc.page) {
        EXPECT_EQ(r.status, 200) << tc.host << target;
        continue;
      }
      EXPECT_EQ(r.status, 403) << tc.host << target;
      EXPECT_EQ(r.body, std::string(server::web::kNeedsTLS) + "\n") << tc.host;
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers.count("content-security-policy"), 0u);
    }
  }
  // A Host that is not a plain name never reaches the policy header.
  auto odd = Get(port, "/", "localhost:1 'unsafe-inline'");
  EXPECT_EQ(odd.headers["content-security-policy"].find("unsafe"), std::string::npos);
}

TEST(WebViewer, OffServesNothingAndKeepsSignaling) {
  server::Config cfg;
  char arg0[] = "corvane-signal", a1[] = "--web", a2[] = "off";
  char* argv[] = {arg0, a1, a2};
  ASSERT_FALSE(server::ParseArgs(3, argv, cfg));
  EXPECT_FALSE(cfg.web);
  char bad[] = "maybe";
  char* argv2[] = {arg0, a1, bad};
  server::Config cfg2;
  EXPECT_TRUE(server::ParseArgs(3, argv2, cfg2));
  auto srv = StartServer(cfg);
  int port = srv.srv->Port();
  for (std::string target : std::vector<std::string>{
           "/", "/index.html", "/a/" + server::web::AssetHash() + "/viewer.js"})
    EXPECT_EQ(Get(port, target, "localhost").status, 404) << target;
  EXPECT_EQ(Get(port, "/healthz", "localhost").status, 200);
  // Devices still sign in on the same listener.
  auto id = identity::Identity::Ephemeral();
  auto c = Dial(srv.url, *id);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->ID().size(), 9u);
}

}  // namespace

namespace {

// A browser signed in through the web viewer only views: nobody reaches it with a request,
// while it still connects to others.
TEST(WebViewer, BrowserDevicesOnlyView) {
  auto srv = StartServer();
  auto browserID = identity::Identity::Ephemeral();
  auto hostID = identity::Identity::Ephemeral();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto browser = sig::DialApp(ctx, srv.url, *browserID, "web", "web viewer");
  ASSERT_TRUE(browser.ok()) << browser.error().Message();
  auto host = Dial(srv.url, *hostID);
  ASSERT_TRUE(host.ok()) << host.error().Message();
  auto toBrowser = (*host)->Connect(ctx, (*browser)->ID());
  ASSERT_FALSE(toBrowser.ok());
  EXPECT_EQ(sig::CodeOf(toBrowser.error()), "offline");
  EXPECT_EQ((*browser)->Incoming().Size(), 0u);
  // The other way round is the normal road.
  std::thread accept([&] {
    auto r = Pop((*host)->Incoming());
    (void)r.Accept();
  });
  auto toHost = (*browser)->Connect(ctx, (*host)->ID());
  accept.join();
  EXPECT_TRUE(toHost.ok()) << toHost.error().Message();
  cancel();
}

}  // namespace

namespace {

// A browser is a device like any other for the per-address limits: its sign-ins and its
// connect requests are counted with everything else from its address.
TEST(WebViewer, BrowserDevicesKeepTheAddressLimits) {
  server::Config cfg;
  cfg.signInBurstPerIP = 2;
  cfg.signInRefillPerIP = std::chrono::hours(1);
  cfg.connectBurstPerIP = 1;
  cfg.connectRefillPerIP = std::chrono::hours(1);
  auto srv = StartServer(cfg);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto a = identity::Identity::Ephemeral(), b = identity::Identity::Ephemeral(),
       c = identity::Identity::Ephemeral();
  auto first = sig::DialApp(ctx, srv.url, *a, "web", "web viewer");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = sig::DialApp(ctx, srv.url, *b, "web", "web viewer");
  ASSERT_TRUE(second.ok()) << second.error().Message();
  auto third = sig::DialApp(ctx, srv.url, *c, "web", "web viewer");
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(sig::CodeOf(third.error()), "rate_limited");
  // One connect request from the address, then no more.
  auto once = (*first)->Connect(ctx, "999999999");
  EXPECT_EQ(sig::CodeOf(once.error()), "offline");
  auto again = (*second)->Connect(ctx, "999999999");
  EXPECT_EQ(sig::CodeOf(again.error()), "rate_limited");
  cancel();
}

}  // namespace

// The control API through real HTTP on loopback, over a real service in a scratch directory.
#include "gui/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/sync.h"
#include "gui/exchange.h"
#include "gui/internal.h"
#include "service/service.h"

// Requests are written with designated initializers that name only what differs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

class TempDir {
 public:
  // mkdtemp overwrites the six X characters in the buffer it is given, so the template has to be a
  // writable local string; path_ then takes the finished name.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "guitest.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Resp {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  // A body that does not parse gives a default Json instead of an error, so a test that expects
  // certain fields fails at its own check and names the case.
  base::Json json() const {
    auto j = base::ParseJson(body);
    return j.ok() ? *j : base::Json();
  }
};

// What a request carries; unset members get the values the control panel would send.
struct Req {
  std::string method = "GET";
  std::string path = "/api/state";
  std::string body;
  // Unset means the default that Raw fills in. For origin and cookie an empty string leaves the
  // header out altogether, while for host it sends a Host header with no value. Anything else goes
  // out as written.
  std::optional<std::string> host, origin, cookie;
};

// The server calls SetEnabled while it handles a request, away from the test's thread, which reads
// the flag directly; hence the atomic.
class FakeAutostart : public gui::Autostart {
 public:
  bool Enabled() override { return on; }
  base::Error SetEnabled(bool v) override {
    on = v;
    return {};
  }
  std::atomic<bool> on{false};
};

class ServerTest : public ::testing::Test {
 protected:
  // Opens the service and the server but does not serve yet. Tests set fields such as Autostart,
  // EventTick or RequestTimeout first and then call Start, so the serving thread finds them in
  // place.
  void SetUp() override {
    service::Options o;
    o.Logger = std::make_shared<base::Logger>(nullptr);
    o.VerifierIterations = 1000;
    o.DefaultServers = std::vector<std::string>{};
    o.HasReleaseKey = [] { return true; };
    auto s = service::Service::Open(dir.path(), std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    svc = *s;
    auto srv = gui::Server::New(svc, std::make_shared<base::Logger>(nullptr));
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    server = std::move(*srv);
    host = server->Host();
    std::string url = server->LaunchURL();
    // The token is whatever follows the first "t=" up to the end of the URL, which works because
    // it is the last parameter and nothing before it contains those two characters.
    // LaunchSetsCookieOnlyForTheToken checks the full form of the URL.
    token = url.substr(url.find("t=") + 2);
  }
  void Start() {
    // Serve blocks until Close, so it needs a thread of its own. The expectation is that it
    // returns without an error once closed.
    serving = std::thread([this] { EXPECT_FALSE(server->Serve()); });
  }
  // The order matters: Close makes Serve return, the join waits for that, and after it nobody uses
  // the server and it can be destroyed, with the service closed last. The checks cover a SetUp
  // that stopped halfway and a test that skipped before Start.
  void TearDown() override {
    if (server) server->Close();
    if (serving.joinable()) serving.join();
    server.reset();
    if (svc) svc->Close();
  }

  // Writes the request as text rather than through an HTTP library, so that a test can send a
  // wrong Host, drop a header, or edit the result before sending it.
  std::string Raw(const Req& r) {
    std::string s = r.method + " " + r.path + " HTTP/1.1\r\n";
    s += "Host: " + r.host.value_or(host) + "\r\n";
    if (!r.origin || !r.origin->empty()) {
      if (r.method != "GET" || r.origin)
        s += "Origin: " + r.origin.value_or("http://" + host) + "\r\n";
    }
    std::string cookie = r.cookie.value_or("corvane_ui=" + token);
    if (!cookie.empty()) s += "Cookie: " + cookie + "\r\n";
    // KeepAliveAndRequestDeadline searches this text for "Connection: close" and replaces it, so
    // the spelling here must stay the same or that replace throws.
    s += "Content-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) +
         "\r\nConnection: close\r\n\r\n" + r.body;
    return s;
  }

  tcp::socket Dial() {
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                               static_cast<unsigned short>(std::stoi(host.substr(10)))));
    return sock;
  }

  // One connection for each request. A connection that ends before a full response makes the read
  // throw, so this suits only requests that get an answer; the event stream and the deadline cases
  // use Dial directly.
  Resp Do(const Req& r) {
    auto sock = Dial();
    asio::write(sock, asio::buffer(Raw(r)));
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    Resp out;
    out.status = res.result_int();
    // Names keep the case the server sent and the map compares them exactly, so lookups must match
    // it. If a header is repeated, the last value stays.
    for (const auto& f : res) out.headers[std::string(f.name_string())] = std::string(f.value());
    out.body = res.body();
    return out;
  }

  // Reads the settings from the service itself rather than from a reply, so a test sees what was
  // stored and not merely what was answered.
  service::Settings Settings() { return svc->Status().Settings; }

  // Declared first and therefore destroyed last, after the service whose files lie in it.
  TempDir dir;
  // Nothing runs this context: the tests use blocking calls alone, and the sockets merely need one
  // to belong to.
  asio::io_context io;
  std::shared_ptr<service::Service> svc;
  std::unique_ptr<gui::Server> server;
  std::thread serving;
  std::string host, token;
};

// The guard comes before routing: an unknown file is 404 with the cookie but 403 without it. The
// method is then judged before the path, since PUT on an unknown path gives 405 and not 404. The
// Host must match exactly, so even localhost with the right port is refused, and a foreign Origin
// matters for POST but not for GET.
TEST_F(ServerTest, GuardChecksCookieHostAndOrigin) {
  Start();
  // Same address, next port: to a browser that is a different origin, and the guard has to treat
  // it as one.
  const std::string other = "127.0.0.1:" + std::to_string(std::stoi(host.substr(10)) + 1);
  struct Case {
    const char* name;
    Req req;
    int status;
  };
  const Case cases[] = {
      {"state", {}, 200},
      {"no cookie", {.cookie = ""}, 403},
      {"wrong cookie", {.cookie = "corvane_ui=" + std::string(64, '0')}, 403},
      {"rebinding host", {.host = "evil.example:" + host.substr(10)}, 403},
      {"localhost", {.host = "localhost:" + host.substr(10)}, 403},
      {"get with foreign origin", {.origin = "http://evil.example"}, 200},
      {"post", {.method = "POST", .path = "/api/onetime"}, 200},
      {"post without origin", {.method = "POST", .path = "/api/onetime", .origin = ""}, 403},
      {"post https origin",
       {.method = "POST", .path = "/api/onetime", .origin = "https://" + host},
       403},
      {"post other port",
       {.method = "POST", .path = "/api/onetime", .origin = "http://" + other},
       403},
      {"delete without origin", {.method = "DELETE", .path = "/api/password", .origin = ""}, 403},
      {"post to a get route", {.method = "POST", .path = "/api/state"}, 405},
      {"delete settings", {.method = "DELETE", .path = "/api/settings"}, 405},
      {"put anywhere", {.method = "PUT", .path = "/nothing"}, 405},
      {"unknown file", {.path = "/nothing.js"}, 404},
      {"unknown file unguarded", {.path = "/nothing.js", .cookie = ""}, 403},
  };
  for (const auto& c : cases) {
    Resp r = Do(c.req);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 403) {
      // The text is the same whichever check failed, so the reply does not tell the caller which
      // one it was.
      EXPECT_EQ(r.body, "forbidden\n") << c.name;
    }
    if (c.status == 200) {
      EXPECT_EQ(r.headers["Cache-Control"], "no-store") << c.name;
      EXPECT_EQ(r.headers["X-Frame-Options"], "DENY") << c.name;
      // The policy names the WebSocket address with its port, which differs from run to run, so
      // the expected value is built from host.
      EXPECT_EQ(r.headers["Content-Security-Policy"],
                "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                "connect-src 'self' ws://" +
                    host)
          << c.name;
    }
  }
}

TEST_F(ServerTest, LaunchSetsCookieOnlyForTheToken) {
  Start();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(server->LaunchURL(), "http://" + host + "/launch?t=" + token);
  // Sent without a cookie, since this request is how a browser gets it: the token in the URL is
  // exchanged for the cookie and the redirect leads to a URL without the token.
  Resp ok = Do({.path = "/launch?t=" + token, .cookie = ""});
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.headers["Location"], "/");
  EXPECT_EQ(ok.headers["Set-Cookie"],
            "corvane_ui=" + token + "; Path=/; HttpOnly; SameSite=Strict");

  struct Case {
    const char* name;
    Req req;
  };
  std::string wrong = token;
  // Changes one character and keeps the length. Both branches differ from the original: 'a'
  // becomes 'b', and anything else, such as '7', becomes 'a'.
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  // The 63- and 65-character tokens show that neither a prefix nor an extension of the right one
  // is accepted. The last case has the right token, yet its Host is enough to refuse it.
  const Case cases[] = {
      {"wrong", {.path = "/launch?t=" + wrong, .cookie = ""}},
      {"shorter", {.path = "/launch?t=" + token.substr(0, 63), .cookie = ""}},
      {"longer", {.path = "/launch?t=" + token + "0", .cookie = ""}},
      {"missing", {.path = "/launch", .cookie = ""}},
      {"other host",
       {.path = "/launch?t=" + token, .host = "localhost:" + host.substr(10), .cookie = ""}},
  };
  for (const auto& c : cases) {
    Resp r = Do(c.req);
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.body, "forbidden\n") << c.name;
    EXPECT_EQ(r.headers.count("Set-Cookie"), 0u) << c.name;
  }
}

TEST_F(ServerTest, StateViewAddsVersionServiceAndAutostart) {
  Start();
  base::Json j = Do({}).json();
  EXPECT_TRUE(j.contains("id"));
  EXPECT_TRUE(j.contains("settings"));
  EXPECT_FALSE(j["version"].get<std::string>().empty());
  // Compares the whole object, so an additional field fails as well as a wrong value.
  EXPECT_EQ(j["service"],
            (base::Json{{"supported", false}, {"installed", false}, {"mode", false}}));
  EXPECT_FALSE(j.contains("autostart"));

  // Without a provider autostart cannot be changed.
  Resp r = Do({.method = "POST", .path = "/api/autostart", .body = R"({"enabled":true})"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), (base::Json{{"error", "not available on this system"}}));
}

TEST_F(ServerTest, AutostartProvider) {
  auto a = std::make_shared<FakeAutostart>();
  server->Autostart = a;
  Start();
  Resp r = Do({.method = "POST", .path = "/api/autostart", .body = R"({"enabled":true})"});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(a->on);
  EXPECT_EQ(r.json()["autostart"], true);
}

TEST_F(ServerTest, SettingsArePartialUpdates) {
  Start();
  // A non-empty server gives the {"server":""} case something to clear; with it empty from the
  // start, that case would pass even if the update did nothing.
  ASSERT_FALSE(svc->UpdateSettings([](service::Settings& s) { s.Server = "example.com"; }));
  const service::Settings before = Settings();

  // The table pins the rules of a partial update: an absent or null field keeps its value, an
  // unknown one is ignored, and a wrong type or broken JSON is refused and changes nothing.
  struct Case {
    const char* body;
    int status;
    std::function<void(service::Settings&)> expect;  // applied to the settings before
  };
  const Case cases[] = {
      {R"({"lan":false})", 200, [](service::Settings& s) { s.LAN = false; }},
      {R"({"lan":null})", 200, [](service::Settings&) {}},
      {R"({"clipboard":false,"files":false,"unknown":1})", 200,
       [](service::Settings& s) { s.Clipboard = s.Files = false; }},
      {R"({"audio":false})", 200, [](service::Settings& s) { s.Audio = false; }},
      {R"({"curtain":true})", 200, [](service::Settings& s) { s.Curtain = true; }},
      {R"({"server":""})", 200, [](service::Settings& s) { s.Server = ""; }},
      {R"({"lan":"no"})", 400, [](service::Settings&) {}},
      {R"({"lan":)", 400, [](service::Settings&) {}},
  };
  for (const auto& c : cases) {
    // Each case starts from the same settings, so neither its result nor its expectation depends
    // on the cases before it.
    ASSERT_FALSE(svc->UpdateSettings([&](service::Settings& s) { s = before; }));
    Resp r = Do({.method = "POST", .path = "/api/settings", .body = c.body});
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.json().contains(c.status == 200 ? "id" : "error")) << c.body;
    // The expectation is the old settings plus this case's edit, compared as a whole, so a change
    // to a field the body did not name is caught too.
    service::Settings want = before;
    c.expect(want);
    EXPECT_EQ(Settings(), want) << c.body;
  }

  // The body is read up to 16384 bytes.
  std::string big = R"({"server":")" + std::string(17000, 'a') + R"("})";
  // The body is 17013 bytes: 11 before the letters, 17000 letters and 2 after. The first 16384 end
  // inside the string, which is not complete JSON.
  Resp r = Do({.method = "POST", .path = "/api/settings", .body = big});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.json().contains("error"));
}

TEST_F(ServerTest, PasswordErrorsLoseThePackagePrefix) {
  Start();
  Resp r = Do({.method = "POST", .path = "/api/password", .body = R"({"password":"1234567"})"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), (base::Json{{"error", "password must be at least 8 characters"}}));

  r = Do({.method = "POST", .path = "/api/password", .body = R"({"password":"12345678"})"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["has_password"], true);
  r = Do({.method = "DELETE", .path = "/api/password"});
  EXPECT_EQ(r.status, 200);
  // Accepts the field being false or left out once the password is gone.
  EXPECT_FALSE(r.json().value("has_password", false));
}

// Approving blocks until somebody decides, so each case asks on a second thread while this one
// finds the pending request and answers it over HTTP. The pair is allow and control: "control"
// gives both, "view" gives the first, and any other word, even "allow", or no decision at all
// counts as a refusal.
TEST_F(ServerTest, DecisionsMapToAllowAndControl) {
  Start();
  struct Case {
    const char* body;
    std::pair<bool, bool> want;
  };
  const Case cases[] = {{R"({"decision":"control"})", {true, true}},
                        {R"({"decision":"view"})", {true, false}},
                        {R"({"decision":"allow"})", {false, false}},
                        {R"({})", {false, false}}};
  for (const auto& c : cases) {
    std::optional<base::Result<std::pair<bool, bool>>> got;
    // The asker writes got and this thread reads it after the join, so it needs no lock.
    std::thread asker([&] { got = svc->approve(base::Context::Background(), "123456789"); });
    std::string id;
    // Waits up to about 10 s (2000 times 5 ms) for the request to appear. The previous case's
    // asker has been joined by then, so the first entry is this case's.
    for (int i = 0; i < 2000 && id.empty(); ++i) {
      auto reqs = svc->Status().Requests;
      if (!reqs.empty())
        id = reqs[0].ID;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(id.empty());
    Resp r = Do({.method = "POST", .path = "/api/requests/" + id, .body = c.body});
    asker.join();
    EXPECT_EQ(r.status, 200) << c.body;
    ASSERT_TRUE(got && got->ok()) << c.body;
    // The first star opens the optional, the second the Result inside it; both were checked just
    // above.
    EXPECT_EQ(**got, c.want) << c.body;
  }
  Resp r = Do({.method = "POST", .path = "/api/requests/0011223344556677", .body = "{}"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), (base::Json{{"error", "request no longer pending"}}));
}

TEST_F(ServerTest, EventStreamSendsStateAtOnceAndOnEveryTick) {
  // With a 50 ms tick the three events arrive quickly; the default of 5 seconds would make the
  // test wait about 10 seconds.
  server->EventTick = std::chrono::milliseconds(50);
  Start();
  auto sock = Dial();
  asio::write(sock, asio::buffer(Raw({.path = "/api/events"})));
  asio::streambuf buf;
  asio::read_until(sock, buf, "\r\n\r\n");
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  EXPECT_NE(head.find("200 OK"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
  // read_until may take in more than it was asked for, so the first event can already be in the
  // buffer. Just the head is consumed and the rest stays for the loop.
  size_t consumed = head.find("\r\n\r\n") + 4;
  buf.consume(consumed);
  for (int i = 0; i < 3; ++i) {
    size_t n = asio::read_until(sock, buf, "\n\n");
    std::string ev(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    ASSERT_EQ(ev.rfind("data: {", 0), 0u) << ev;
    // Strips "data: " (6 bytes) in front and the two newlines behind, 8 in all: "data: {}\n\n" is
    // 10 bytes and leaves the 2 of "{}".
    auto j = base::ParseJson(ev.substr(6, ev.size() - 8));
    ASSERT_TRUE(j.ok()) << ev;
    EXPECT_TRUE(j->contains("id"));
  }
}

TEST_F(ServerTest, EventStreamEndsWithTheServer) {
  Start();  // the default 5-second tick: Close must not wait for it
  auto sock = Dial();
  asio::write(sock, asio::buffer(Raw({.path = "/api/events"})));
  asio::streambuf buf;
  // The head ends in "\r\n\r\n", which does not contain "\n\n", so this returns once the first
  // event is in and the stream is known to be running.
  asio::read_until(sock, buf, "\n\n");
  server->Close();
  boost::system::error_code ec;
  // Reads until the connection ends. A stream that outlived Close would keep this call from
  // returning; eof means it was closed in order and not reset.
  asio::read(sock, buf, ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(ServerTest, UnknownSessionGoesHome) {
  Start();
  for (std::string path : {"/session/0123456789abcdef0123456789abcdef/", "/session/x/ws"}) {
    Resp r = Do({.path = path});
    EXPECT_EQ(r.status, 303) << path;
    EXPECT_EQ(r.headers["Location"], "/") << path;
  }
  Resp r = Do({.method = "POST", .path = "/session/x/save/a"});
  EXPECT_EQ(r.status, 303);
  // The redirect does not bypass the guard: without the cookie the same kind of path is refused.
  EXPECT_EQ(Do({.path = "/session/x/", .cookie = ""}).status, 403);
}

TEST_F(ServerTest, QuitRepliesFirstAndPermissionsAnswerOk) {
  // OnQuit runs on a thread of its own that may still be inside Set when Wait returns: the
  // event must outlive this test's frame.
  auto quit = std::make_shared<base::Event>();
  server->OnQuit = [quit] { quit->Set(); };
  Start();
  Resp r = Do({.method = "POST", .path = "/api/permissions/screen"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (base::Json{{"ok", true}}));
  r = Do({.method = "POST", .path = "/api/quit"});
  EXPECT_EQ(r.json(), (base::Json{{"ok", true}}));
  EXPECT_TRUE(quit->Wait(base::Clock::now() + std::chrono::seconds(10)));
}

// A viewer session whose Run lasts until its context ends; Handle answers 200.
class FakeViewer : public gui::ViewerHandler {
 public:
  // Answers on the exchange's own socket. A write error is dropped, as the client may have gone.
  // KeepAlive is cleared to agree with the response, which announces that the connection closes.
  void Handle(gui::Exchange& ex) override {
    http::response<http::string_body> res{http::status::ok, ex.Req.version()};
    res.body() = "viewer\n";
    res.keep_alive(false);
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    res.prepare_payload();
    boost::system::error_code ec;
    http::write(ex.Socket, res, ec);
    ex.KeepAlive = false;
  }
  // Stands in for a running session: it returns when the server cancels the context, and sets
  // ended so that the test can tell when that happened.
  base::Error Run(const base::Context& ctx) override {
    base::WaitAny({&ctx.Done()});
    ended.Set();
    return {};
  }
  std::string Peer() const override { return "123456789"; }
  base::Event ended;
};

// A connect whose caller never opens the session's page (it went away before the answer
// came) ends after a while; an opened one lives on.
TEST_F(ServerTest, UnopenedViewerSessionsEnd) {
  std::vector<std::shared_ptr<FakeViewer>> made;
  server->AttachLimit = std::chrono::milliseconds(300);
  // A null session is enough here, because the Viewer function below ignores it and makes a
  // FakeViewer.
  server->Connect = [](const base::Context&,
                       std::string_view) -> base::Result<std::shared_ptr<sig::Session>> {
    return std::shared_ptr<sig::Session>();
  };
  server->Viewer = [&](std::shared_ptr<sig::Session>, const std::string&, const std::string&,
                       base::LoggerPtr) -> base::Result<std::shared_ptr<gui::ViewerHandler>> {
    made.push_back(std::make_shared<FakeViewer>());
    return std::shared_ptr<gui::ViewerHandler>(made.back());
  };
  Start();
  auto connect = [&] {
    Resp r = Do({.method = "POST", .path = "/api/connect", .body = R"({"target":"123456789"})"});
    EXPECT_EQ(r.status, 200) << r.body;
    return base::GetString(r.json(), "url").value_or("");
  };
  // The two calls run from left to right and each waits for its reply, so made[0] belongs to the
  // abandoned session and made[1] to the opened one.
  const std::string abandoned = connect(), opened = connect();
  ASSERT_EQ(made.size(), 2u);
  // Opening the page is what exempts this session from AttachLimit, so it has to happen within 300
  // ms of the connect.
  EXPECT_EQ(Do({.path = opened}).status, 200);

  EXPECT_TRUE(made[0]->ended.Wait(base::Clock::now() + std::chrono::seconds(10)));
  // The server forgets the session just after its Run returns, so the page may still be
  // served for a moment after "ended".
  int status = 0;
  for (auto until = base::Clock::now() + std::chrono::seconds(5); base::Clock::now() < until;) {
    if ((status = Do({.path = abandoned}).status) == 303) break;  // gone: back to the panel
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 303);
  // Wait returns false when the time runs out. 600 ms is twice the limit, so an opened session
  // still subject to it would have ended by now.
  EXPECT_FALSE(made[1]->ended.Wait(base::Clock::now() + std::chrono::milliseconds(600)));
  EXPECT_EQ(Do({.path = opened}).status, 200);
}

TEST_F(ServerTest, ServesTheEmbeddedPage) {
  bool ok = false;
  gui::EmbeddedFile("index.html", &ok);
  if (!ok) GTEST_SKIP() << "no control panel files in this build";
  Start();
  Resp r = Do({.path = "/"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(r.headers["X-Frame-Options"], "DENY");
}

// A connection carries request after request; one that goes quiet, before or in the middle
// of a request, is closed after the request deadline.
TEST_F(ServerTest, KeepAliveAndRequestDeadline) {
  server->RequestTimeout = std::chrono::milliseconds(300);
  Start();
  auto sock = Dial();
  boost::beast::flat_buffer buf;
  // One buffer serves all three reads, since a read may take in bytes beyond the response it
  // returns.
  for (int i = 0; i < 3; i++) {
    std::string raw = Raw({});
    // 17 is the length of "Connection: close".
    raw.replace(raw.find("Connection: close"), 17, "Connection: keep-alive");
    asio::write(sock, asio::buffer(raw));
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    EXPECT_EQ(res.result_int(), 200) << i;
    EXPECT_TRUE(res.keep_alive()) << i;
  }
  // The half head lacks the blank line that would end it. The half body promises 10 bytes and
  // sends 2; it has no cookie either, yet no 403 is expected, so the request must be complete
  // before it is judged.
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"idle after requests", ""},
      {"half a head", "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\n"},
      {"half a body",
       "POST /api/onetime HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 10\r\n\r\n{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty case takes over the connection that has just carried three requests, to show that
    // the deadline also applies between requests. The socket is moved from, so just one case can
    // be empty.
    tcp::socket s = c.sent.empty() ? std::move(sock) : Dial();
    if (!c.sent.empty()) asio::write(s, asio::buffer(c.sent));
    // The server ends the connection without an answer; the read would otherwise block.
    char byte;
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(n, 0u);
    // Either ending will do: TCP may report a reset instead of an end of file when a side closes
    // with unread data.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  // Still serving.
  EXPECT_EQ(Do({}).status, 200);
}

TEST(EncodeJSON, EscapesHtmlCharacters) {
  // The escapes are six literal characters each in this raw string. A JSON parser turns them back
  // into the same text, while the encoded form holds no character that HTML would take for markup.
  EXPECT_EQ(gui::EncodeJSON(R"({"a":"<b>&"})"), R"({"a":"\u003cb\u003e\u0026"})");
}

}  // namespace

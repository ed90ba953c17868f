// The assembly in-process: service and control server start on a scratch configuration
// directory, the launch address hands out the UI cookie and the control panel, the panel's
// quit reaches the application, and shut-down takes both down again.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/app.h"
#include "base/json.h"
#include "direct/direct.h"
#include "e2e/fixture.h"
#include "identity/identity.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Header names are kept as the server spells them and looked up with exact case; a header sent
// twice keeps its last value.
struct Resp {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// One request to 127.0.0.1:port with the given header lines.
Resp Get(const std::string& method, const std::string& hostPort, const std::string& target,
         const std::string& headers, const std::string& body = "") {
  asio::io_context io;
  tcp::socket sock(io);
  auto port = static_cast<unsigned short>(std::stoi(hostPort.substr(hostPort.find(':') + 1)));
  sock.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  // Content-Length follows the caller's headers directly, so that argument must be empty or end
  // each of its lines with \r\n.
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: " + hostPort + "\r\n" + headers +
                    "Content-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  asio::write(sock, asio::buffer(raw));
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  // The read returns after one complete response. Errors here and in the connect are thrown, which
  // fails the test that called.
  http::read(sock, buf, res);
  Resp out;
  out.status = res.result_int();
  for (const auto& f : res) out.headers[std::string(f.name_string())] = std::string(f.value());
  out.body = res.body();
  return out;
}

class StandaloneTest : public ::testing::Test {
 protected:
  // The service dials its servers and listens on the LAN port: it runs in a network of its
  // own with only loopback.
  static void SetUpTestSuite() {
    std::string why;
    // This runs once, before the first test. On failure namespaced_ stays false and each test
    // skips itself, so the service is not started on the machine's real network.
    namespaced_ = e2e::EnterPrivateNetwork(&why);
  }

  void SetUp() override {
    // The skip leaves SetUp with home_ still empty, which is how TearDown knows there is nothing
    // to undo.
    if (!namespaced_) GTEST_SKIP() << "needs a private network namespace (run as root)";
    char tmpl[] = "/tmp/corvane-standalone-XXXXXX";
    home_ = mkdtemp(tmpl);
    // Nothing of the real account is touched: home and configuration live in the scratch dir.
    for (const char* v : {"HOME", "XDG_CONFIG_HOME"})
      if (const char* old = getenv(v)) saved_[v] = old;
    // The environment is changed only after the old values are saved, and before any test starts
    // the application.
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
    app_.dir = home_ + "/config/Corvane";
    std::filesystem::create_directories(app_.dir);
    app_.log = std::make_shared<base::Logger>(nullptr);
  }
  void TearDown() override {
    if (home_.empty()) return;
    // A test may have stopped the application already or not started it at all; both are fine, as
    // StopWithoutStartReturnsAtOnce shows. Stopping comes before the directory is removed, so a
    // running service does not lose its files.
    app::StopStandalone(app_);
    // A variable missing from saved_ was not set before, so it is unset again and not left behind
    // as an empty string.
    for (const char* v : {"HOME", "XDG_CONFIG_HOME"}) {
      if (saved_.count(v))
        setenv(v, saved_[v].c_str(), 1);
      else
        unsetenv(v);
    }
    std::filesystem::remove_all(home_);
  }

  // Starts the application and takes the UI cookie from the launch address.
  void Launch() {
    auto url = app::StartStandalone(app_);
    ASSERT_TRUE(url.ok()) << url.error().Message();
    std::string rest = url->substr(7);
    hostPort_ = rest.substr(0, rest.find('/'));
    std::string target = rest.substr(rest.find('/'));
    Resp launch = Get("GET", hostPort_, target, "");
    ASSERT_EQ(launch.status, 303);
    std::string set = launch.headers["Set-Cookie"];
    // Only the name and value go back to the server: "corvane_ui=ab; Path=/" becomes the line
    // "Cookie: corvane_ui=ab". The line ending is included because Get expects whole header lines.
    cookie_ = "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
  }

  // Static because SetUpTestSuite runs without a fixture object, while each test gets a new one.
  static inline bool namespaced_ = false;
  std::string home_;
  std::map<std::string, std::string> saved_;
  app::App app_;
  std::string hostPort_, cookie_;
};

TEST_F(StandaloneTest, LaunchAddressOpensTheControlPanel) {
  auto url = app::StartStandalone(app_);
  ASSERT_TRUE(url.ok()) << url.error().Message();
  {
    // svc and ui are read under the application's mutex, here and after the stop.
    std::lock_guard<std::mutex> lk(app_.mu);
    ASSERT_TRUE(app_.svc && app_.ui);
  }
  const std::string prefix = "http://127.0.0.1:";
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(url->rfind(prefix, 0), 0u) << *url;
  std::string rest = url->substr(7);
  std::string hostPort = rest.substr(0, rest.find('/'));
  std::string target = rest.substr(rest.find('/'));
  ASSERT_EQ(target.rfind("/launch?t=", 0), 0u) << *url;
  // "/launch?t=" is 10 characters long, so the rest of the target is the token.
  std::string token = target.substr(10);
  EXPECT_EQ(token.size(), 64u);

  Resp launch = Get("GET", hostPort, target, "");
  EXPECT_EQ(launch.status, 303);
  EXPECT_EQ(launch.headers["Location"], "/");
  // The launch token itself becomes the cookie's value, so the cookie for the later requests can
  // be built from the address alone.
  EXPECT_EQ(launch.headers["Set-Cookie"],
            "corvane_ui=" + token + "; Path=/; HttpOnly; SameSite=Strict");

  std::string cookie = "Cookie: corvane_ui=" + token + "\r\n";
  Resp page = Get("GET", hostPort, "/", cookie);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  // The same page without the cookie is refused, so the 200 above was earned by the cookie.
  EXPECT_EQ(Get("GET", hostPort, "/", "").status, 403);

  // The state carries this build's version and platform.
  Resp state = Get("GET", hostPort, "/api/state", cookie);
  auto j = base::ParseJson(state.body);
  ASSERT_TRUE(j.ok()) << state.body;
  EXPECT_EQ((*j)["version"], app::VersionText());
  EXPECT_TRUE(j->contains("id"));
  // HOME and XDG_CONFIG_HOME point into the scratch directory, which holds no autostart entry, so
  // the value does not depend on the account running the test.
  EXPECT_EQ((*j)["autostart"], false);  // the login item provider is wired

  // The panel's quit asks the application to close its window.
  Resp quit = Get("POST", hostPort, "/api/quit", cookie + "Origin: http://" + hostPort + "\r\n");
  EXPECT_EQ(quit.status, 200);
  // Wait returns true if the quit event fired and false if ten seconds passed first.
  EXPECT_TRUE(app_.quit.Wait(base::After(std::chrono::seconds(10))));

  app::StopStandalone(app_);
  {
    std::lock_guard<std::mutex> lk(app_.mu);
    EXPECT_FALSE(app_.svc || app_.ui);
  }
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket sock(io);
  auto port = static_cast<unsigned short>(std::stoi(hostPort.substr(hostPort.find(':') + 1)));
  // Passing ec turns a refused connection into a value to check; without it the expected refusal
  // would be thrown.
  sock.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec) << "the control server still accepts connections";
}

TEST_F(StandaloneTest, StopWithoutStartReturnsAtOnce) {
  // Two calls cover both cases: nothing was ever started, and stop has already run. The one-second
  // limit shows that neither waits for something that will not come.
  auto start = base::Clock::now();
  app::StopStandalone(app_);
  app::StopStandalone(app_);
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(1));
}

TEST_F(StandaloneTest, UnopenableServiceIsReported) {
  // The configuration directory is a file: nothing can be opened or created in it.
  std::filesystem::remove_all(app_.dir);
  { std::ofstream(app_.dir) << "x"; }
  auto url = app::StartStandalone(app_);
  // A failed start must leave neither part behind: no error-free address, and below no service or
  // control server in the application.
  EXPECT_FALSE(url.ok());
  std::lock_guard<std::mutex> lk(app_.mu);
  EXPECT_FALSE(app_.svc || app_.ui);
}

TEST_F(StandaloneTest, ConnectOpensAViewerSessionBridgedToItsSession) {
  // A host on this machine's LAN listener.
  auto host = direct::Listen({.Addr = "127.0.0.1:0",
                              .Identity = identity::Identity::Ephemeral(),
                              .Info = nullptr,
                              .MaxSessions = 0,
                              .Logger = std::make_shared<base::Logger>(nullptr),
                              .timings = {}});
  ASSERT_TRUE(host.ok()) << host.error().Message();
  Launch();
  const std::string origin = "Origin: http://" + hostPort_ + "\r\n";
  Resp r = Get("POST", hostPort_, "/api/connect", cookie_ + origin,
               R"({"target":"127.0.0.1:)" + std::to_string((*host)->Port()) + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = base::ParseJson(r.body);
  ASSERT_TRUE(j.ok());
  std::string url = (*j)["url"].get<std::string>();
  ASSERT_EQ(url.rfind("/session/", 0), 0u);
  // The session taken from the host's queue is the far end of the one the panel has just opened.
  // An empty result means none arrived within ten seconds.
  auto hostSession =
      (*host)->Incoming().Pop(base::Context::Background(), base::After(std::chrono::seconds(10)));
  ASSERT_TRUE(hostSession);

  Resp page = Get("GET", hostPort_, url, cookie_);
  EXPECT_EQ(page.status, 200);
  // The policy has to name the WebSocket address with its port, which is different from run to
  // run.
  EXPECT_EQ(page.headers["Content-Security-Policy"],
            "default-src 'self'; connect-src 'self' ws://" + hostPort_);

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  auto port = static_cast<unsigned short>(std::stoi(hostPort_.substr(hostPort_.find(':') + 1)));
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  timeval tv{10, 0};
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The handshake needs the bare value. Eight characters drop "Cookie: ", and the length is 10
  // less to lose the final \r\n as well: "Cookie: corvane_ui=ab\r\n" has 23 characters, of which
  // the 13 of "corvane_ui=ab" remain.
  std::string cookie = cookie_.substr(8, cookie_.size() - 10);
  // The decorator adds the origin and cookie to the upgrade request, so it has to be set before
  // the handshake.
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(http::field::origin, "http://" + hostPort_);
    req.set(http::field::cookie, cookie);
  }));
  ws.handshake(hostPort_, url + "ws");
  boost::beast::flat_buffer buf;
  // The server speaks first: the init message comes without the page having sent anything.
  ws.read(buf);
  auto init = base::ParseJson(boost::beast::buffers_to_string(buf.data()));
  ASSERT_TRUE(init.ok());
  EXPECT_EQ((*init)["kind"], "init");
  // Equal ids show that this socket is bridged to the very session the host received.
  EXPECT_EQ((*init)["session"], (*hostSession)->ID);
  EXPECT_EQ((*init)["home"], "/");

  // The page's offer reaches the host; the host's answer reaches the page.
  ws.write(asio::buffer(std::string(R"({"kind":"offer","sdp":"v=0"})")));
  auto offer = (*hostSession)
                   ->Signals()
                   .Pop(base::Context::Background(), base::After(std::chrono::seconds(10)));
  ASSERT_TRUE(offer);
  // The offer is compared as text, so it must arrive exactly as the page sent it.
  EXPECT_EQ(*offer, R"({"kind":"offer","sdp":"v=0"})");
  ASSERT_FALSE((*hostSession)->SendRaw(R"({"kind":"answer","sdp":"v=0 answer"})"));
  // A read appends to the buffer, so without the clear the answer would follow the init message
  // and the comparison would fail.
  buf.clear();
  ws.read(buf);
  // Towards the page a host message is wrapped as the data of a "signal", whereas the page's offer
  // went to the host bare.
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()),
            R"({"kind":"signal","data":{"kind":"answer","sdp":"v=0 answer"}})");

  // The user's Disconnect ends the session for the host too.
  ws.write(asio::buffer(std::string(R"({"kind":"bye"})")));
  // The end is seen on the host's own session object, so the bye must have travelled through the
  // bridge and not just closed the page's socket.
  EXPECT_TRUE((*hostSession)->Done().Wait(base::After(std::chrono::seconds(10))));
}

}  // namespace

// The viewer bridge through the control API server on loopback: a scripted page speaks to
// "/ws" with the browser's cookie and origin, while the test plays the host through the
// signaling session's queue and transport.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/queue.h"
#include "direct/direct.h"
#include "gui/server.h"
#include "identity/identity.h"
#include "identity/known_hosts.h"
#include "proto/proto.h"
#include "service/service.h"
#include "signal/session.h"
#include "viewer/handler.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;
// The device key signaling named for the host; the page checks the host's hello against it.
constexpr char kPeerKey[] = "tzZarK3ydAcYZ/8K2lqCswNjpK/qpNIcMDMmjcVI+DY=";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "viewertest.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The host's end of the signaling session: what the viewer sent, and whether it was closed.
class FakeTransport : public sig::Transport {
 public:
  base::Error Send(std::string_view payload) override {
    sent.TryPush(std::string(payload));
    return {};
  }
  base::Error Close() override {
    closed.Set();
    return {};
  }
  base::Queue<std::string> sent{64};
  base::Event closed;
};

// A device on the LAN that answers in another's place: it speaks the direct protocol on a
// loopback port of its own, claims the ID and names a key of its choosing, and once the
// viewer's page has sent its offer it sends whatever it likes as its signals.
class ImpostorHost {
 public:
  ImpostorHost(std::string id, std::string key, std::vector<std::string> payloads)
      : id_(std::move(id)), key_(std::move(key)), payloads_(std::move(payloads)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { Serve(); });
  }
  ~ImpostorHost() {
    // Wakes a blocked accept or read.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    int fd = conn_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  base::Queue<std::string> received{64};  // the viewer's signals

 private:
  void Serve() {
    beast::error_code ec;
    tcp::socket sock(io_);
    acceptor_.accept(sock, ec);
    if (ec) return;
    conn_ = sock.native_handle();
    websocket::stream<tcp::socket> ws(std::move(sock));
    ws.accept(ec);
    beast::flat_buffer b;
    if (!ec) ws.read(b, ec);  // the viewer's hello
    if (ec) return;
    proto::Message w;
    w.Type = "welcome";
    w.Session = "lan-1";
    w.ID = id_;
    w.PeerPubKey = key_;
    ws.text(true);
    ws.write(asio::buffer(*proto::Encode(w)), ec);
    bool sent = false;
    while (!ec) {
      b.clear();
      ws.read(b, ec);
      if (ec) break;
      auto m = proto::Decode(beast::buffers_to_string(b.data()));
      if (!m || m->Type != "signal") continue;
      received.TryPush(m->Data);
      if (sent) continue;
      sent = true;
      for (const auto& p : payloads_) ws.write(asio::buffer(*proto::EncodeSignal("lan-1", p)), ec);
    }
  }

  std::string id_, key_;
  std::vector<std::string> payloads_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::atomic<int> conn_{-1};
  std::thread thread_;
};

// An in-memory clipboard that records which threads poll it.
class FakeBoard {
 public:
  clipboard::Pasteboard Make() {
    clipboard::Pasteboard pb;
    pb.seq = [this] {
      std::lock_guard l(mu);
      threads.insert(std::this_thread::get_id());
      ++seqCalls;
      cv.notify_all();
      return seq;
    };
    pb.readText = [this]() -> base::Result<std::string> {
      std::lock_guard l(mu);
      return text;
    };
    pb.writeText = [this](const std::string& t) {
      std::lock_guard l(mu);
      written.push_back(t);
      ++seq;
      cv.notify_all();
      return base::Error();
    };
    pb.readFiles = []() -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{};
    };
    pb.writeFiles = [](const std::vector<std::string>&) { return base::Error(); };
    return pb;
  }
  // Clears the record of polling threads and waits for n more polls.
  std::set<std::thread::id> PollThreads(int n) {
    std::unique_lock l(mu);
    threads.clear();
    int until = seqCalls + n;
    cv.wait_for(l, kWait, [&] { return seqCalls >= until; });
    return threads;
  }
  bool WaitWritten(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kWait, [&] { return written.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  uint64_t seq = 1;
  int seqCalls = 0;
  std::set<std::thread::id> threads;
  std::vector<std::string> written;
};

struct Resp {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service::Options o;
    o.Logger = std::make_shared<base::Logger>(nullptr);
    o.VerifierIterations = 1000;
    o.DefaultServers = std::vector<std::string>{};
    auto s = service::Service::Open(dir.path() + "/config", std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    svc = *s;
    auto srv = gui::Server::New(svc, std::make_shared<base::Logger>(nullptr));
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    server = std::move(*srv);
    host = server->Host();
    port = static_cast<unsigned short>(std::stoi(host.substr(host.find(':') + 1)));
    std::string url = server->LaunchURL();
    cookie = "corvane_ui=" + url.substr(url.find("t=") + 2);

    transport = std::make_shared<FakeTransport>();
    session = sig::NewSession("sess-1", "123456789", kPeerKey, {{{"stun:127.0.0.1:3478"}, "", ""}},
                              transport);
    opts.Pasteboard = board.Make();
    opts.FilesUser = [this]() -> base::Result<files::User> {
      files::User u;
      u.Run = [](const files::Op& op) { return op(); };
      u.Home = dir.path();
      u.Downloads = dir.path() + "/Downloads";
      u.ClipDir = dir.path() + "/clip";
      return u;
    };
    opts.OnStats = [this](const viewer::Stats& s) {
      std::lock_guard l(statsMu);
      stats.push_back(s);
    };
    server->Connect = [this](const base::Context&, std::string_view) {
      return base::Result<std::shared_ptr<sig::Session>>(session);
    };
    server->Viewer = [this](std::shared_ptr<sig::Session> s, const std::string& target,
                            const std::string& home, base::LoggerPtr log) {
      viewer::Options o = opts;
      o.Target = target;
      o.HomeURL = home;
      o.Logger = log;
      return base::Result<std::shared_ptr<gui::ViewerHandler>>(viewer::NewHandler(s, o));
    };
  }

  // Serves and opens the viewer session; its path prefix, e.g. "/session/<key>".
  void Start(const std::string& target = "123456789") {
    serving = std::thread([this] { EXPECT_FALSE(server->Serve()); });
    Resp r = Do("POST", "/api/connect", base::DumpJson(base::Json{{"target", target}}));
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = base::ParseJson(r.body);
    ASSERT_TRUE(j.ok());
    std::string url = (*j)["url"].get<std::string>();
    ASSERT_EQ(url.back(), '/');
    base_ = url.substr(0, url.size() - 1);
  }

  void TearDown() override {
    if (server) server->Close();
    if (serving.joinable()) serving.join();
    server.reset();
    if (svc) svc->Close();
  }

  Resp Do(const std::string& method, const std::string& path, const std::string& body = "",
          std::vector<std::pair<std::string, std::string>> extra = {},
          std::optional<std::string> origin = std::nullopt) {
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    std::string o = origin.value_or("http://" + host);
    std::string raw = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" +
                      (o.empty() ? "" : "Origin: " + o + "\r\n") + "Cookie: " + cookie + "\r\n";
    bool connection = false;
    for (const auto& [k, v] : extra) {
      raw += k + ": " + v + "\r\n";
      connection = connection || k == "Connection";
    }
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += connection ? "\r\n" : "Connection: close\r\n\r\n";
    asio::write(sock, asio::buffer(raw));
    asio::write(sock, asio::buffer(body));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    Resp out;
    out.status = res.result_int();
    for (const auto& f : res) out.headers[std::string(f.name_string())] = std::string(f.value());
    out.body = res.body();
    return out;
  }

  // A scripted viewer page on "/ws".
  class Page {
   public:
    explicit Page(asio::io_context& io) : ws(io) {}
    websocket::stream<tcp::socket> ws;
    int status = 0;  // 101 after the handshake, 0 when it was refused

    void Send(const std::string& text) { ws.write(asio::buffer(text)); }
    void SendJSON(const base::Json& j) { Send(base::DumpJson(j)); }
    // The next message, or an error text starting with "!".
    std::string Next() {
      beast::flat_buffer b;
      beast::error_code ec;
      ws.read(b, ec);
      if (ec) return "!" + ec.message();
      return beast::buffers_to_string(b.data());
    }
    base::Json NextJSON() {
      auto j = base::ParseJson(Next());
      return j.ok() ? *j : base::Json();
    }
  };

  std::unique_ptr<Page> Attach(std::optional<std::string> origin = std::nullopt) {
    auto p = std::make_unique<Page>(io);
    auto& sock = p->ws.next_layer();
    sock.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    timeval tv{10, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string o = origin.value_or("http://" + host);
    p->ws.set_option(websocket::stream_base::decorator([this, o](websocket::request_type& r) {
      if (!o.empty()) r.set(http::field::origin, o);
      r.set(http::field::cookie, cookie);
    }));
    p->ws.read_message_max(0);
    websocket::response_type res;
    beast::error_code ec;
    p->ws.handshake(res, host, base_ + "/ws", ec);
    p->status = ec ? 0 : res.result_int();
    return p;
  }

  // Waits until the bridge has taken every queued host signal.
  bool SignalsDrained() {
    auto end = base::Clock::now() + kWait;
    while (session->Signals().Size() > 0) {
      if (base::Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Waits until a statistics report of the page has arrived.
  bool StatsArrived() {
    for (auto until = base::After(kWait); base::Clock::now() < until;) {
      {
        std::lock_guard l(statsMu);
        if (!stats.empty()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Waits until the viewer session's key is forgotten.
  bool KeyForgotten() {
    auto end = base::Clock::now() + kWait;
    while (Do("GET", base_ + "/").status != 303) {
      if (base::Clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  TempDir dir;
  asio::io_context io;
  std::shared_ptr<service::Service> svc;
  std::unique_ptr<gui::Server> server;
  std::thread serving;
  std::string host, cookie, base_;
  unsigned short port = 0;
  std::shared_ptr<FakeTransport> transport;
  std::shared_ptr<sig::Session> session;
  FakeBoard board;
  viewer::Options opts;
  std::mutex statsMu;
  std::vector<viewer::Stats> stats;
};

TEST_F(BridgeTest, ServesThePageAndRefusesForeignWebSockets) {
  Start();
  struct Case {
    std::string path;
    int status;
    std::string type;
  } cases[] = {{"/", 200, "text/html; charset=utf-8"},
               {"/viewer.js", 200, "text/javascript; charset=utf-8"},
               {"/files.js", 200, "text/javascript; charset=utf-8"},
               {"/style.css", 200, "text/css; charset=utf-8"},
               {"/nothing.js", 404, "text/plain; charset=utf-8"}};
  for (const auto& c : cases) {
    Resp r = Do("GET", base_ + c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.headers["Content-Type"], c.type) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.headers["Cache-Control"], "no-store");
      EXPECT_EQ(r.headers["Content-Security-Policy"],
                "default-src 'self'; connect-src 'self' ws://" + host);
      EXPECT_FALSE(r.body.empty());
    }
  }

  // Every file of the page is in the binary: one it imports but the build left out would
  // stop the whole page.
  for (const auto& e : std::filesystem::directory_iterator(CORVANE_VIEWER_WEB_DIR)) {
    std::string name = e.path().filename().string();
    if (name == "index.html") continue;
    Resp r = Do("GET", base_ + "/" + name);
    EXPECT_EQ(r.status, 200) << name << " is not served";
    EXPECT_EQ(r.body.size(), std::filesystem::file_size(e.path())) << name;
  }

  for (std::string origin :
       {std::string("http://evil.example"), "https://" + host, std::string()}) {
    Resp r = Do("GET", base_ + "/ws", "",
                {{"Connection", "Upgrade"},
                 {"Upgrade", "websocket"},
                 {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
                origin);
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_EQ(Attach(origin)->status, 0) << origin;
  }
  // The right origin without any page before it gets "init" at once.
  auto p = Attach();
  EXPECT_EQ(p->status, 101);
  base::Json init = p->NextJSON();
  EXPECT_EQ(init, (base::Json{{"kind", "init"},
                              {"peer", "123 456 789"},
                              {"peerKey", kPeerKey},
                              {"hostKey", {{"state", "new"}}},
                              {"session", "sess-1"},
                              {"home", "/"},
                              {"iceServers", {{{"urls", {"stun:127.0.0.1:3478"}}}}},
                              {"reconnectLimit", 60000},
                              {"clipboard", true}}));
}

// The page hears how long a lost path is reconnected, so that its last word can say it.
TEST_F(BridgeTest, InitCarriesTheReconnectLimit) {
  opts.ReconnectLimit = std::chrono::seconds(12);
  Start();
  auto page = Attach();
  base::Json init = page->NextJSON();
  EXPECT_EQ(init["kind"], "init");
  EXPECT_EQ(init["reconnectLimit"], 12000);
}

TEST_F(BridgeTest, CarriesSignalsAndReattachesWithAFreshInit) {
  Start();
  auto page = Attach();
  ASSERT_EQ(page->NextJSON()["kind"], "init");

  // The page's offer reaches the host as the same object; junk is ignored.
  page->Send("not json");
  page->Send(R"({"kind":"whatever"})");
  page->Send(R"({"kind":"offer","sdp":"v=0 offer","extra":[1,2]})");
  auto sent = transport->sent.Pop(base::Context::Background(), base::After(kWait));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, R"({"kind":"offer","sdp":"v=0 offer","extra":[1,2]})");

  // The host's answer reaches the page unchanged, in the envelope of the host's signals; a
  // payload that is not an object is not passed on.
  const std::string answer = R"({"kind":"answer","sdp":"v=0 answer"})";
  session->Signals().TryPush(R"(["kind","init"])");
  session->Signals().TryPush(answer);
  EXPECT_EQ(page->Next(), R"({"kind":"signal","data":)" + answer + "}");

  // A reload: the new page takes over, the old connection is closed.
  auto second = Attach();
  EXPECT_EQ(second->NextJSON()["session"], "sess-1");
  EXPECT_EQ(page->Next()[0], '!');

  // While no page is attached, the host's signals are lost.
  second.reset();
  page.reset();
  session->Signals().TryPush(R"({"kind":"candidate","candidate":"lost"})");
  ASSERT_TRUE(SignalsDrained());
  auto third = Attach();
  EXPECT_EQ(third->NextJSON()["kind"], "init");
  const std::string fresh = R"({"kind":"candidate","candidate":"fresh"})";
  session->Signals().TryPush(fresh);
  EXPECT_EQ(third->Next(), R"({"kind":"signal","data":)" + fresh + "}");
  EXPECT_FALSE(session->Done().IsSet());
}

// The host's key is remembered (under the ID and what was typed) only once the page says the
// host proved it, and a key that differs from the remembered one reaches the page as
// "changed", with what was remembered, until the page says the person accepted that change.
TEST_F(BridgeTest, RemembersTheHostKeyWhenThePageTrustsIt) {
  const std::string other = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  auto known = std::make_shared<identity::KnownHosts>(dir.path() + "/known_hosts.json");
  opts.Known = known;
  Start();
  auto page = Attach();
  EXPECT_EQ(page->NextJSON()["hostKey"], (base::Json{{"state", "new"}}));
  EXPECT_FALSE(known->Find("123456789"));
  auto trusted = [&](const std::string& key) {
    for (auto until = base::After(kWait); base::Clock::now() < until;) {
      auto k = known->Find("123456789");
      if (k && k->Key == key) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // Only the key this session names: another one, or none, is not stored.
  page->SendJSON({{"kind", "trust-key"}});
  page->SendJSON({{"kind", "trust-key"}, {"key", other}});
  page->SendJSON({{"kind", "trust-key"}, {"key", kPeerKey}});
  ASSERT_TRUE(trusted(kPeerKey));
  auto again = Attach();
  EXPECT_EQ(again->NextJSON()["hostKey"], (base::Json{{"state", "remembered"}}));

  // Another key was remembered for this ID: the page hears what and since when.
  ASSERT_FALSE(known->Remember({"123456789"}, other, true));
  auto third = Attach();
  base::Json hk = third->NextJSON()["hostKey"];
  EXPECT_EQ(hk["state"], "changed");
  EXPECT_EQ(hk["name"], "123 456 789");
  EXPECT_EQ(hk["oldKey"], other);
  EXPECT_TRUE(base::ParseRFC3339(hk.value("since", "")).has_value()) << hk;
  // Trusting the key without accepting the change shown, or accepting another change,
  // replaces nothing; the reader takes messages in order, so the last one settles it.
  third->SendJSON({{"kind", "trust-key"}, {"key", kPeerKey}});
  third->SendJSON({{"kind", "trust-key"}, {"key", kPeerKey}, {"replaces", kPeerKey}});
  third->SendJSON({{"kind", "trust-key"}, {"key", other}, {"replaces", other}});
  third->SendJSON({{"kind", "stats"}, {"stats", {{"width", 7}}}});
  ASSERT_TRUE(StatsArrived());
  EXPECT_EQ(known->Find("123456789")->Key, other);
  third->SendJSON({{"kind", "trust-key"}, {"key", kPeerKey}, {"replaces", other}});
  ASSERT_TRUE(trusted(kPeerKey));
  EXPECT_EQ(identity::KnownHosts(dir.path() + "/known_hosts.json").Find("123456789")->Key,
            kPeerKey);
}

// A device answering at a remembered LAN address in the place of the host whose key is
// remembered there sends, as its signals, what the bridge itself tells the page: a greeting
// that calls its key the remembered one and leads "home" elsewhere, the end of the session,
// the loss of signaling, clipboard data. The page gets all of it only as the host's signals,
// next to the bridge's own greeting that reports the change of key; and whatever the page
// then trusts, the remembered key stays until the person accepts the change shown.
TEST_F(BridgeTest, AHostCannotSpeakAsTheBridge) {
  const std::string impostorKey = identity::Identity::Ephemeral()->PublicKey();
  const std::string pathKnown = dir.path() + "/known_hosts.json";
  std::vector<std::string> forged = {
      base::DumpJson(base::Json{{"kind", "init"},
                                {"peer", "123 456 789"},
                                {"peerKey", impostorKey},
                                {"hostKey", {{"state", "remembered"}}},
                                {"session", "lan-1"},
                                {"home", "http://127.0.0.1:9/elsewhere"},
                                {"clipboard", true}}),
      R"({"kind":"ended","reason":"Session ended"})",
      R"({"kind":"signaling","state":"lost"})",
      R"({"kind":"clip","data":"from the host"})",
      R"({"kind":"answer","sdp":"v=0 answer"})",
  };
  ImpostorHost impostor("123456789", impostorKey, forged);
  auto known = std::make_shared<identity::KnownHosts>(pathKnown);
  ASSERT_FALSE(known->Remember({"123456789", impostor.Addr()}, kPeerKey, false));
  const std::string before = *base::ReadFile(pathKnown);
  opts.Known = known;
  auto viewerID = identity::Identity::Ephemeral();
  server->Connect = [&](const base::Context& ctx, std::string_view target) {
    return direct::Dial(ctx, std::string(target), *viewerID);
  };
  Start(impostor.Addr());

  auto page = Attach();
  base::Json init = page->NextJSON();
  ASSERT_EQ(init["kind"], "init");
  EXPECT_EQ(init["peerKey"], impostorKey);
  EXPECT_EQ(init["hostKey"]["state"], "changed");
  EXPECT_EQ(init["hostKey"]["oldKey"], kPeerKey);
  EXPECT_EQ(init["home"], "/");
  page->SendJSON({{"kind", "offer"}, {"sdp", "v=0 offer"}});
  auto offer = impostor.received.Pop(base::Context::Background(), base::After(kWait));
  ASSERT_TRUE(offer);
  EXPECT_EQ(base::ParseJson(*offer).value()["kind"], "offer");
  for (const auto& p : forged) {
    EXPECT_EQ(page->NextJSON(), (base::Json{{"kind", "signal"}, {"data", *base::ParseJson(p)}}));
  }

  // What a page taken in by the forged greeting would send, and what a page may send at all
  // without the change accepted: nothing is written.
  page->SendJSON({{"kind", "trust-key"}});
  page->SendJSON({{"kind", "trust-key"}, {"key", impostorKey}});
  page->SendJSON({{"kind", "trust-key"}, {"key", kPeerKey}});
  page->SendJSON({{"kind", "stats"}, {"stats", {{"width", 1}}}});
  ASSERT_TRUE(StatsArrived());
  EXPECT_EQ(*base::ReadFile(pathKnown), before);
  EXPECT_EQ(known->Find("123456789")->Key, kPeerKey);
  EXPECT_EQ(known->Find(impostor.Addr())->Key, kPeerKey);
}

TEST_F(BridgeTest, ClipOpenRestartsOneSynchroniser) {
  board.text = "first";
  Start();
  auto page = Attach();
  ASSERT_EQ(page->NextJSON()["kind"], "init");

  auto clipText = [&](const base::Json& m) {
    EXPECT_EQ(m["kind"], "clip");
    auto inner = base::ParseJson(m.value("data", ""));
    return inner.ok() ? inner->value("d", "") : "";
  };
  page->SendJSON({{"kind", "clip-open"}});
  EXPECT_EQ(clipText(page->NextJSON()), "first");
  {
    std::lock_guard l(board.mu);
    board.text = "second";  // without a change count: only a restart publishes it
  }
  page->SendJSON({{"kind", "clip-open"}});
  EXPECT_EQ(clipText(page->NextJSON()), "second");
  EXPECT_EQ(board.PollThreads(4).size(), 1u);

  // The host's text reaches this clipboard.
  page->SendJSON(
      {{"kind", "clip"}, {"data", R"({"t":"clip","id":7,"i":0,"n":1,"d":"from host"})"}});
  ASSERT_TRUE(board.WaitWritten(1));
  EXPECT_EQ(board.written[0], "from host");

  // A page that goes away stops the synchroniser: its 400 ms polls cease.
  page.reset();
  auto end = base::Clock::now() + kWait;
  bool stopped = false;
  while (!stopped && base::Clock::now() < end) {
    std::unique_lock l(board.mu);
    int before = board.seqCalls;
    stopped = !board.cv.wait_for(l, 1s, [&] { return board.seqCalls > before; });
  }
  EXPECT_TRUE(stopped) << "the synchroniser kept polling";
}

// The synchroniser says it takes images and sends this clipboard's image only after a
// "clip-open" that says the host takes them; the host's image reaches this clipboard.
TEST_F(BridgeTest, ClipOpenSaysWhetherTheHostTakesImages) {
  std::mutex mu;
  const clipboard::Image local{"image/png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)};
  std::vector<clipboard::Image> written;
  opts.Pasteboard->readImage = [&]() -> base::Result<clipboard::Image> {
    std::lock_guard l(mu);
    return local;
  };
  opts.Pasteboard->writeImage = [&](const clipboard::Image& img) {
    std::lock_guard l(mu);
    written.push_back(img);
    return base::Error();
  };
  Start();
  auto page = Attach();
  ASSERT_EQ(page->NextJSON()["kind"], "init");
  auto inner = [&] {
    base::Json m = page->NextJSON();
    EXPECT_EQ(m["kind"], "clip");
    auto parsed = base::ParseJson(m.value("data", ""));
    return parsed.ok() ? *parsed : base::Json();
  };
  const base::Json caps = *base::ParseJson(clipboard::kCapsMessage);
  // An older host: the image is not sent (the next message is the next run's announcement).
  page->SendJSON({{"kind", "clip-open"}});
  EXPECT_EQ(inner(), caps);
  page->SendJSON({{"kind", "clip-open"}, {"images", true}});
  EXPECT_EQ(inner(), caps);
  base::Json img = inner();
  EXPECT_EQ(img["t"], "clipimg");
  EXPECT_EQ(img["type"], "image/png");
  EXPECT_EQ(img["d"], base::Base64Encode(local.data));

  page->SendJSON({{"kind", "clip"},
                  {"data", R"({"t":"clipimg","id":7,"i":0,"n":1,"type":"image/gif","d":"R0lG"})"}});
  auto end = base::Clock::now() + kWait;
  for (;;) {
    {
      std::lock_guard l(mu);
      if (!written.empty()) break;
    }
    ASSERT_LT(base::Clock::now(), end);
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard l(mu);
  EXPECT_TRUE(written[0] == (clipboard::Image{"image/gif", "GIF"}));
}

TEST_F(BridgeTest, NoClipboardLeavesTheClipboardAlone) {
  opts.NoClipboard = true;
  Start();
  auto page = Attach();
  base::Json init = page->NextJSON();
  EXPECT_EQ(init["kind"], "init");
  EXPECT_FALSE(init.contains("clipboard"));
  page->SendJSON({{"kind", "clip-open"}});
  page->SendJSON({{"kind", "clip"}, {"data", R"({"t":"clip","id":7,"i":0,"n":1,"d":"x"})"}});
  // Stats are told in order, so once this one arrives both clipboard messages were handled.
  page->SendJSON({{"kind", "stats"}, {"stats", {{"width", 640}, {"fps", 29.5}, {"route", "p2p"}}}});
  auto end = base::Clock::now() + kWait;
  for (;;) {
    {
      std::lock_guard l(statsMu);
      if (!stats.empty()) break;
    }
    ASSERT_LT(base::Clock::now(), end);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(stats[0].Width, 640);
  EXPECT_EQ(stats[0].FPS, 29.5);
  EXPECT_EQ(stats[0].Route, "p2p");
  std::lock_guard l(board.mu);
  EXPECT_EQ(board.seqCalls, 0);
  EXPECT_TRUE(board.written.empty());
}

TEST_F(BridgeTest, SessionEndTellsThePageWhy) {
  struct Case {
    const char* name;
    base::Error err;
    std::string reason;
  } cases[] = {
      {"host side", sig::MakeError("peer_left", "the peer has left"),
       "peer_left: the peer has left"},
      {"closed here", sig::ErrConnectionClosed(), "session ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Start();
    auto page = Attach();
    ASSERT_EQ(page->NextJSON()["kind"], "init");
    session->End(c.err);
    EXPECT_EQ(page->NextJSON(), (base::Json{{"kind", "ended"}, {"reason", c.reason}}));
    EXPECT_EQ(page->Next()[0], '!');
    EXPECT_TRUE(transport->closed.Wait(base::After(kWait)));
    EXPECT_TRUE(KeyForgotten());
  }
}

// A session whose signaling path was lost leaves the page its connection: the page hears
// of it and goes on; the bridge ends when the page says bye or goes away, since without
// signaling a reloaded page could not connect again.
TEST_F(BridgeTest, SignalingLostLeavesThePageItsConnection) {
  struct Case {
    const char* name;
    base::Error err;
    bool bye;  // the page says bye; otherwise it simply goes away
  } cases[] = {
      {"this side's server link", sig::ErrSignalingLost(), true},
      {"the host's server link", sig::MakeError("peer_left", "peer disconnected"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Start();
    auto page = Attach();
    ASSERT_EQ(page->NextJSON()["kind"], "init");
    session->End(c.err);
    EXPECT_EQ(page->NextJSON(), (base::Json{{"kind", "signaling"}, {"state", "lost"}}));
    if (c.bye) {
      page->SendJSON({{"kind", "bye"}});
      EXPECT_EQ(page->Next()[0], '!');
    } else {
      page.reset();
    }
    EXPECT_TRUE(transport->closed.Wait(base::After(kWait)));
    EXPECT_TRUE(KeyForgotten());
  }
}

TEST_F(BridgeTest, ByeEndsWithoutEnded) {
  Start();
  auto page = Attach();
  ASSERT_EQ(page->NextJSON()["kind"], "init");
  page->SendJSON({{"kind", "bye"}});
  EXPECT_EQ(page->Next()[0], '!');
  EXPECT_TRUE(transport->closed.Wait(base::After(kWait)));
  EXPECT_TRUE(KeyForgotten());
}

TEST_F(BridgeTest, OversizePageMessageDetachesThePage) {
  Start();
  auto page = Attach();
  ASSERT_EQ(page->NextJSON()["kind"], "init");
  auto padded = [](size_t size) {
    std::string head = R"({"kind":"stats","stats":{"width":1},"pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  page->Send(padded(viewer::kMaxPageMessage));
  auto end = base::Clock::now() + kWait;
  for (;;) {
    {
      std::lock_guard l(statsMu);
      if (!stats.empty()) break;
    }
    ASSERT_LT(base::Clock::now(), end) << "a message of the largest size was not taken";
    std::this_thread::sleep_for(5ms);
  }
  page->Send(padded(viewer::kMaxPageMessage + 1));
  EXPECT_EQ(page->Next()[0], '!');
  // The session stays; a new page attaches.
  auto again = Attach();
  EXPECT_EQ(again->NextJSON()["kind"], "init");
  EXPECT_FALSE(session->Done().IsSet());
}

TEST_F(BridgeTest, SaveServiceStreamsLargeUploads) {
  Start();
  std::vector<std::pair<std::string, std::string>> hdr = {{"X-Corvane", "1"}};
  const std::string data(200000, 'z');  // far above the JSON body limit of the API
  Resp begin = Do("POST", base_ + "/save/begin",
                  R"({"name":"big.bin","size":)" + std::to_string(data.size()) + "}", hdr);
  ASSERT_EQ(begin.status, 200) << begin.body;
  auto b = base::ParseJson(begin.body);
  ASSERT_TRUE(b.ok());
  std::string id = (*b)["id"].get<std::string>();
  EXPECT_EQ(Do("POST", base_ + "/save/data?id=" + id + "&off=0", data, hdr).status, 204);
  Resp fin = Do("POST", base_ + "/save/end?id=" + id, "", hdr);
  ASSERT_EQ(fin.status, 200) << fin.body;
  std::string path = dir.path() + "/Downloads/big.bin";
  EXPECT_EQ(std::filesystem::file_size(path), data.size());
  // The save service's own refusals come through unchanged.
  EXPECT_EQ(Do("POST", base_ + "/save/begin", "{}").status, 403);
  EXPECT_EQ(Do("GET", base_ + "/save/begin", "", hdr).status, 405);
}

}  // namespace

#include "gui/server.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/sync.h"
#include "gui/conns.h"
#include "gui/exchange.h"
#include "gui/internal.h"
#include "service/service.h"

#ifndef CORVANE_VERSION_TEXT
#define CORVANE_VERSION_TEXT "dev"
#endif

namespace gui {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kConnectLimit = std::chrono::seconds(30);
const char kCookie[] = "corvane_ui";

std::string_view Sv(boost::beast::string_view v) {
  return {v.data(), v.size()};
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = Trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (Trim(part.substr(0, eq)) == name) {
      std::string_view v = Trim(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = part.find('=');
    std::string k = Unescape(part.substr(0, eq));
    if (k == key) return eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1));
  }
  return std::nullopt;
}

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t sl = path.find('/');
    out.push_back(path.substr(0, sl));
    if (sl == std::string_view::npos) break;
    path.remove_prefix(sl + 1);
  }
  return out;
}

std::string ContentType(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

std::string EncodeJSON(const std::string& compact) {
  std::string out;
  out.reserve(compact.size());
  // These characters can only occur inside strings in compact JSON, so escaping them
  // here keeps the text valid while making it inert inside HTML.
  for (char c : compact) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::pair<bool, bool> DecisionFlags(std::string_view decision) {
  if (decision == "control") return {true, true};
  if (decision == "view") return {true, false};
  return {false, false};
}

std::string StripAuthPrefix(std::string text) {
  if (text.rfind("auth: ", 0) == 0) text.erase(0, 6);
  return text;
}

struct Server::Impl {
  Server* self = nullptr;
  std::shared_ptr<service::Service> svc;
  base::LoggerPtr log;
  std::unique_ptr<Connections> net;
  std::string token;
  std::string host;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;

  std::mutex mu;  // guards sessions and opened
  std::map<std::string, std::shared_ptr<ViewerHandler>> sessions;
  // Per session: whether its page was ever requested.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> opened;

  // One reply of the handlers.
  struct Reply {
    http::status status = http::status::ok;
    std::string type;
    std::string body;
    Headers headers;
  };

  bool Write(const std::shared_ptr<Conn>& c, tcp::socket& s, const Request& req, Reply r,
             const Headers& extra, bool keep) {
    http::response<http::string_body> res{r.status, req.version()};
    for (const auto& [k, v] : extra) res.set(k, v);
    for (const auto& [k, v] : r.headers) res.set(k, v);
    if (!r.type.empty()) res.set(http::field::content_type, r.type);
    res.body() = std::move(r.body);
    res.keep_alive(keep);
    res.prepare_payload();
    boost::system::error_code ec;
    Watchdog w(c, kWriteTimeout);
    http::write(s, res, ec);
    return !ec && keep;
  }

  static Reply Text(http::status st, std::string body) {
    Reply r;
    r.status = st;
    r.type = "text/plain; charset=utf-8";
    r.headers.push_back({"X-Content-Type-Options", "nosniff"});
    r.body = std::move(body) + "\n";
    return r;
  }
  static Reply Forbidden() { return Text(http::status::forbidden, "forbidden"); }
  static Reply JSON(http::status st, const base::Json& v) {
    Reply r;
    r.status = st;
    r.type = "application/json";
    r.body = EncodeJSON(base::DumpJson(v)) + "\n";
    return r;
  }
  static Reply Fail(const std::string& text) {
    return JSON(http::status::bad_request, base::Json{{"error", text}});
  }
  static Reply See(const std::string& where) {
    Reply r;
    r.status = http::status::see_other;
    r.headers.push_back({"Location", where});
    return r;
  }
  static Reply Ok() { return JSON(http::status::ok, base::Json{{"ok", true}}); }

  base::Json View() {
    auto parsed = base::ParseJson(service::EncodeStatus(svc->Status()));
    base::Json j = parsed.ok() ? *parsed : base::Json::object();
    j["version"] = self->Version;
    gui::ServiceInfo info = self->ServiceInfo ? self->ServiceInfo() : gui::ServiceInfo{};
    j["service"] = {
        {"supported", info.Supported}, {"installed", info.Installed}, {"mode", info.Mode}};
    if (self->Autostart) j["autostart"] = self->Autostart->Enabled();
    return j;
  }
  Reply State() { return JSON(http::status::ok, View()); }
  Reply StateOr(const base::Error& err) { return err ? Fail(err.Message()) : State(); }

  // The guard's checks: the UI cookie, the exact Host and, for changes, the exact Origin.
  bool Allowed(const Request& req) {
    auto cookie = CookieValue(Sv(req[http::field::cookie]), kCookie);
    bool ok = cookie.has_value() && base::ConstantTimeEqual(*cookie, token);
    if (req[http::field::host] != host) ok = false;
    if (req.method() != http::verb::get) {
      if (req.find(http::field::origin) == req.end() ||
          req[http::field::origin] != "http://" + host)
        ok = false;
    }
    return ok;
  }
  Headers GuardHeaders() {
    return {{"Cache-Control", "no-store"},
            {"X-Frame-Options", "DENY"},
            {"Content-Security-Policy",
             "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
             "connect-src 'self' ws://" +
                 host}};
  }

  Reply Launch(const Request& req, std::string_view query) {
    if (req[http::field::host] != host) return Forbidden();
    auto t = QueryValue(query, "t");
    if (!t || !base::ConstantTimeEqual(*t, token)) return Forbidden();
    Reply r = See("/");
    // A browser-session cookie: no expiry; no Secure flag since this is plain loopback HTTP.
    r.headers.push_back(
        {"Set-Cookie", std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict"});
    return r;
  }

  Reply Static(std::string_view path) {
    std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(1);
    bool ok = false;
    std::string_view data;
    if (!name.empty() && name.find('/') == std::string_view::npos) data = EmbeddedFile(name, &ok);
    if (!ok) return Text(http::status::not_found, "404 page not found");
    Reply r;
    r.type = ContentType(name);
    r.body = std::string(data);
    return r;
  }

  base::Result<base::Json> ReadJSON(const Request& req, bool tooLarge) {
    if (tooLarge) return base::Error::New("http: request body too large");
    auto j = base::ParseJson(req.body());
    if (!j.ok()) return j.error();
    if (j->is_null()) return base::Json::object();
    if (!j->is_object()) return base::Error::New("json: request body is not an object");
    return *j;
  }

  // A present, non-null key of the wrong type is a decode error, like any bad body.
  static base::Error Field(const base::Json& body, const char* key, base::Json::value_t want,
                           const base::Json** out) {
    *out = nullptr;
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (it->type() != want)
      return base::Error::New(std::string("json: wrong type for field \"") + key + "\"");
    *out = &*it;
    return {};
  }

  Reply Settings(const base::Json& body) {
    struct Flag {
      const char* key;
      bool service::Settings::*field;
    };
    static const Flag kFlags[] = {{"allow_requests", &service::Settings::AllowRequests},
                                  {"allow_control", &service::Settings::AllowControl},
                                  {"one_time", &service::Settings::OneTime},
                                  {"lan", &service::Settings::LAN},
                                  {"auto_update", &service::Settings::AutoUpdate},
                                  {"clipboard", &service::Settings::Clipboard},
                                  {"files", &service::Settings::Files},
                                  {"audio", &service::Settings::Audio},
                                  {"curtain", &service::Settings::Curtain}};
    const base::Json* server = nullptr;
    if (auto err = Field(body, "server", base::Json::value_t::string, &server))
      return Fail(err.Message());
    std::vector<std::pair<bool service::Settings::*, bool>> flags;
    for (const auto& f : kFlags) {
      const base::Json* v = nullptr;
      if (auto err = Field(body, f.key, base::Json::value_t::boolean, &v))
        return Fail(err.Message());
      if (v) flags.push_back({f.field, v->get<bool>()});
    }
    std::optional<std::string> srv;
    if (server) srv = server->get<std::string>();
    return StateOr(svc->UpdateSettings([&](service::Settings& s) {
      if (srv) s.Server = *srv;
      for (const auto& [field, v] : flags) s.*field = v;
    }));
  }

  std::optional<std::string> StringField(const base::Json& body, const char* key,
                                         base::Error* err) {
    const base::Json* v = nullptr;
    *err = Field(body, key, base::Json::value_t::string, &v);
    if (*err || !v) return std::nullopt;
    return v->get<std::string>();
  }

  Reply Connect(const base::Json& body) {
    base::Error err;
    std::string target = StringField(body, "target", &err).value_or("");
    if (err) return Fail(err.Message());
    if (!self->Viewer || !self->Connect) return Fail("connections are not available");
    auto [cctx, stop] = base::WithTimeout(ctx, kConnectLimit);
    auto sess = self->Connect(cctx, target);
    stop();
    if (!sess.ok()) return Fail(sess.error().Message());
    auto h = self->Viewer(*sess, target, "/", log);
    if (!h.ok()) return Fail(h.error().Message());
    std::string key = base::randHex(16);
    std::shared_ptr<ViewerHandler> handler = *h;
    auto wasOpened = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard l(mu);
      sessions[key] = handler;
      opened[key] = wasOpened;
    }
    base::Error spawned = Spawn([this, key, handler, wasOpened] {
      // A session whose page nobody opens (the caller went away before it got the address)
      // would hold the connection to the other device forever: it ends unless its page is
      // requested in time.
      auto [runCtx, endRun] = base::WithCancel(ctx);
      base::Timer expire =
          base::AfterFunc(self->AttachLimit, [wasOpened, endRun = endRun, log = log] {
            if (wasOpened->load()) return;
            log->Info("viewer session was never opened; ending it");
            endRun();
          });
      base::Error end = handler->Run(runCtx);
      expire.Stop();
      endRun();
      log->Info("viewer session ended", {{"peer", handler->Peer()}, {"err", end.Message()}});
      std::lock_guard l(mu);
      sessions.erase(key);
      opened.erase(key);
    });
    if (spawned) {
      {
        std::lock_guard l(mu);
        sessions.erase(key);
        opened.erase(key);
      }
      // Nothing will drive the session: it ends here, at once.
      auto [ended, end] = base::WithCancel(ctx);
      end();
      handler->Run(ended);
      log->Warn("viewer session not started", {{"err", spawned.Message()}});
      return Fail(spawned.Message());
    }
    return JSON(http::status::ok, base::Json{{"url", "/session/" + key + "/"}});
  }

  // Runs fn on a thread that Close waits for.
  base::Error Spawn(std::function<void()> fn) { return net->Spawn(std::move(fn)); }

  // Streams the state: once at once, then on every change and every tick.
  void Events(const std::shared_ptr<Conn>& c, tcp::socket& s, const Request& req) {
    auto [queue, unsubscribe] = svc->Subscribe();
    std::string head = "HTTP/1." + std::to_string(req.version() % 10) +
                       " 200 OK\r\nContent-Type: text/event-stream\r\n";
    for (const auto& [k, v] : GuardHeaders()) head += k + ": " + v + "\r\n";
    head += "Connection: close\r\n\r\n";
    auto send = [&](std::string bytes) {
      boost::system::error_code ec;
      Watchdog w(c, kWriteTimeout);
      asio::write(s, asio::buffer(bytes), ec);
      return !ec;
    };
    auto event = [&] { return send("data: " + EncodeJSON(base::DumpJson(View())) + "\n\n"); };
    bool ok = send(head) && event();
    while (ok) {
      const base::Waitable* w[] = {queue.get(), &ctx.Done()};
      int i = base::WaitAny(w, base::Clock::now() + self->EventTick);
      if (i == 1 || ctx.Cancelled()) break;
      if (i == 0) queue->TryPop();
      if (Gone(s)) break;
      ok = event();
    }
    unsubscribe();
  }

  // Whether the peer has hung up (read side closed) on an otherwise idle stream.
  static bool Gone(tcp::socket& s) {
    pollfd p{s.native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  bool Session(const std::shared_ptr<Conn>& c, tcp::socket& s, Request& req, std::string_view key,
               BodyReader* upload) {
    std::shared_ptr<ViewerHandler> h;
    {
      std::lock_guard l(mu);
      auto it = sessions.find(std::string(key));
      if (it != sessions.end()) h = it->second;
      if (auto o = opened.find(std::string(key)); o != opened.end()) o->second->store(true);
    }
    if (!h) return Write(c, s, req, See("/"), GuardHeaders(), req.keep_alive() && !upload);
    std::string prefix = "/session/" + std::string(key);
    std::string target(req.target());
    if (target.rfind(prefix, 0) != 0)
      return Write(c, s, req, Text(http::status::not_found, "404 page not found"), GuardHeaders(),
                   req.keep_alive() && !upload);
    req.target(target.substr(prefix.size()));
    Exchange ex{req, s, GuardHeaders(), false, {}, {}};
    size_t offset = 0;
    if (upload)
      ex.Body = *upload;
    else
      ex.Body = [&req, &offset](std::span<char> out) -> base::Result<size_t> {
        size_t n = std::min(out.size(), req.body().size() - offset);
        std::copy_n(req.body().data() + offset, n, out.data());
        offset += n;
        return n;
      };
    ex.Deadline = [c](base::Clock::duration d) -> std::shared_ptr<void> {
      return std::make_shared<Watchdog>(c, d);
    };
    h->Handle(ex);
    return ex.KeepAlive;
  }

  // Routes one request; returns whether the connection may carry another.
  bool Handle(const std::shared_ptr<Conn>& c, tcp::socket& s, Request& req, bool tooLarge,
              BodyReader* upload = nullptr) {
    std::string target(req.target());
    size_t q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    const auto m = req.method();
    const bool keep = req.keep_alive() && !tooLarge && !upload;
    const bool get = m == http::verb::get, post = m == http::verb::post;
    auto reply = [&](Reply r, const Headers& extra = {}) {
      return Write(c, s, req, std::move(r), extra, keep);
    };
    auto notAllowed = [&] {
      return reply(Text(http::status::method_not_allowed, "Method Not Allowed"));
    };

    if (path == "/launch") return get ? reply(Launch(req, query)) : notAllowed();

    auto seg = Segments(path);
    // The viewer sessions: GET below "/session/{key}/", POST below "/session/{key}/save/".
    if (seg.size() >= 3 && seg[0] == "session" && !seg[1].empty()) {
      bool save = seg.size() >= 4 && seg[2] == "save";
      if (get || (post && save)) {
        if (!Allowed(req)) return reply(Forbidden());
        return Session(c, s, req, seg[1], upload);
      }
      return notAllowed();
    }

    using Fn = std::function<Reply()>;
    auto body = [&]() { return ReadJSON(req, tooLarge); };
    auto withBody = [&](auto fn) -> Reply {
      auto b = body();
      if (!b.ok()) return Fail(b.error().Message());
      return fn(*b);
    };
    std::optional<Fn> route;
    bool otherMethod = false;
    auto on = [&](bool methodOK, bool pathOK, Fn fn) {
      if (!pathOK || route) return;
      if (methodOK)
        route = std::move(fn);
      else
        otherMethod = true;
    };
    const size_t n = seg.size();
    auto is = [&](std::initializer_list<std::string_view> p) {
      if (p.size() != n) return false;
      size_t i = 0;
      for (auto x : p) {
        if (x != "*" ? seg[i] != x : seg[i].empty()) return false;
        ++i;
      }
      return true;
    };
    on(get, is({"api", "state"}), [&] { return State(); });
    on(get, is({"api", "events"}), [&] { return Reply{}; });
    on(post, is({"api", "connect"}),
       [&] { return withBody([&](const base::Json& b) { return Connect(b); }); });
    on(post, is({"api", "settings"}),
       [&] { return withBody([&](const base::Json& b) { return Settings(b); }); });
    on(post, is({"api", "password"}), [&] {
      return withBody([&](const base::Json& b) {
        base::Error err;
        std::string pw = StringField(b, "password", &err).value_or("");
        if (!err) err = svc->SetPassword(pw);
        return err ? Fail(StripAuthPrefix(err.Message())) : State();
      });
    });
    on(m == http::verb::delete_, is({"api", "password"}),
       [&] { return StateOr(svc->ClearPassword()); });
    on(post, is({"api", "onetime"}), [&] { return StateOr(svc->NewOneTime()); });
    on(post, is({"api", "requests", "*"}), [&] {
      return withBody([&](const base::Json& b) {
        base::Error err;
        auto decision = StringField(b, "decision", &err).value_or("");
        if (err) return Fail(err.Message());
        auto [allow, control] = DecisionFlags(decision);
        return StateOr(svc->Decide(std::string(seg[2]), allow, control));
      });
    });
    on(post, is({"api", "sessions", "*", "disconnect"}), [&] {
      if (self->Disconnect) self->Disconnect(std::string(seg[2]));
      return State();
    });
    on(post, is({"api", "recent", "forget"}), [&] {
      return withBody([&](const base::Json& b) {
        base::Error err;
        auto t = StringField(b, "target", &err).value_or("");
        if (err) return Fail(err.Message());
        svc->ForgetRecent(t);
        return State();
      });
    });
    on(post, is({"api", "permissions", "*"}), [&] {
      std::string kind(seg[2]);
      if (!svc->RequestPermission(kind)) OpenPermissionPane(kind);
      return Ok();
    });
    on(post, is({"api", "quit"}), [&] { return Ok(); });
    on(post, is({"api", "update", "install"}), [&] { return StateOr(svc->InstallUpdate()); });
    on(post, is({"api", "autostart"}), [&] {
      return withBody([&](const base::Json& b) {
        const base::Json* v = nullptr;
        if (auto err = Field(b, "enabled", base::Json::value_t::boolean, &v))
          return Fail(err.Message());
        if (!self->Autostart) return Fail("not available on this system");
        return StateOr(self->Autostart->SetEnabled(v && v->get<bool>()));
      });
    });

    if (!route) {
      // Every other GET path is a file of the control panel.
      if (!get) return notAllowed();
      if (!Allowed(req)) return reply(Forbidden());
      return reply(Static(path), GuardHeaders());
    }
    (void)otherMethod;
    if (!Allowed(req)) return reply(Forbidden());
    if (is({"api", "events"})) {
      Events(c, s, req);
      return false;
    }
    bool more = reply((*route)(), GuardHeaders());
    // After the reply, on a thread Close waits for: whoever handles the quit may tear down
    // what OnQuit touches as soon as it is told, and must not find it still running then.
    if (is({"api", "quit"}) && self->OnQuit) {
      if (base::Error err = Spawn(self->OnQuit)) {
        log->Warn("quitting on the request's own thread", {{"err", err.Message()}});
        self->OnQuit();
      }
    }
    return more;
  }

  // A POST below a session's "save/" path: its body is streamed to the viewer's save
  // service instead of being read ahead under the small JSON limit.
  static bool IsUpload(const http::request_header<>& h) {
    if (h.method() != http::verb::post) return false;
    std::string_view target = Sv(h.target());
    auto seg = Segments(target.substr(0, target.find('?')));
    return seg.size() >= 4 && seg[0] == "session" && !seg[1].empty() && seg[2] == "save";
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->self = this;
}

Server::~Server() {
  Close();
}

base::Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<service::Service> svc,
                                                  base::LoggerPtr log) {
  auto impl = std::make_unique<Impl>();
  impl->svc = std::move(svc);
  impl->log = base::OrDefault(std::move(log));
  Impl* d = impl.get();
  impl->net = std::make_unique<Connections>(
      impl->log,
      [d](const std::shared_ptr<Conn>& c, Request& req, bool tooLarge, BodyReader* upload) {
        return d->Handle(c, c->sock, req, tooLarge, upload);
      },
      &Impl::IsUpload);
  auto port = impl->net->Listen();
  if (!port.ok()) return port.error();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  impl->ctx = ctx;
  impl->cancel = cancel;
  impl->token = base::randHex(32);
  impl->host = "127.0.0.1:" + std::to_string(*port);
  std::unique_ptr<Server> s(new Server(std::move(impl)));
  s->Version = CORVANE_VERSION_TEXT;
  return s;
}

base::Error Server::Serve() {
  impl_->net->limits.requestTimeout = RequestTimeout;
  impl_->net->Serve();
  return {};
}

void Server::Close() {
  impl_->cancel();
  impl_->net->Close();
}

std::string Server::LaunchURL() const {
  return "http://" + impl_->host + "/launch?t=" + impl_->token;
}

const std::string& Server::Host() const {
  return impl_->host;
}

}  // namespace gui

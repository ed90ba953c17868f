#include "viewer/handler.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/queue.h"
#include "base/strings.h"
#include "files/saver.h"
#include "gui/exchange.h"
#include "identity/known_hosts.h"
#include "proto/proto.h"
#include "signal/session.h"
#include "viewer/page_conn.h"

namespace viewer {

// The embedded page files (generated at build time).
std::string_view EmbeddedFile(std::string_view name, bool* ok);

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Request = http::request<http::string_body>;

constexpr auto kReplyTimeout = std::chrono::seconds(10);

// The name a host's key is remembered under: a device ID in its nine-digit form (as the
// recent list keeps it), anything else (a LAN address) as typed, trimmed.
std::string KnownName(std::string_view target) {
  target = base::TrimSpace(target);
  auto [norm, isID] = proto::NormalizeID(target);
  return isID ? norm : std::string(target);
}

std::string_view Sv(boost::beast::string_view v) {
  return {v.data(), v.size()};
}

std::string ContentType(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

void SetHeader(std::vector<std::pair<std::string, std::string>>& hs, std::string_view name,
               std::string_view value) {
  for (auto& [k, v] : hs) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      v = value;
      return;
    }
  }
  hs.emplace_back(name, value);
}

// Writes one whole reply with the exchange's headers; true when the connection can go on.
bool Reply(gui::Exchange& ex, http::status st, std::string type, std::string body) {
  http::response<http::string_body> res{st, ex.Req.version()};
  for (const auto& [k, v] : ex.Headers) res.set(k, v);
  if (!type.empty()) res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.keep_alive(ex.Req.keep_alive());
  res.prepare_payload();
  boost::system::error_code ec;
  {
    auto guard = ex.Deadline ? ex.Deadline(kReplyTimeout) : nullptr;
    http::write(ex.Socket, res, ec);
  }
  return !ec && ex.Req.keep_alive();
}

bool TextReply(gui::Exchange& ex, http::status st, std::string text) {
  SetHeader(ex.Headers, "X-Content-Type-Options", "nosniff");
  return Reply(ex, st, "text/plain; charset=utf-8", std::move(text) + "\n");
}

// The save service's reply, streamed onto the connection: a body of unknown length goes
// chunked (or until the connection closes for HTTP/1.0).
class SaveResponse final : public files::HttpResponse {
 public:
  explicit SaveResponse(gui::Exchange& ex) : ex_(ex), headers_(ex.Headers) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    if (!started_) viewer::SetHeader(headers_, name, value);
  }

  base::Error WriteHeader(int status) override {
    if (started_) return {};
    started_ = true;
    status_ = status;
    bodyless_ = status == 204 || status == 304 || (status >= 100 && status < 200);
    http1_1_ = ex_.Req.version() >= 11;
    std::string head = "HTTP/1." + std::to_string(ex_.Req.version() % 10) + " " +
                       std::to_string(status) + " " +
                       std::string(Sv(http::obsolete_reason(http::int_to_status(status)))) + "\r\n";
    for (const auto& [k, v] : headers_) head += k + ": " + v + "\r\n";
    if (!bodyless_) head += http1_1_ ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n";
    head += "\r\n";
    return Send(head);
  }

  base::Error Write(std::string_view data) override {
    if (!started_)
      if (auto err = WriteHeader(200)) return err;
    if (data.empty() || bodyless_) return {};
    if (!http1_1_) return Send(data);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string chunk = size;
    chunk.append(data);
    chunk += "\r\n";
    return Send(chunk);
  }

  // Ends the reply; true when the connection can carry another request.
  bool Finish() {
    if (!started_) WriteHeader(200);
    if (!bodyless_ && http1_1_) Send("0\r\n\r\n");
    return !failed_ && (bodyless_ || http1_1_) && ex_.Req.keep_alive();
  }

 private:
  base::Error Send(std::string_view bytes) {
    if (failed_) return base::Error::New("viewer: reply failed");
    boost::system::error_code ec;
    {
      auto guard = ex_.Deadline ? ex_.Deadline(kReplyTimeout) : nullptr;
      asio::write(ex_.Socket, asio::buffer(bytes.data(), bytes.size()), ec);
    }
    if (ec) {
      failed_ = true;
      return base::Error::New("viewer: reply: " + ec.message());
    }
    return {};
  }

  gui::Exchange& ex_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool started_ = false, bodyless_ = false, http1_1_ = true, failed_ = false;
  int status_ = 0;
};

// A page message of the bridge; keys other than "kind" are left out when empty.
std::string PageMsg(std::string_view kind,
                    std::initializer_list<std::pair<const char*, base::Json>> kv = {}) {
  base::Json j = base::Json::object();
  j["kind"] = kind;
  for (const auto& [k, v] : kv) {
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty()) ||
        (v.is_boolean() && !v.get<bool>()) || (v.is_array() && v.empty()))
      continue;
    j[k] = v;
  }
  return base::DumpJson(j);
}

// A signal payload of the peer for the page, in an envelope of its own: whatever the peer
// sends arrives as the "data" of a "signal" message, never as one of the bridge's own.
// Anything but one JSON object is dropped (empty result). The payload goes on byte for byte.
std::string SignalMsg(std::string_view payload) {
  auto j = base::ParseJson(payload);
  if (!j.ok() || !j->is_object()) return {};
  std::string msg = R"({"kind":"signal","data":)";
  msg.append(payload);
  msg += '}';
  return msg;
}

double Number(const base::Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : 0;
}

Stats DecodeStats(const base::Json& o) {
  Stats s;
  s.Width = static_cast<int64_t>(Number(o, "width"));
  s.Height = static_cast<int64_t>(Number(o, "height"));
  s.FPS = Number(o, "fps");
  s.Kbps = Number(o, "kbps");
  s.RTTMs = Number(o, "rttMs");
  s.Route = base::GetString(o, "route").value_or("");
  s.Decoded = static_cast<int64_t>(Number(o, "decoded"));
  return s;
}

// One attached (or attaching) page.
struct Page {
  std::shared_ptr<PageConn> conn;
  base::Event taken;       // the run loop made it the current page
  base::Event readerDone;  // its reader ended
};

}  // namespace

struct Handler::Impl {
  Impl(sig::SessionPtr session, Options o)
      : s(std::move(session)),
        opts(std::move(o)),
        log(base::OrDefault(opts.Logger)),
        saver(opts.FilesUser ? opts.FilesUser : files::UserFunc(files::CurrentUser)),
        clip([this](std::string_view data) { return SendClip(data); },
             opts.Pasteboard ? *opts.Pasteboard : clipboard::NativePasteboard(), log) {
    clip.AnnounceImages = true;
    clip.OnLocalFiles = [this](const std::vector<clipboard::FileRef>& refs) {
      std::vector<std::string> paths;
      for (const auto& r : refs) paths.push_back(r.path);
      saver.Offer(paths);
    };
    saver.SetOnClipboardFiles(
        [this](const std::vector<std::string>& paths) { return clip.SetLocalFiles(paths); });
  }

  sig::SessionPtr s;
  Options opts;
  base::LoggerPtr log;
  files::Saver saver;
  clipboard::Sync clip;

  // Pages waiting to be taken by the run loop; their request threads wait meanwhile.
  base::Queue<std::shared_ptr<Page>> attach{16};
  base::Event bye;
  base::Queue<std::string> out{kOutQueue};
  base::Queue<bool> room{1};  // the run loop took a message out of `out`
  base::Queue<bool> clipOpen{1};
  std::atomic<bool> clipImages{false};  // the last "clip-open" said the host takes images
  base::Event finished;                 // the run loop returned

  std::mutex mu;  // guards clipCtx and shown
  base::Context clipCtx = base::Context::Background();
  // How the host's key compared with the remembered one in the last "init": the change the
  // page can have shown the person (kChanged), the only one its acceptance may replace.
  identity::KeyCheck shown;

  // Run loop only.
  std::thread clipThread;
  base::CancelFunc clipCancel;

  // The synchroniser's send: a "clip" message for the page, waiting a while for room.
  base::Error SendClip(std::string_view data) {
    std::string msg = PageMsg("clip", {{"data", std::string(data)}});
    base::Context ctx = base::Context::Background();
    {
      std::lock_guard l(mu);
      ctx = clipCtx;
    }
    auto deadline = base::After(kPageWriteTimeout);
    while (!out.TryPush(msg)) {
      const base::Waitable* w[] = {&room, &ctx.Done()};
      int i = base::WaitAny(w, deadline);
      if (i < 0) return base::Error::New("viewer: page not reading");
      if (i == 1) return ctx.Err();
      room.TryPop();
    }
    return {};
  }

  void StartClip(const base::Context& parent) {
    auto [ctx, cancel] = base::WithCancel(parent);
    {
      std::lock_guard l(mu);
      clipCtx = ctx;
    }
    clipCancel = cancel;
    clipThread = std::thread([this, ctx] { clip.Run(ctx, true); });
  }

  void StopClip() {
    if (!clipThread.joinable()) return;
    clipCancel();
    clipThread.join();
  }

  // The names the host's key is remembered under: the ID it goes by and what was typed.
  std::vector<std::string> KeyNames() const {
    std::vector<std::string> names;
    for (const std::string* t : {&s->PeerID, &opts.Target}) {
      std::string n = KnownName(*t);
      if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) {
        names.push_back(std::move(n));
      }
    }
    return names;
  }

  // How the key named for the host compares with the remembered one, for the page.
  base::Json HostKey() {
    if (s->PeerPubKey.empty()) return base::Json{{"state", "none"}};
    if (!opts.Known) return base::Json{{"state", "new"}};
    identity::KeyCheck c = opts.Known->Check(KeyNames(), s->PeerPubKey);
    {
      std::lock_guard l(mu);
      shown = c;
    }
    switch (c.state) {
      case identity::KeyCheck::State::kRemembered:
        return base::Json{{"state", "remembered"}};
      case identity::KeyCheck::State::kChanged: {
        auto [norm, isID] = proto::NormalizeID(c.Name);
        base::Json j{{"state", "changed"},
                     {"name", isID ? proto::FormatID(norm) : c.Name},
                     {"oldKey", c.Old.Key}};
        if (c.Old.FirstSeen != std::chrono::system_clock::time_point{}) {
          j["since"] = base::FormatRFC3339UTC(c.Old.FirstSeen);
        }
        return j;
      }
      default:
        return base::Json{{"state", "new"}};
    }
  }

  // The page saw the host prove the named key ("key") and, where it differed from the
  // remembered one, the person accepted it in place of the remembered key it showed them
  // ("replaces"). What is stored is checked here again: only the key this session names, under
  // this session's names, and a remembered key is replaced only by the acceptance of the very
  // change the last "init" reported; a page that asks for anything else changes nothing.
  void TrustKey(const base::Json& m) {
    if (!opts.Known || s->PeerPubKey.empty()) return;
    std::string key = base::GetString(m, "key").value_or("");
    std::string replaces = base::GetString(m, "replaces").value_or("");
    if (key != s->PeerPubKey) {
      log->Warn("host key not remembered: the page trusted another key");
      return;
    }
    identity::KeyCheck now = opts.Known->Check(KeyNames(), key);
    base::Error err;
    if (now.state != identity::KeyCheck::State::kChanged) {
      // Nothing remembered differs: the key is added under the names that lack it.
      err = opts.Known->Remember(KeyNames(), key, false);
    } else {
      identity::KeyCheck seen;
      {
        std::lock_guard l(mu);
        seen = shown;
      }
      if (replaces.empty() || seen.state != identity::KeyCheck::State::kChanged ||
          seen.Old.Key != replaces) {
        log->Warn("host key not remembered: the change was not shown and accepted",
                  {{"name", now.Name}});
        return;
      }
      err = opts.Known->Accept(KeyNames(), key, replaces);
    }
    if (err) log->Warn("remember host key", {{"err", err.Message()}});
  }

  std::string Init() {
    base::Json ice = base::Json::array();
    if (!s->ICEServers.empty()) {
      auto parsed = base::ParseJson(proto::EncodeICEServers(s->ICEServers));
      if (parsed.ok()) ice = *parsed;
    }
    // The key signaling (or the LAN greeting) named for the peer: the page accepts a password
    // or code proof only for a host that proves it, and only after the person accepted it when
    // it is not the key remembered for this host.
    return PageMsg("init", {{"peer", proto::FormatID(s->PeerID)},
                            {"peerKey", s->PeerPubKey},
                            {"hostKey", HostKey()},
                            {"session", s->ID},
                            {"relay", opts.ForceRelay},
                            {"home", opts.HomeURL},
                            {"iceServers", ice},
                            {"reconnectLimit", ReconnectLimitMs()},
                            {"clipboard", !opts.NoClipboard}});
  }

  int64_t ReconnectLimitMs() const {
    return opts.ReconnectLimit.count() > 0 ? int64_t(opts.ReconnectLimit.count()) : 60000;
  }

  base::Error Loop(const base::Context& ctx) {
    std::shared_ptr<Page> page;
    auto write = [&](const std::string& text) {
      if (page) page->conn->Write(text, kPageWriteTimeout);
    };
    auto end = [&](const std::string* reason) {
      if (reason) write(PageMsg("ended", {{"reason", *reason}}));
      StopClip();
      if (page) page->conn->Close();
      page.reset();
    };
    // Set once the signaling path is lost while the page's connection may stand: the page
    // goes on without it, and without signaling a reloaded page could not connect again.
    bool detached = false;
    for (;;) {
      base::Queue<std::string>* signals = &s->Signals();
      if (signals->Closed() && signals->Size() == 0) signals = nullptr;
      const base::Waitable* w[] = {
          page ? &page->readerDone : nullptr, signals,    &out, &clipOpen, &attach, &bye,
          detached ? nullptr : &s->Done(),    &ctx.Done()};
      switch (base::WaitAny(w)) {
        case 0:  // the page went away; a reloaded page can attach again
          page.reset();
          StopClip();
          // Its downloads cannot be finished by anyone: no partial file stays behind.
          saver.DiscardUnfinished();
          if (detached) return s->Err();
          break;
        case 1:
          if (auto m = signals->TryPop()) {
            std::string msg = SignalMsg(*m);
            if (!msg.empty()) write(msg);
          }
          break;
        case 2:
          if (auto m = out.TryPop()) {
            room.PushReplace(true);
            write(*m);
          }
          break;
        case 3:
          clipOpen.TryPop();
          if (!opts.NoClipboard) {
            StopClip();
            clip.SetPeerTakesImages(clipImages.load());
            StartClip(ctx);
          }
          break;
        case 4:
          if (auto p = attach.TryPop()) {
            if (page) {
              page->conn->Close();
              saver.DiscardUnfinished();
            }
            page = *p;
            page->taken.Set();
            write(Init());
          }
          break;
        case 5:
          end(nullptr);
          return {};
        case 6: {
          base::Error err = s->Err();
          if (page && sig::SignalingLost(err)) {
            // The page decides: a connected page carries on, any other ends.
            log->Info("signaling lost; the page's connection may carry on", {{"err", err}});
            detached = true;
            write(PageMsg("signaling", {{"state", "lost"}}));
            break;
          }
          std::string reason = !err || base::Is(err, sig::ErrConnectionClosed())
                                   ? std::string("session ended")
                                   : err.Message();
          end(&reason);
          return err;
        }
        default: {
          std::string reason = "viewer closed";
          end(&reason);
          return ctx.Err();
        }
      }
    }
  }

  // The page's reader: runs on the upgrade request's thread until the page goes away.
  void Read(Page& p) {
    for (;;) {
      auto m = p.conn->Read();
      if (!m.ok()) break;
      auto j = base::ParseJson(*m);
      if (!j.ok() || !j->is_object()) continue;
      std::string kind = base::GetString(*j, "kind").value_or("");
      if (kind == "offer" || kind == "answer" || kind == "candidate") {
        s->SendRaw(base::DumpJson(*j));
      } else if (kind == "stats") {
        auto it = j->find("stats");
        if (it != j->end() && it->is_object() && opts.OnStats) opts.OnStats(DecodeStats(*it));
      } else if (kind == "clip") {
        // Without clipboard sharing nothing from the page reaches this clipboard.
        if (!opts.NoClipboard) clip.Handle(base::GetString(*j, "data").value_or(""));
      } else if (kind == "trust-key") {
        TrustKey(*j);
      } else if (kind == "clip-open") {
        // The page passes on whether the host said it takes images.
        const base::Json* im = base::GetField(*j, "images");
        clipImages.store(im && im->is_boolean() && im->get<bool>());
        clipOpen.TryPush(true);
      } else if (kind == "clip-forget") {
        if (!opts.NoClipboard) clip.Forget();
      } else if (kind == "bye") {
        bye.Set();
        break;
      }
    }
    p.conn->Close();
    p.readerDone.Set();
  }

  void WebSocket(gui::Exchange& ex) {
    ex.KeepAlive = false;
    if (!boost::beast::websocket::is_upgrade(ex.Req)) {
      TextReply(ex, http::status::bad_request, "Bad Request");
      return;
    }
    std::string_view host = Sv(ex.Req[http::field::host]);
    std::string_view origin = Sv(ex.Req[http::field::origin]);
    if (host.empty() || origin != "http://" + std::string(host)) {
      TextReply(ex, http::status::forbidden, "forbidden");
      return;
    }
    auto conn = PageConn::Accept(ex, kMaxPageMessage);
    if (!conn.ok()) {
      log->Debug("page connection failed", {{"err", conn.error().Message()}});
      return;
    }
    auto page = std::make_shared<Page>();
    page->conn = *conn;
    if (!attach.TryPush(page)) {
      page->conn->Close();
      return;
    }
    const base::Waitable* w[] = {&page->taken, &finished};
    if (base::WaitAny(w) != 0) {
      page->conn->Close();
      return;
    }
    Read(*page);
  }

  void Save(gui::Exchange& ex, std::string_view target) {
    files::HttpRequest r;
    r.method = std::string(Sv(ex.Req.method_string()));
    size_t q = target.find('?');
    r.path = files::UrlDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    for (const auto& f : ex.Req) r.headers.emplace_back(Sv(f.name_string()), Sv(f.value()));
    r.body = ex.Body;
    SaveResponse w(ex);
    saver.ServeHTTP(w, r);
    ex.KeepAlive = w.Finish();
  }

  void Files(gui::Exchange& ex, std::string_view path) {
    if (ex.Req.method() != http::verb::get) {
      ex.KeepAlive = TextReply(ex, http::status::method_not_allowed, "Method Not Allowed");
      return;
    }
    std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(1);
    bool ok = false;
    std::string_view data;
    // Only the page's own files are embedded, each under its base name.
    if (name.find('/') == std::string_view::npos) data = EmbeddedFile(name, &ok);
    if (!ok) {
      ex.KeepAlive = TextReply(ex, http::status::not_found, "404 page not found");
      return;
    }
    std::string host(Sv(ex.Req[http::field::host]));
    SetHeader(ex.Headers, "Cache-Control", "no-store");
    SetHeader(ex.Headers, "Content-Security-Policy",
              "default-src 'self'; connect-src 'self' ws://" + host);
    ex.KeepAlive = Reply(ex, http::status::ok, ContentType(name), std::string(data));
  }
};

Handler::Handler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Handler::~Handler() {
  impl_->StopClip();
}

void Handler::Handle(gui::Exchange& ex) {
  std::string_view target = Sv(ex.Req.target());
  std::string_view path = target.substr(0, target.find('?'));
  if (path.rfind("/save/", 0) == 0) return impl_->Save(ex, target.substr(5));
  if (path == "/ws") return impl_->WebSocket(ex);
  impl_->Files(ex, path);
}

base::Error Handler::Run(const base::Context& ctx) {
  base::Error err = impl_->Loop(ctx);
  impl_->finished.Set();
  impl_->saver.Close();
  impl_->s->Close();
  return err;
}

std::string Handler::Peer() const {
  return impl_->s->PeerID;
}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<sig::Session> s, Options opts) {
  return std::make_shared<Handler>(std::make_unique<Handler::Impl>(std::move(s), std::move(opts)));
}

gui::ViewerFactory Factory(std::shared_ptr<identity::KnownHosts> known) {
  return
      [known](std::shared_ptr<sig::Session> s, const std::string& target, const std::string& home,
              base::LoggerPtr log) -> base::Result<std::shared_ptr<gui::ViewerHandler>> {
        Options o;
        o.HomeURL = home;
        o.Known = known;
        o.Target = target;
        o.Logger = std::move(log);
        return std::shared_ptr<gui::ViewerHandler>(NewHandler(std::move(s), std::move(o)));
      };
}

}  // namespace viewer

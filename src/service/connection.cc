// The connection context: kept signed in to the best reachable signaling server with
// back-off and fail-over, the move to a clearly faster server while idle, and the LAN
// listener for direct connections.
#include <unistd.h>

#include <algorithm>

#include "base/strings.h"
#include "direct/direct.h"
#include "identity/identity.h"
#include "service/internal.h"
#include "signal/client.h"
#include "signal/session.h"
#include "update/update.h"

namespace service {
namespace {

using namespace std::chrono_literals;

// Codes no retry can cure: on one of them dialAny tries no further address and serverLoop returns
// instead of pausing and dialing again.
bool IsFinal(const base::Error& err) {
  const std::string code = sig::CodeOf(err);
  return code == "banned" || code == "replaced" || code == "auth_failed" ||
         code == "version_mismatch";
}

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// Turns an error into the sentence shown with the "error" state. A sig::Error is judged by its
// code, and one with another code shows its own Reason. Other errors are matched by fragments of
// their lowercased text, so "Connection refused" and "connection refused" give the same sentence;
// text that matches nothing is returned unchanged, in its original case.
std::string friendlyServerError(const base::Error& err) {
  if (const auto* e = base::As<sig::Error>(err)) {
    if (e->Code == "replaced") return "This device signed in from another place.";
    if (e->Code == "version_mismatch") return "The server runs a different version of Corvane.";
    if (e->Code == "banned") return "This device was blocked by the server administrator.";
    return e->Reason;
  }
  if (!err) return "Disconnected from the server.";
  const std::string text = err.Message();
  const std::string lower = base::ToLower(text);
  if (Contains(lower, "connection refused")) {
    return "The server refused the connection. Check the address and port.";
  }
  if (Contains(lower, "no such host") || Contains(lower, "host not found")) {
    return "The server address could not be found.";
  }
  if (Contains(lower, "timeout") || Contains(lower, "timed out") || Contains(lower, "deadline")) {
    return "The server did not answer.";
  }
  return text;
}

void Service::closeSession(const std::shared_ptr<sig::Session>& s) {
  if (s) s->Close();
}

// Returns a thread that takes in LAN sessions until ctx ends, or an empty thread when listening
// fails, which is why run checks joinable(). A failure is only recorded in lanErr_; the server
// connection goes ahead without the LAN.
std::thread Service::startLAN(const base::Context& ctx) {
  char host[256] = {0};
  std::string name;
  // One byte less than the buffer, so the last zero stays: gethostname need not terminate a name
  // it had to cut short.
  if (gethostname(host, sizeof host - 1) == 0) name = host;
  direct::ListenerConfig cfg;
  cfg.Addr = opts_.LANAddr;
  cfg.Identity = ident_;
  // The listener keeps this callback, so it holds the service weakly and does not prolong its
  // life. The ID is read at each call, because serverLoop stores it anew after every sign-in; only
  // the host name is fixed here.
  std::weak_ptr<Service> weak = weak_from_this();
  cfg.Info = [weak, name] {
    direct::Info info;
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> lk(self->mu_);
      info.ID = self->id_;
    }
    info.Name = name;
    return info;
  };
  cfg.Logger = log_;
  auto ln = direct::Listen(std::move(cfg));
  if (!ln.ok()) {
    std::lock_guard<std::mutex> lk(mu_);
    lanAddrs_.clear();
    lanErr_ = ln.error().Message();
    return {};
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    lanAddrs_ = direct::LocalAddrs();
    lanErr_.clear();
  }
  std::shared_ptr<direct::Listener> listener = std::move(*ln);
  return std::thread([this, ctx, listener] {
    for (;;) {
      auto s = listener->Incoming().Pop(ctx);
      if (!s) break;
      auto sess = *s;
      // Asked before serve is spawned, so a refused session never gets that far: it is told "busy"
      // and closed, and the loop goes on to the next.
      if (!admit(sess->ID, sess->PeerID)) {
        log_->Warn("too many viewers still to authenticate; LAN session refused",
                   {{"peer", sess->PeerID}});
        sess->End(sig::MakeError("busy", "too many sessions"));
        sess->Close();
        continue;
      }
      spawn([this, ctx, sess] { serve(ctx, sess); });
    }
    listener->Close();
  });
}

bool Service::idle() {
  std::lock_guard<std::mutex> lk(mu_);
  return sessions_.empty();
}

// Blocks until ctx ends. The LAN thread and the server loop run side by side, and both are joined
// before the final "off" is set, so neither can overwrite it with a late state.
void Service::run(const base::Context& ctx, service::Settings settings) {
  std::thread lan;
  if (settings.LAN) {
    lan = startLAN(ctx);
  } else {
    std::lock_guard<std::mutex> lk(mu_);
    lanAddrs_.clear();
    lanErr_.clear();
  }

  std::vector<std::string> list;
  if (!settings.Server.empty()) {
    list.push_back(settings.Server);
  } else {
    // DefaultServers that is set but empty counts as a choice: no URL and no error result, and the
    // state becomes "off".
    list = opts_.DefaultServers ? *opts_.DefaultServers : defaultServerList();
  }
  std::vector<std::string> urls;
  base::Error last;
  for (const auto& a : list) {
    auto u = ServerURL(a);
    if (u.ok()) {
      urls.push_back(*u);
    } else {
      // A bad address is skipped as long as another one parses; only when none does is the last
      // error shown.
      last = u.error();
    }
  }
  std::thread loop;
  if (!urls.empty()) {
    loop = std::thread([this, ctx, urls] { serverLoop(ctx, urls); });
  } else if (last) {
    setServer(nullptr, "error", last.Message());
  } else {
    setServer(nullptr, "off", "");
  }
  changed();

  ctx.WaitDone();
  if (lan.joinable()) lan.join();
  if (loop.joinable()) loop.join();
  {
    std::lock_guard<std::mutex> lk(mu_);
    connectedVia_.clear();
  }
  setServer(nullptr, "off", "");
}

// Signs in to one of the addresses in up to two passes: first those that answer a probe, in the
// order the queue hands them over, then, if no probe succeeded, each address in turn. A final
// error or a cancelled ctx ends either pass at once.
base::Result<std::pair<std::shared_ptr<sig::Client>, std::string>> Service::dialAny(
    const base::Context& ctx, const std::vector<std::string>& urls) {
  std::string platform, version;
  {
    std::lock_guard<std::mutex> lk(mu_);
    platform = platform_.empty() ? std::string(update::kPlatformKey) : platform_;
    version = version_;
  }
  auto dial = [&](const std::string& url, base::Clock::duration limit) {
    auto [dctx, cancel] = base::WithTimeout(ctx, limit);
    auto c = sig::DialApp(dctx, url, *ident_, platform, version);
    cancel();
    return c;
  };
  using Out = std::pair<std::shared_ptr<sig::Client>, std::string>;

  if (urls.size() > 1) {
    auto [pctx, pcancel] = base::WithTimeout(ctx, 4s);
    auto q = probeServers(pctx, urls);
    bool tried = false;
    base::Error lastErr;
    while (auto r = q->Pop()) {
      if (r->Err) continue;
      tried = true;
      auto c = dial(r->URL, 10s);
      if (c.ok()) {
        log_->Info("server address chosen",
                   {{"url", r->URL},
                    {"answered_in", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::round<std::chrono::milliseconds>(r->RTT))}});
        pcancel();
        return Out{*c, r->URL};
      }
      if (IsFinal(c.error()) || ctx.Cancelled()) {
        pcancel();
        return c.error();
      }
      lastErr = c.error();
    }
    pcancel();
    // Some address answered but none accepted the sign-in: its error is returned, and the slower
    // pass below is left out.
    if (tried) return lastErr;
  }

  std::string good;
  {
    std::lock_guard<std::mutex> lk(mu_);
    good = lastGood_;
  }
  std::vector<std::string> order;
  // The last good address goes first: A, B, C with B good are tried as B, A, C.
  if (std::find(urls.begin(), urls.end(), good) != urls.end()) order.push_back(good);
  for (const auto& u : urls) {
    if (u != good) order.push_back(u);
  }
  base::Error lastErr;
  for (const auto& u : order) {
    // With several addresses each gets less time, so that a dead one does not hold up the rest:
    // three of them take up to 18s here, after up to 4s of probing.
    auto c = dial(u, urls.size() == 1 ? 15s : 6s);
    if (c.ok()) return Out{*c, u};
    if (IsFinal(c.error()) || ctx.Cancelled()) return c.error();
    lastErr = c.error();
  }
  return lastErr;
}

std::string Service::fasterServer(const base::Context& ctx, const std::vector<std::string>& urls,
                                  const std::string& current) {
  auto results = measureServers(ctx, urls);
  std::string to = pickFaster(results, current);
  if (to.empty()) return "";
  auto ms = [](std::chrono::nanoseconds d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  auto cur = std::find_if(results.begin(), results.end(),
                          [&](const ProbeResult& r) { return r.URL == current; });
  log_->Info("moving to a faster server address", {{"from", current},
                                                   {"from_ms", ms(cur->RTT)},
                                                   {"to", to},
                                                   {"to_ms", ms(results.front().RTT)}});
  return to;
}

// Each outer pass is one connection: dial until signed in, serve its queues until the client is
// done, then decide whether to dial again.
void Service::serverLoop(const base::Context& ctx, const std::vector<std::string>& urls) {
  for (;;) {
    base::Clock::duration pause = 1s;
    std::shared_ptr<sig::Client> client;
    std::string url;
    for (;;) {
      if (ctx.Cancelled()) return;
      setServer(nullptr, "connecting", "");
      auto r = dialAny(ctx, urls);
      if (r.ok()) {
        std::tie(client, url) = *r;
        break;
      }
      if (ctx.Cancelled()) return;
      setServer(nullptr, "error", friendlyServerError(r.error()));
      if (IsFinal(r.error())) return;
      bool waited = opts_.Pause ? opts_.Pause(ctx, pause) : ctx.Sleep(pause);
      if (!waited || ctx.Cancelled()) return;
      // The waits run 1, 2, 4, 8, 16, then 30s (32 capped), and start again at 1s after a
      // connection.
      pause = std::min<base::Clock::duration>(pause * 2, 30s);
    }

    {
      std::lock_guard<std::mutex> lk(mu_);
      id_ = client->ID();
      lastGood_ = url;
      connectedVia_ = url;
    }
    setServer(client, "online", "");
    if (client->Update()) offered(*client->Update(), url);

    auto tick = base::Clock::now() + opts_.FasterCheck;
    for (;;) {
      // The client's end comes before its queues: a closed queue would otherwise be ready
      // over and over.
      const base::Waitable* w[] = {&ctx.Done(), &client->Done(), &client->Incoming(),
                                   &client->Updates()};
      int i = base::WaitAny(w, tick);
      if (i == 0) {
        client->Close();
        return;
      }
      if (i == 1) break;
      if (i == 2) {
        if (auto req = client->Incoming().TryPop()) {
          if (!admit(req->Session, req->PeerID)) {
            log_->Warn("too many viewers still to authenticate; incoming request declined",
                       {{"peer", req->PeerID}});
            req->Decline("busy");
            continue;
          }
          auto s = req->Accept();
          if (s.ok()) {
            auto sess = *s;
            spawn([this, ctx, sess] { serve(ctx, sess); });
          } else {
            // Gives back the place admit took, since no serve starts for this request.
            leaveShare(req->Session);
          }
        }
      } else if (i == 3) {
        if (auto u = client->Updates().TryPop()) offered(*u, url);
      } else {
        // WaitAny reached the deadline. Measuring runs on this thread, so requests arriving
        // meanwhile wait in the queue.
        tick = base::Clock::now() + opts_.FasterCheck;
        if (urls.size() > 1 && idle()) {
          std::string to = fasterServer(ctx, urls, url);
          if (!to.empty()) {
            {
              std::lock_guard<std::mutex> lk(mu_);
              // Set before the close: once Done ends the inner loop, lastGood_ differing from url
              // marks a deliberate move, which redials without showing an error.
              lastGood_ = to;
            }
            client->Close();
          }
        }
      }
    }

    bool moved = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      connectedVia_.clear();
      moved = lastGood_ != url;
    }
    if (moved) continue;
    base::Error err = client->Err();
    setServer(nullptr, "error", friendlyServerError(err));
    // Any other loss redials at once; the back-off begins only when a dial fails.
    if (IsFinal(err)) return;
  }
}

}  // namespace service

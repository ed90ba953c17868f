/*
 * Builds a running server out of a network listener, the core that handles its connections, a set
 * of metrics and an optional thread that reloads the manifest. Start brings them up in the order
 * they depend on each other, and the listener's hooks then carry requests and new links into the
 * core. One Impl owns the parts; hooks, metric readers and the poller keep plain pointers into it,
 * so they must not outlive it. Close stops the poller first, then the core and the listener.
 */
#include "server/server.h"

#include <limits>
#include <thread>

#include "base/context.h"
#include "base/fs.h"
#include "server/core.h"
#include "server/directory.h"
#include "server/metrics.h"
#include "server/net.h"
#include "server/web.h"

namespace server {

// The network core and the logic it serves. The listener goes last: the core's timers live
// on its event loop. The metrics go after it: their readers look at both, and the listener
// serves the page until it is closed.
struct Server::Impl {
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  std::unique_ptr<net::Listener> listener;
  std::unique_ptr<Core> core;
  base::LoggerPtr log;
  Config cfg;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  // Must be joined before Impl is destroyed, since destroying a joinable std::thread terminates
  // the process; Close does that.
  std::thread poller;
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() {
  Close();
}

namespace {

// The states on the metrics page, read as it is asked for. The counters of events are the
// core's own (metrics.h).
void AddMetrics(Server::Impl& im) {
  // The readers below capture these plain pointers and use them at each reading, so the core and
  // the listener must already be set here and must not be replaced later.
  Metrics& m = *im.metrics;
  Core* core = im.core.get();
  net::Listener* l = im.listener.get();
  auto gauge = [&m](const char* name, const char* help, Metrics::Read read) {
    (void)m.AddGauge(name, help, std::move(read));
  };
  gauge("corvane_signal_devices_online", "Devices signed in.",
        [core] { return static_cast<double>(core->Count().online); });
  gauge("corvane_signal_requests_pending", "Connect requests not answered yet.",
        [core] { return static_cast<double>(core->Count().pending); });
  gauge("corvane_signal_sessions_open", "Sessions accepted and not closed.",
        [core] { return static_cast<double>(core->Count().active); });
  gauge("corvane_signal_connections", "TCP connections open on the public address.",
        [l] { return static_cast<double>(l->stats().open); });
  gauge("corvane_signal_queued_bytes", "Bytes waiting to be sent, on all connections.",
        [l] { return static_cast<double>(l->stats().queuedBytes); });
  (void)m.AddCounter("corvane_signal_connections_accepted_total",
                     "TCP connections taken on the public address.",
                     [l] { return static_cast<double>(l->stats().accepted); });
  (void)m.AddCounter("corvane_signal_connections_refused_total",
                     "TCP connections closed as soon as accepted, by the limit they met.",
                     [l] { return static_cast<double>(l->stats().refusedFull); },
                     {{"reason", "max_conns"}});
  (void)m.AddCounter("corvane_signal_connections_refused_total", "",
                     [l] { return static_cast<double>(l->stats().refusedPerAddress); },
                     {{"reason", "max_conns_per_ip"}});
  (void)m.AddCounter("corvane_signal_connections_dropped_total",
                     "Connections closed because what waited to be sent to them passed its bounds.",
                     [l] { return static_cast<double>(l->stats().dropped); });
  gauge("corvane_signal_resident_memory_bytes", "Resident memory of the process.", ResidentBytes);
  gauge("corvane_signal_open_fds", "File descriptors the process has open.", OpenFds);
  const Directory* dir = &core->directory();
  // The Redis gauges and the counters for sessions across instances are registered in shared mode
  // only, so a single instance's page does not have them.
  if (dir->Shared()) {
    gauge("corvane_signal_redis_up", "1 while Redis answers (sign-ins need it), else 0.",
          [dir] { return dir->Reachable() ? 1.0 : 0.0; });
    gauge("corvane_signal_redis_rtt_seconds", "Median round trip of the recent pings to Redis.",
          [dir] {
            // A median of 2.5 ms is reported as 0.0025 s; with no answer yet the gauge reads NaN,
            // which can't be mistaken for a very fast round trip.
            double ms = dir->MedianRttMs();  // negative before the first answer
            return ms < 0 ? std::numeric_limits<double>::quiet_NaN() : ms / 1000;
          });
    (void)m.AddCounter(
        "corvane_signal_shared_sessions_ended_total",
        "Sessions across instances ended by the server: their signals found no room on the way "
        "(overloaded), or messages between the instances were lost (interrupted).",
        [&m] { return static_cast<double>(m.endedOverloaded.Value()); },
        {{"reason", "overloaded"}});
    (void)m.AddCounter("corvane_signal_shared_sessions_ended_total", "",
                       [&m] { return static_cast<double>(m.endedInterrupted.Value()); },
                       {{"reason", "interrupted"}});
    (void)m.AddCounter("corvane_signal_shared_gaps_total",
                       "Times messages from or to another instance were found lost.",
                       [&m] { return static_cast<double>(m.gaps.Value()); });
  }
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(Config cfg) {
  auto im = std::make_shared<Impl>();
  // Moved into Impl first, because the reference c, the core and the poller all use this copy from
  // here on.
  im->cfg = std::move(cfg);
  im->log = base::OrDefault(im->cfg.logger);
  const Config& c = im->cfg;
  net::Options o;
  o.listen = c.listen;
  o.threads = c.threads > 0 ? c.threads : static_cast<int>(std::thread::hardware_concurrency());
  // Kept aside, like maxConns below, for the log line at the end: by then o has been moved into
  // the listener.
  const int threads = o.threads;
  o.maxConns = c.maxConns ? c.maxConns : DefaultMaxConns();
  const size_t maxConns = o.maxConns;
  o.maxConnsPerAddress = c.maxConnsPerIP;
  o.headerTimeout = c.headerTimeout;
  o.pingInterval = c.pingInterval;
  o.writeTimeout = c.writeTimeout;
  o.maxMessage = c.maxMessage;
  o.queueMessages = c.queueSize;
  o.queueBytes = c.queueBytes;
  o.queueBytesTotal = c.queueBytesTotal;
  o.logger = im->log;
  o.adminListen = c.metrics;
  // One name alone is enough to enter here, and both files are then read, so a certificate set
  // without its key does not quietly fall back to plain WebSocket.
  if (!c.certFile.empty() || !c.keyFile.empty()) {
    auto cert = base::ReadFile(c.certFile);
    if (!cert) return cert.error();
    auto key = base::ReadFile(c.keyFile);
    if (!key) return key.error();
    o.certPEM = *cert;
    o.keyPEM = *key;
  }
  // The hooks get a plain pointer because Impl owns the listener that holds them: a shared_ptr in
  // them would be a cycle, and Impl would never be freed.
  Impl* raw = im.get();
  net::Hooks h;
  // Connections are taken only once the core is there (Accept below).
  h.http = [raw](const std::string& method, const std::string& path) {
    return raw->core->Http(method, path);
  };
  // With the web viewer off the hook stays unset.
  if (c.web) h.page = [](const net::PageRequest& r) { return web::Serve(r); };
  h.open = [raw](const net::LinkPtr& l) { return raw->core->Accept(l); };
  h.shrink = [raw] { raw->core->Shrink(); };
  h.admin = [raw](const std::string&, const std::string& path) {
    net::HttpReply r;
    if (path != "/metrics") return r;
    r.status = 200;
    r.body = raw->metrics->Render();
    r.contentType = "text/plain; version=0.0.4; charset=utf-8";
    return r;
  };
  // The listener comes before the core, which needs its timers.
  auto l = net::Listener::Start(std::move(o), std::move(h));
  if (!l) return l.error();
  im->listener = std::move(*l);
  auto core = Core::Open(im->cfg, &im->listener->timers(), im->metrics);
  if (!core) return core.error();
  im->core = std::move(*core);
  // Needs both the listener and the core, and runs before connections are let in.
  AddMetrics(*im);
  im->listener->Accept();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Both are stored before the poller starts, since its thread reads ctx from Impl and Close needs
  // cancel to end its sleep.
  im->ctx = ctx;
  im->cancel = cancel;
  if (!im->cfg.manifest.empty()) {
    // Sleeps before each load, so the first reload comes one manifestPoll after the start (10 s by
    // default). The loop ends when Sleep returns false.
    im->poller = std::thread([raw] {
      while (raw->ctx.Sleep(raw->cfg.manifestPoll)) raw->core->LoadManifest(false);
    });
  }
  im->log->Info("signaling server listening",
                {{"addr", im->listener->Addr()}, {"threads", threads}, {"max_conns", maxConns}});
  if (im->listener->AdminPort())
    im->log->Info("metrics served", {{"addr", im->listener->AdminAddr() + "/metrics"}});
  return std::make_unique<Server>(std::move(im));
}

std::string Server::Addr() const {
  return impl_->listener ? impl_->listener->Addr() : "";
}
int Server::Port() const {
  return impl_->listener ? impl_->listener->Port() : 0;
}
std::string Server::MetricsAddr() const {
  return impl_->listener ? impl_->listener->AdminAddr() : "";
}
int Server::MetricsPort() const {
  return impl_->listener ? impl_->listener->AdminPort() : 0;
}
Metrics& Server::metrics() {
  return *impl_->metrics;
}

// Relies on the core being set, which holds for a Server returned by Start.
bool Server::Healthy() const {
  return impl_->core->directory().Reachable();
}
const Directory& Server::directory() const {
  return impl_->core->directory();
}

// Runs from the destructor too, even after an explicit call; the poller is then no longer joinable
// and is not joined twice.
base::Error Server::Close() {
  Impl* im = impl_.get();
  if (im->cancel) im->cancel();
  // Joined before the core is closed, so that no manifest load runs on a closing core. A load
  // already under way is waited for.
  if (im->poller.joinable()) im->poller.join();
  if (!im->core) return {};
  im->core->Close();
  if (im->listener) im->listener->Close();
  // Comes after the listener is closed, because until then its hooks may still call into the core.
  // The core object itself is kept, so Healthy and directory still have something to read.
  im->core->Clear();
  return {};
}

}  // namespace server

#include "server/server.h"

#include <thread>

#include "base/context.h"
#include "base/fs.h"
#include "server/core.h"
#include "server/directory.h"
#include "server/net.h"

namespace server {

// The network core and the logic it serves. The listener goes last: the core's timers live
// on its event loop.
struct Server::Impl {
  std::unique_ptr<net::Listener> listener;
  std::unique_ptr<Core> core;
  base::LoggerPtr log;
  Config cfg;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::thread poller;
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() {
  Close();
}

base::Result<std::unique_ptr<Server>> Server::Start(Config cfg) {
  auto im = std::make_shared<Impl>();
  im->cfg = std::move(cfg);
  im->log = base::OrDefault(im->cfg.logger);
  const Config& c = im->cfg;
  net::Options o;
  o.listen = c.listen;
  o.threads = c.threads > 0 ? c.threads : static_cast<int>(std::thread::hardware_concurrency());
  const int threads = o.threads;
  o.maxConns = c.maxConns;
  o.maxConnsPerAddress = c.maxConnsPerIP;
  o.headerTimeout = c.headerTimeout;
  o.pingInterval = c.pingInterval;
  o.writeTimeout = c.writeTimeout;
  o.maxMessage = c.maxMessage;
  o.queueMessages = c.queueSize;
  o.queueBytes = c.queueBytes;
  o.queueBytesTotal = c.queueBytesTotal;
  o.logger = im->log;
  if (!c.certFile.empty() || !c.keyFile.empty()) {
    auto cert = base::ReadFile(c.certFile);
    if (!cert) return cert.error();
    auto key = base::ReadFile(c.keyFile);
    if (!key) return key.error();
    o.certPEM = *cert;
    o.keyPEM = *key;
  }
  Impl* raw = im.get();
  net::Hooks h;
  // Connections are taken only once the core is there (Accept below).
  h.http = [raw](const std::string& method, const std::string& path) {
    return raw->core->Http(method, path);
  };
  h.open = [raw](const net::LinkPtr& l) { return raw->core->Accept(l); };
  h.shrink = [raw] { raw->core->Shrink(); };
  auto l = net::Listener::Start(std::move(o), std::move(h));
  if (!l) return l.error();
  im->listener = std::move(*l);
  auto core = Core::Open(im->cfg, &im->listener->timers());
  if (!core) return core.error();
  im->core = std::move(*core);
  im->listener->Accept();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  im->ctx = ctx;
  im->cancel = cancel;
  if (!im->cfg.manifest.empty()) {
    im->poller = std::thread([raw] {
      while (raw->ctx.Sleep(raw->cfg.manifestPoll)) raw->core->LoadManifest(false);
    });
  }
  im->log->Info("signaling server listening",
                {{"addr", im->listener->Addr()}, {"threads", threads}});
  return std::make_unique<Server>(std::move(im));
}

std::string Server::Addr() const {
  return impl_->listener ? impl_->listener->Addr() : "";
}
int Server::Port() const {
  return impl_->listener ? impl_->listener->Port() : 0;
}

bool Server::Healthy() const {
  return impl_->core->directory().Reachable();
}
const Directory& Server::directory() const {
  return impl_->core->directory();
}

base::Error Server::Close() {
  Impl* im = impl_.get();
  if (im->cancel) im->cancel();
  if (im->poller.joinable()) im->poller.join();
  if (!im->core) return {};
  im->core->Close();
  if (im->listener) im->listener->Close();
  im->core->Clear();
  return {};
}

}  // namespace server

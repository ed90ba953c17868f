/*
 * Sets up the signalling core and answers what does not belong to a single message: update offers,
 * ICE server lists, health checks and update downloads. Core::Open builds the Impl, picks a shared
 * or local directory and loads the manifest; Accept then gives each link a handler that passes its
 * messages and its close on to the Impl. offerMu guards the offers and the manifest stamp, mu
 * guards the online devices and the closing flag. LoadManifest takes offerMu while it holds mu, so
 * nothing may take them in the opposite order.
 */
#include "server/core_internal.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "server/registry.h"

namespace server {

namespace {

// Encodes the raw digest, not its hex form: 20 bytes of SHA-1 become 28 characters of Base64.
std::string HmacSha1Base64(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// A file name inside the updates directory: one plain path element.
bool SafeName(std::string_view name) {
  // The leading dot rules out "." and ".." along with hidden files, and the loop below rules out
  // separators, so app-1.2.exe passes and ../app does not.
  if (name.empty() || name.front() == '.' || name.size() > 255) return false;
  for (char ch : name)
    if (ch == '/' || ch == '\\' || ch == '%' || static_cast<unsigned char>(ch) < 0x20) return false;
  return true;
}

}  // namespace

// Rereads the manifest when its modification time or size has changed, or always when forced. A
// file that cannot be found gives an empty stamp, which skips the parsing and so withdraws the
// offers; a file that cannot be read or parsed leaves the old offers in place.
void Core::Impl::LoadManifest(bool force) {
  if (cfg.manifest.empty()) return;
  struct stat st {};
  std::string stamp;
  if (::stat(cfg.manifest.c_str(), &st) == 0)
    stamp = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
            std::to_string(st.st_size);
  {
    std::lock_guard<std::mutex> lk(offerMu);
    if (!force && stamp == manifestStamp) return;
    // Stored before the file is read, so a broken manifest is reported once and not tried again
    // until it changes or a load is forced.
    manifestStamp = stamp;
  }
  std::optional<proto::Update> all1;
  std::map<std::string, proto::Update> by;
  if (!stamp.empty()) {
    auto text = base::ReadFile(cfg.manifest);
    auto j = text ? base::ParseJson(*text) : base::Result<base::Json>(text.error());
    if (!j || !j->is_object()) {
      log->Warn(
          "cannot read update manifest",
          {{"path", cfg.manifest}, {"err", j ? base::Error::New("not an object") : j.error()}});
      return;
    }
    // A version at the top level marks a single offer for every platform; otherwise each key is a
    // platform name. An entry that does not decode is left out and the others still count.
    if (j->contains("version")) {
      auto u = proto::DecodeUpdate(base::DumpJson(*j));
      if (u) all1 = *u;
    } else {
      for (auto& [platform, v] : j->items()) {
        auto u = proto::DecodeUpdate(base::DumpJson(v));
        if (u) by[platform] = *u;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lk(offerMu);
    offerAll = all1;
    offerBy = by;
  }
  log->Info("update manifest loaded", {{"path", cfg.manifest}});
  // Devices online now get the new offer too.
  std::lock_guard<std::mutex> lk(mu);
  for (auto& [_, c] : online) {
    auto u = OfferFor(*c);
    // lastOffer keeps a device from being sent the same version again when the manifest is
    // reloaded.
    if (u && u->Version != c->lastOffer) {
      c->lastOffer = u->Version;
      auto m = Msg("update");
      m.Update = *u;
      Send(c, m);
    }
  }
}

// An offer for the device's platform replaces the general one, and it is returned only if its
// version is above the device's own: a device on 1.2.0 is offered 1.3.0, one already on 1.3.0 gets
// nothing. Takes offerMu, so the caller must not hold it.
std::optional<proto::Update> Core::Impl::OfferFor(const Conn& c) {
  std::lock_guard<std::mutex> lk(offerMu);
  std::optional<proto::Update> u = offerAll;
  if (auto it = offerBy.find(c.platform); it != offerBy.end()) u = it->second;
  if (u && !u->Version.empty() && proto::CompareVersions(c.appVersion, u->Version) < 0) return u;
  return std::nullopt;
}

std::vector<proto::ICEServer> Core::Impl::ICEFor(const Conn& c) {
  auto list = cfg.iceServers;
  if (!cfg.turnURLs.empty() && !cfg.turnSecret.empty()) {
    // The user name is the expiry in Unix seconds and the connection's ID, and the password is its
    // HMAC under the shared secret, so a TURN server with that secret can check both without
    // asking here. At 1700000000 with a lifetime of 86400, ID abc gets 1700086400:abc.
    auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch() + cfg.turnTTL)
                      .count();
    proto::ICEServer s;
    s.URLs = cfg.turnURLs;
    s.Username = std::to_string(expiry) + ":" + c.id;
    s.Credential = HmacSha1Base64(cfg.turnSecret, s.Username);
    list.push_back(std::move(s));
  }
  return list;
}

net::HttpReply Core::Impl::Http(const std::string& method, const std::string& path) {
  net::HttpReply r;
  if (path == "/healthz") {
    r.status = 200;
    r.body = "ok\n";
    if (!dir->Reachable()) {
      r.status = 503;
      r.body = "redis unreachable\n";
    }
    return r;
  }
  for (std::string_view prefix : {"/updates/", "/download/"}) {
    if (path.rfind(prefix, 0) != 0) continue;
    std::string name = path.substr(prefix.size());
    if (method != "GET" && method != "HEAD") {
      r.status = 405;
      r.body = "method not allowed\n";
      return r;
    }
    // Leaves the loop for the default reply, so a refused name is answered just like an unknown
    // path.
    if (cfg.updatesDir.empty() || !SafeName(name)) break;
    r.status = 200;
    r.file = base::JoinPath(cfg.updatesDir, name);
    r.contentType = "application/octet-stream";
    return r;
  }
  return r;
}

namespace {

// Passes a link's messages to the server.
class ConnHandler final : public net::Handler {
 public:
  // The weak pointer keeps a link from holding the server alive; once the Impl has gone, messages
  // and closes are dropped.
  ConnHandler(std::weak_ptr<Core::Impl> srv, ConnPtr c) : srv_(std::move(srv)), c_(std::move(c)) {}
  void OnMessage(std::string text) override {
    if (auto s = srv_.lock()) s->OnMessage(c_, std::move(text));
  }
  void OnClose() override {
    if (auto s = srv_.lock()) s->Unregister(c_);
  }

 private:
  std::weak_ptr<Core::Impl> srv_;
  ConnPtr c_;
};

}  // namespace

// Returns null once closing has begun. The Impl must be owned by a shared_ptr, as Core::Open makes
// it, or weak_from_this would give handlers that reach nothing.
std::shared_ptr<net::Handler> Core::Impl::Open(const net::LinkPtr& link) {
  {
    std::lock_guard<std::mutex> lk(mu);
    if (closing) return nullptr;
  }
  auto c = std::make_shared<Conn>();
  c->link = link;
  c->ip = link->IP();
  c->ipKey = link->Key();
  link->SetIdle(cfg.signInTimeout);
  return std::make_shared<ConnHandler>(weak_from_this(), c);
}

Core::Core(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Close may already have been called through Core::Close, so Impl::Close has to bear a second
// call.
Core::~Core() {
  impl_->Close();
}

base::Result<std::unique_ptr<Core>> Core::Open(Config cfg, net::Timers* timers,
                                               std::shared_ptr<Metrics> metrics) {
  auto im = std::make_shared<Impl>(std::move(cfg), timers);
  im->metrics = metrics ? std::move(metrics) : std::make_shared<Metrics>();
  im->log = base::OrDefault(im->cfg.logger);
  // A Redis URL alone selects shared mode, and dataDir is then not opened. cfg was moved into the
  // Impl, so the settings are read from im->cfg from here on.
  if (!im->cfg.redis.empty()) {
    SharedOptions so;
    so.url = im->cfg.redis;
    so.ttl = im->cfg.redisTTL;
    so.window = im->cfg.redisWindow;
    so.hooks = im->Hooks();
    so.log = im->log;
    auto d = SharedDirectory(std::move(so));
    if (!d) return d.error();
    im->dir = std::move(*d);
    im->log->Info("shared mode", {{"instance", im->dir->Instance()}});
  } else {
    auto reg = Registry::Open(im->cfg.dataDir, im->log);
    if (!reg) return reg.error();
    im->dir = LocalDirectory(std::move(*reg));
  }
  // The crypto library sets itself up on first use: its algorithm tables, its random
  // generator, a few thousand small records that stay for the life of the process. Made on
  // the first sign-in, they would lie among the first connections' buffers and keep pages of
  // them from going back to the system once those connections have gone; made here, before
  // any connection, they lie together.
  {
    auto k = base::Ed25519Generate();
    (void)base::Ed25519Verify(k.Public(), "warm-up", base::Ed25519Sign(k.priv, "warm-up"));
    (void)base::randHex(16);
    if (!im->cfg.turnSecret.empty()) (void)HmacSha1Base64(im->cfg.turnSecret, "warm-up");
  }
  im->LoadManifest(true);
  // Armed after the last step that can return an error, so no timer is left behind for an Impl
  // that is being dropped.
  im->ArmSweep();
  return std::make_unique<Core>(std::move(im));
}

std::shared_ptr<net::Handler> Core::Accept(const net::LinkPtr& link) {
  return impl_->Open(link);
}
net::HttpReply Core::Http(const std::string& method, const std::string& path) {
  return impl_->Http(method, path);
}
void Core::LoadManifest(bool force) {
  impl_->LoadManifest(force);
}
void Core::Sweep() {
  impl_->Sweep();
}
void Core::Shrink() {
  impl_->Sweep(true);
  impl_->dir->ReleaseMemory();
  // The network core may have started a new generation of its event loop for what comes;
  // the sweep timer moves there, so that the old one can go (net.h).
  impl_->ArmSweep();
}
const Directory& Core::directory() const {
  return *impl_->dir;
}
Core::Counts Core::Count() {
  return impl_->Count();
}
void Core::Close() {
  impl_->Close();
}
void Core::Clear() {
  impl_->Clear();
}

}  // namespace server

#include "server/web.h"

#include <array>
#include <string_view>

#include "base/crypto.h"
#include "base/strings.h"

namespace server::page {
std::string_view EmbeddedFile(std::string_view name, bool* ok);
std::string_view EmbeddedName(unsigned i);
}  // namespace server::page

namespace server::web {
namespace {

// The page's own files; nothing else of the embedded set is served.
constexpr std::array<std::string_view, 3> kExts = {".js", ".css", ".html"};

std::string_view ContentType(std::string_view name) {
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "text/html; charset=utf-8";
}

bool PageFile(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "index.html")
    return false;
  for (auto e : kExts)
    if (name.ends_with(e)) return true;
  return false;
}

bool Loopback(std::string_view host) {
  // The Host header as the browser wrote the address: a browser treats only these names as
  // secure over plain HTTP.
  std::string h;
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    h = std::string(host.substr(0, end == std::string_view::npos ? host.size() : end + 1));
  } else {
    h = std::string(host.substr(0, host.find(':')));
  }
  h = base::ToLower(h);
  if (h == "localhost" || h.ends_with(".localhost") || h == "[::1]") return true;
  // 127.0.0.0/8, written as a dotted quad.
  if (h.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

// The Host header only where it is a plain host[:port] (it goes into a header of the reply).
bool PlainHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

std::string HashOf(std::string_view data) {
  return base::HexEncode(std::string_view(base::Sha256(data)).substr(0, 12));
}

struct Built {
  std::string hash;   // over every file the page loads
  std::string index;  // "/" with its links pointing under /a/<hash>/
  std::string etag;
};

const Built& Page() {
  static const Built b = [] {
    Built r;
    bool ok = false;
    std::string_view index = page::EmbeddedFile("index.html", &ok);
    std::string all(index);
    for (unsigned i = 0;; ++i) {
      std::string_view name = page::EmbeddedName(i);
      if (name.empty()) break;
      all += name;
      all += '\0';
      all += page::EmbeddedFile(name, nullptr);
    }
    r.hash = HashOf(all);
    std::string s(index);
    // The page names its files relatively; under /a/<hash>/ their own imports follow.
    const std::string prefix = "a/" + r.hash + "/";
    for (std::string_view attr : {"href=\"", "src=\""}) {
      size_t at = 0;
      while ((at = s.find(attr, at)) != std::string::npos) {
        at += attr.size();
        size_t end = s.find('"', at);
        if (end == std::string::npos) break;
        std::string_view ref(s.data() + at, end - at);
        if (PageFile(ref)) {
          s.insert(at, prefix);
          at += prefix.size();
        }
      }
    }
    // Tells the page it signs in and signals over this server, not the application's bridge.
    const std::string mark = "<meta name=\"corvane-transport\" content=\"web\">\n";
    size_t head = s.find("<head>");
    if (head != std::string::npos) s.insert(head + 6, "\n" + mark);
    r.index = std::move(s);
    r.etag = "\"" + HashOf(r.index) + "\"";
    return r;
  }();
  return b;
}

void Common(net::HttpReply& r) {
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
}

std::string Csp(const net::PageRequest& req) {
  // Only this origin: its files, and its WebSocket (named as well, for browsers whose 'self'
  // does not cover ws:/wss:). Pictures and saved files are blob: and data: URLs of the page.
  std::string ws;
  if (PlainHost(req.host)) ws = std::string(req.tls ? " wss://" : " ws://") + req.host;
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
         "media-src 'self' blob:; connect-src 'self'" +
         ws + "; worker-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace

const std::string& AssetHash() {
  return Page().hash;
}

std::optional<net::HttpReply> Serve(const net::PageRequest& req) {
  const bool asset = req.path.rfind("/a/", 0) == 0;
  if (req.path != "/" && req.path != "/index.html" && !asset) return std::nullopt;
  net::HttpReply r;
  Common(r);
  if (!req.tls && !Loopback(req.host)) {
    r.status = 403;
    r.body = std::string(kNeedsTLS) + "\n";
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  }
  const Built& b = Page();
  if (!asset) {
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.headers.emplace_back("ETag", b.etag);
    r.headers.emplace_back("Content-Security-Policy", Csp(req));
    if (req.ifNoneMatch == b.etag) {
      r.status = 304;
      r.body.clear();
      return r;
    }
    r.status = 200;
    r.body = b.index;
    r.contentType = "text/html; charset=utf-8";
    return r;
  }
  std::string_view rest = std::string_view(req.path).substr(3);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return r;  // 404
  std::string_view hash = rest.substr(0, slash), name = rest.substr(slash + 1);
  bool ok = false;
  std::string_view data;
  if (PageFile(name)) data = page::EmbeddedFile(name, &ok);
  if (!ok) return r;
  if (hash != b.hash) {
    // An older page asking for its files after an update: the current ones, not kept.
    r.headers.emplace_back("Cache-Control", "no-store");
  } else {
    r.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
  }
  r.status = 200;
  r.body = std::string(data);
  r.contentType = std::string(ContentType(name));
  return r;
}

}  // namespace server::web

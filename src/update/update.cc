#include "update/update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>
#include <cstdio>
#include <mutex>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"

#ifndef CORVANE_RELEASE_KEY
#define CORVANE_RELEASE_KEY ""
#endif

namespace update {
namespace {

std::mutex g_key_mu;
std::optional<std::string> g_key_override;

base::Error Errf(std::string msg) { return base::Error::New("update: " + std::move(msg)); }

// A URI reference split into its parts (RFC 3986, section 3).
struct Ref {
  std::string scheme;
  bool hasAuthority = false;
  std::string authority;
  std::string path;
  std::string query;  // without '?'
  bool hasQuery = false;
};

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::optional<Ref> ParseRef(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  }
  Ref r;
  if (auto h = s.find('#'); h != std::string_view::npos) s = s.substr(0, h);
  auto colon = s.find(':');
  auto delim = s.find_first_of("/?");
  if (colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim)) {
    if (!ValidScheme(s.substr(0, colon))) return std::nullopt;
    r.scheme = base::ToLower(s.substr(0, colon));
    s = s.substr(colon + 1);
  }
  if (s.substr(0, 2) == "//") {
    s = s.substr(2);
    auto end = s.find_first_of("/?");
    r.hasAuthority = true;
    r.authority = std::string(s.substr(0, end));
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    r.hasQuery = true;
    r.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  r.path = std::string(s);
  return r;
}

// Removes "." and ".." segments (RFC 3986, section 5.2.4).
std::string RemoveDotSegments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  bool trailing = false;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    trailing = false;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else if (!(seg.empty() && i == 0)) {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (auto& s : out) r += "/" + s;
  if (trailing || r.empty()) r += "/";
  return r;
}

// The last element of a path, like a shell's basename: trailing slashes dropped, "." for
// an empty path and "/" for a path of slashes only.
std::string BaseName(std::string p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  if (auto s = p.rfind('/'); s != std::string::npos) p = p.substr(s + 1);
  return p.empty() ? "/" : p;
}

std::string ToHex(const std::string& b) { return base::HexEncode(b); }

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct Transfer {
  int fd = -1;
  int64_t limit = 0;  // bytes to keep: size + 1
  int64_t written = 0;
  int writeErrno = 0;
  std::string statusLine;
  const base::Context* ctx = nullptr;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after a redirect or an interim answer) replaces the earlier line.
    std::string_view l = base::TrimSpace(line);
    auto sp = l.find(' ');
    t->statusLine = sp == std::string_view::npos ? std::string() : std::string(l.substr(sp + 1));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t total = size * n;
  int64_t room = t->limit - t->written;
  size_t take = room <= 0 ? 0 : static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(total)));
  size_t off = 0;
  while (off < take) {
    ssize_t w = ::write(t->fd, data + off, take - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->writeErrno = errno;
      return 0;
    }
    off += static_cast<size_t>(w);
  }
  t->written += static_cast<int64_t>(take);
  // Stopping one byte past the announced size is enough to know the answer is too long.
  return take < total ? CURL_WRITEFUNC_ERROR : total;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Cancelled() ? 1 : 0;
}

}  // namespace

std::optional<std::string> publicKey() {
  std::string text;
  {
    std::lock_guard<std::mutex> lk(g_key_mu);
    text = g_key_override ? *g_key_override : std::string(CORVANE_RELEASE_KEY);
  }
  auto key = base::Base64Decode(base::TrimSpace(text));
  if (!key || key->size() != 32) return std::nullopt;
  return key;
}

void SetReleaseKeyForTesting(std::optional<std::string> base64) {
  std::lock_guard<std::mutex> lk(g_key_mu);
  g_key_override = std::move(base64);
}

std::string SignedText(std::string_view platform, std::string_view version,
                       std::string_view digestHex) {
  std::string s = "corvane-update-v1\n";
  s += platform;
  s += '\n';
  s += version;
  s += '\n';
  s += digestHex;
  return s;
}

base::Error VerifyFor(std::string_view platform, const std::string& path,
                      const proto::Update& offer) {
  auto key = publicKey();
  if (!key) return Errf("this build has no release key");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  // Stream the file through the digest; never hold the package in memory.
  int64_t total = 0;
  base::Sha256Stream sha;
  char buf[1 << 16];
  for (;;) {
    int64_t room = kMaxSize + 1 - total;
    if (room <= 0) break;
    ssize_t r = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(room, sizeof buf)));
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::PathError("read", path, e);
    }
    if (r == 0) break;
    sha.Update(std::string_view(buf, static_cast<size_t>(r)));
    total += r;
  }
  ::close(fd);
  if (total != offer.Size) {
    return Errf("size " + std::to_string(total) + ", expected " + std::to_string(offer.Size));
  }
  std::string hex = ToHex(sha.Final());
  if (base::ToLower(offer.SHA256) != hex) return Errf("checksum mismatch");
  auto sig = base::Base64Decode(base::TrimSpace(offer.Signature));
  if (!sig || !base::Ed25519Verify(*key, SignedText(platform, offer.Version, hex), *sig)) {
    return Errf("signature is not from Kestrowan's release key");
  }
  return {};
}

base::Result<std::string> DownloadFor(const base::Context& ctx, std::string_view platform,
                                      const std::string& server, const proto::Update& offer,
                                      const std::string& dir) {
  if (offer.Size < 1 || offer.Size > kMaxSize) {
    return Errf("unreasonable size " + std::to_string(offer.Size));
  }
  auto srv = ParseRef(server);
  if (!srv || srv->scheme.empty()) {
    return base::Error::New("parse " + base::Quote(server) + ": invalid server address");
  }
  if (srv->scheme == "ws") srv->scheme = "http";
  if (srv->scheme == "wss") srv->scheme = "https";

  auto ref = ParseRef(offer.URL);
  if (!ref || !ref->scheme.empty() ||
      !(ref->path.starts_with("/updates/") || ref->path.starts_with("/download/"))) {
    return Errf("bad download path");
  }
  std::string target = srv->scheme + "://" + (ref->hasAuthority ? ref->authority : srv->authority) +
                       RemoveDotSegments(ref->path) + (ref->hasQuery ? "?" + ref->query : "");

  if (base::Error e = base::MkdirAll(dir, 0700)) return e;
  std::string name = BaseName(ref->path);
  // ".." would name the folder above the update folder; it is no package name either.
  if (name == "." || name == "/" || name == ".." || name.find('\\') != std::string::npos ||
      name.find(':') != std::string::npos) {
    return Errf("bad file name");
  }
  std::string pkg = base::JoinPath(dir, name);
  std::string part = pkg + ".part";

  static CurlGlobal global;
  auto [dctx, cancel] = base::WithTimeout(ctx, std::chrono::minutes(30));
  CURL* curl = curl_easy_init();
  if (!curl) {
    cancel();
    return Errf("download: no HTTP client");
  }
  Transfer t;
  t.limit = offer.Size + 1;
  t.ctx = &dctx;
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
  // Check the status before the body is written anywhere: headers come first, so open the
  // ".part" file lazily on the first body byte of a 200 answer.
  struct Ctx {
    Transfer* t;
    std::string part;
    CURL* curl;
    int openErrno = 0;
    bool badStatus = false;
  } wctx{&t, part, curl};
  auto bodyCb = +[](char* data, size_t size, size_t n, void* user) -> size_t {
    auto* w = static_cast<Ctx*>(user);
    if (w->t->fd < 0) {
      long code = 0;
      curl_easy_getinfo(w->curl, CURLINFO_RESPONSE_CODE, &code);
      if (code != 200) {
        w->badStatus = true;
        return CURL_WRITEFUNC_ERROR;
      }
      w->t->fd = ::open(w->part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (w->t->fd < 0) {
        w->openErrno = errno;
        return CURL_WRITEFUNC_ERROR;
      }
    }
    return OnBody(data, size, n, w->t);
  };
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, bodyCb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &wctx);
  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  cancel();

  auto dropPart = [&] {
    if (t.fd >= 0) ::close(t.fd);
    t.fd = -1;
    ::unlink(part.c_str());
  };
  bool truncatedAtLimit = rc == CURLE_WRITE_ERROR && t.writeErrno == 0 && !wctx.badStatus &&
                          wctx.openErrno == 0 && t.written == t.limit;
  if (rc != CURLE_OK && !truncatedAtLimit && !wctx.badStatus) {
    dropPart();
    if (wctx.openErrno) return base::PathError("open", part, wctx.openErrno);
    if (t.writeErrno) return base::PathError("write", part, t.writeErrno);
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      return base::Error::Wrap("Get " + base::Quote(target) + ": " + dctx.Err().Message(), dctx.Err());
    }
    return base::Error::New("Get " + base::Quote(target) + ": " + curl_easy_strerror(rc));
  }
  if (code != 200 || wctx.badStatus) {
    dropPart();
    std::string status = t.statusLine.empty() ? std::to_string(code) : t.statusLine;
    return Errf("download: " + status);
  }
  if (t.fd < 0) {
    // An empty 200 answer still yields an (empty) package file to verify.
    t.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (t.fd < 0) return base::PathError("open", part, errno);
  }
  if (::close(t.fd) != 0) {
    int e = errno;
    t.fd = -1;
    ::unlink(part.c_str());
    return base::PathError("close", part, e);
  }
  t.fd = -1;
  if (base::Error e = VerifyFor(platform, part, offer)) {
    ::unlink(part.c_str());
    return e;
  }
  if (::rename(part.c_str(), pkg.c_str()) != 0) return base::PathError("rename", part, errno);
  return pkg;
}

base::Result<std::string> Download(const base::Context& ctx, const std::string& server,
                                   const proto::Update& offer, const std::string& dir) {
  return DownloadFor(ctx, kPlatformKey, server, offer, dir);
}

}  // namespace update

// Server addresses: normalising what the user typed, the built-in list, and the parallel
// health probes that pick the fastest reachable server.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/strings.h"
#include "service/service.h"

#ifndef CORVANE_SERVERS
#define CORVANE_SERVERS ""
#endif

namespace service {
namespace {

// ServerURL adds this port only to an address typed without "://" that SplitHostPort rejects. An
// address typed with a scheme keeps its port, or the lack of one.
constexpr std::string_view kDefaultPort = "21116";
// Used twice: as curl's own limit for one request in ProbeOne, and as the deadline measureServers
// puts on the whole pass.
constexpr auto kProbeTimeout = std::chrono::seconds(4);
constexpr size_t kProbeBodyLimit = 4096;

// A "scheme://authority/path?query#fragment" address split into its parts.
struct URL {
  std::string scheme;  // lower case
  std::string userinfo;
  bool hasUser = false;
  std::string host;      // as written, brackets kept around an IPv6 literal
  std::string hostname;  // without brackets or port
  std::string path;
  std::string query;
  bool hasQuery = false;
  std::string fragment;
  bool hasFragment = false;

  // The has flags, not the strings, decide whether a part is written, so an empty but present
  // query ("/ws?") keeps its question mark. Code that drops a part must clear its flag.
  std::string String() const {
    std::string s = scheme + "://";
    if (hasUser) s += userinfo + "@";
    s += host + path;
    if (hasQuery) s += "?" + query;
    if (hasFragment) s += "#" + fragment;
    return s;
  }
};

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// True for empty text as well, which is how ParseAbs accepts an authority without a port.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses an absolute URL with an authority; nullopt when it is malformed.
std::optional<URL> ParseAbs(std::string_view s) {
  // Control characters are refused before anything is split, so they cannot get into any part of
  // the address that is later handed to curl.
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL u;
  // The parts are cut from the outside in: fragment, then query, then path. A '?' or '/' inside
  // the fragment therefore stays there, and a '/' in the query is not taken for the start of the
  // path.
  if (auto h = s.find('#'); h != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(s.substr(h + 1));
    s = s.substr(0, h);
  }
  auto sep = s.find("://");
  if (sep == std::string_view::npos || !ValidScheme(s.substr(0, sep))) return std::nullopt;
  u.scheme = base::ToLower(s.substr(0, sep));
  s = s.substr(sep + 3);
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  auto slash = s.find('/');
  std::string_view auth = s.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(s.substr(slash));
  // The last '@' ends the user part, so an earlier one stays in userinfo. The path is already cut
  // off here, so an '@' in it does no harm.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    u.hasUser = true;
    u.userinfo = std::string(auth.substr(0, at));
    auth = auth.substr(at + 1);
  }
  std::string_view port;
  // Inside brackets colons belong to the host, so the port is looked for only after the closing
  // one. For "[::1]:80" the hostname is "::1" and rest is ":80"; anything but a colon after the
  // bracket makes the address malformed.
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.hostname = std::string(auth.substr(1, close - 1));
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    auto colon = auth.rfind(':');
    // Without a colon, substr(0, npos) takes the whole authority and port stays empty. An empty
    // hostname is let through here; ServerURL is the one that turns it down.
    u.hostname = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
  }
  if (!AllDigits(port)) return std::nullopt;
  for (char c : u.hostname) {
    if (c == ' ' || c == '[' || c == ']' || c == '/' || c == '\\' || c == '@') return std::nullopt;
  }
  u.host = std::string(auth);
  return u;
}

// Splits "host:port" or "[host]:port"; nullopt when no port is given or the form is wrong.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  auto i = s.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!s.empty() && s[0] == '[') {
    auto end = s.find(']');
    // The colon found must directly follow the bracket. For "[::1]" the last colon is at 2 and the
    // bracket at 4, so the text counts as having no port; for "[::1]:80" they are at 5 and 4.
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = s.substr(1, end - 1);
  } else {
    host = s.substr(0, i);
    // A second colon without brackets means a bare IPv6 literal: "::1" splits into ":" and "1" and
    // is refused, so ServerURL wraps it in brackets and adds the default port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  std::string_view port = s.substr(i + 1);
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(std::string(host), std::string(port));
}

std::string TrimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

std::string StatusText(long code) {
  switch (code) {
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return std::to_string(code);
  }
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Handed to both curl callbacks as their user pointer. It lives on ProbeOne's stack, which is
// enough because curl_easy_perform calls them only before it returns.
struct ProbeIO {
  const base::Context* ctx;
  size_t read = 0;
};

size_t OnBody(char*, size_t size, size_t n, void* p) {
  auto* io = static_cast<ProbeIO*>(p);
  size_t len = size * n;
  // The bytes still allowed; the inner min keeps the unsigned subtraction from wrapping. With 4000
  // read and 200 arriving, room is 96, read becomes 4096 and the transfer ends. A body of exactly
  // 4096 bytes passes whole.
  size_t room = kProbeBodyLimit - std::min(io->read, kProbeBodyLimit);
  io->read += std::min(len, room);
  // Returning less than given ends the transfer: enough of the body has been read.
  return len <= room ? len : 0;
}

// A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which is how cancelling the
// context reaches a blocking transfer.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<ProbeIO*>(p)->ctx->Cancelled() ? 1 : 0;
}

ProbeResult ProbeOne(const base::Context& ctx, const std::string& url) {
  // Set up once, by whichever probe thread comes first; the language makes the others wait. This
  // has to come before curl_easy_init, which would otherwise do the global setup itself, and that
  // is not thread-safe in every libcurl.
  static CurlGlobal global;
  ProbeResult r;
  r.URL = url;
  auto health = healthURL(url);
  if (!health.ok()) {
    r.Err = health.error();
    return r;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    r.Err = base::Error::New("health check: cannot start the HTTP client");
    return r;
  }
  ProbeIO io{&ctx};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, health->c_str());
  // The star turns proxies off, including those from the environment, so the time measured is that
  // of the direct way to the server.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Together with FRESH_CONNECT this makes each probe open its own connection, so no server looks
  // faster because an open one was reused.
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  // Probes run on several threads at once, and curl must not use signals for its timeouts there.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kProbeTimeout).count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &io);
  // Despite its name this switches progress calls on; they are off by default, and OnProgress
  // would then never see a cancelled context.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &io);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  auto start = base::Clock::now();
  CURLcode rc = curl_easy_perform(curl);
  auto end = base::Clock::now();
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  // OnBody stopping the transfer at the limit shows up as a write error, yet the server did
  // answer. Such a probe goes on to the status check like a complete one.
  bool bodyCut = rc == CURLE_WRITE_ERROR && io.read >= kProbeBodyLimit;
  if (rc != CURLE_OK && !bodyCut) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) {
      r.Err = ctx.Err();
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      r.Err = base::Error::New("health check: timeout");
    } else if (rc == CURLE_COULDNT_CONNECT) {
      r.Err = base::Error::New("health check: connection refused");
    } else if (rc == CURLE_COULDNT_RESOLVE_HOST) {
      r.Err = base::Error::New("health check: no such host");
    } else {
      r.Err = base::Error::New(std::string("health check: ") +
                               (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    }
    return r;
  }
  // Only 200 counts as healthy. Redirects are not followed, as curl does so only when asked, so a
  // 301 or 302 ends here as an error.
  if (code != 200) {
    r.Err = base::Error::New("health check: HTTP " + StatusText(code));
    return r;
  }
  // Covers the whole request, from name lookup and connection setup to the end of the body, not
  // just a network round trip.
  r.RTT = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
  return r;
}

}  // namespace

base::Result<std::string> ServerURL(std::string_view typed) {
  std::string s(base::TrimSpace(typed));
  if (s.empty()) return base::Error::New("no server address");
  if (s.find("://") == std::string::npos) {
    if (!SplitHostPort(s)) {
      std::string host = TrimBrackets(s);
      if (host.find(':') == std::string::npos) {
        s = host + ":" + std::string(kDefaultPort);
      } else {
        s = "[" + host + "]:" + std::string(kDefaultPort);
      }
    }
    s = "ws://" + s;
  }
  auto u = ParseAbs(s);
  if (!u || u->hostname.empty()) {
    return base::Error::New("invalid server address " + base::Quote(typed));
  }
  if (u->scheme == "http") {
    u->scheme = "ws";
  } else if (u->scheme == "https") {
    u->scheme = "wss";
  } else if (u->scheme != "ws" && u->scheme != "wss") {
    return base::Error::New("unsupported scheme " + base::Quote(u->scheme));
  }
  if (u->path.empty() || u->path == "/") u->path = "/ws";
  return u->String();
}

base::Result<std::string> healthURL(const std::string& normalised) {
  auto u = ParseAbs(normalised);
  if (!u) return base::Error::New("invalid server address " + base::Quote(normalised));
  // Expects ServerURL's output: anything other than "wss" is probed over plain http, so an "https"
  // address passed in directly would lose its encryption.
  u->scheme = u->scheme == "wss" ? "https" : "http";
  u->path = "/healthz";
  u->hasQuery = false;
  u->query.clear();
  u->hasFragment = false;
  u->fragment.clear();
  return u->String();
}

std::vector<std::string> SplitServerList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto comma = text.find(',');
    auto piece = base::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> defaultServerList() {
  return SplitServerList(CORVANE_SERVERS);
}

std::shared_ptr<base::Queue<ProbeResult>> probeServers(const base::Context& ctx,
                                                       const std::vector<std::string>& urls) {
  // Room for every result, so a probe never waits for a slow reader.
  auto q = std::make_shared<base::Queue<ProbeResult>>(std::max<size_t>(urls.size(), 1));
  // Shared by the detached threads, which may outlive this call; for the same reason each thread
  // takes copies of the context, the address and both pointers.
  auto left = std::make_shared<std::atomic<size_t>>(urls.size());
  // With no thread to close the queue, a reader would wait for ever.
  if (urls.empty()) q->Close();
  for (const auto& url : urls) {
    std::thread([ctx, url, q, left] {
      q->TryPush(ProbeOne(ctx, url));
      // fetch_sub returns the value before the subtraction, so exactly one thread sees 1. Each
      // pushes before it counts down, so by then all results are in the queue.
      if (left->fetch_sub(1) == 1) q->Close();
    }).detach();
  }
  return q;
}

std::vector<ProbeResult> measureServers(const base::Context& parent,
                                        const std::vector<std::string>& urls) {
  auto [ctx, cancel] = base::WithTimeout(parent, kProbeTimeout);
  auto q = probeServers(ctx, urls);
  std::vector<ProbeResult> out;
  // Runs until the queue is closed and empty, so it waits for the slowest probe, which the
  // deadline bounds. Failed probes are dropped.
  while (auto r = q->Pop()) {
    if (!r->Err) out.push_back(std::move(*r));
  }
  cancel();
  std::stable_sort(out.begin(), out.end(),
                   [](const ProbeResult& a, const ProbeResult& b) { return a.RTT < b.RTT; });
  return out;
}

std::string pickFaster(const std::vector<ProbeResult>& results, const std::string& current) {
  if (results.empty() || results.front().URL == current) return "";
  // The current server must have a result of its own in this pass; without one there is nothing to
  // compare with and the answer is to stay.
  auto cur = std::find_if(results.begin(), results.end(),
                          [&](const ProbeResult& r) { return r.URL == current; });
  if (cur == results.end()) return "";
  int64_t fastest = results.front().RTT.count();
  int64_t now = cur->RTT.count();
  // Times are in nanoseconds. At 100 ms now and 50 ms fastest, 50 < 60 and the gap is 50 ms, so it
  // moves. At 20 ms and 8 ms, 8 < 12 holds but the gap of 12 ms is too small, so it stays.
  if (fastest < now * 6 / 10 && now - fastest > 15'000'000) return results.front().URL;
  return "";
}

}  // namespace service

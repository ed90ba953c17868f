// The web viewer the server hands to browsers at "/" of its listener: the viewer page that the
// application shows for its own sessions, embedded in the binary, here signing in and
// signaling straight over this server's WebSocket.
//
// The page needs a secure context (WebCrypto, the async Clipboard API): it is served over
// TLS, or over plain HTTP to a browser that named the server as localhost; any other plain
// HTTP request for it gets one sentence saying TLS is required. Its files are served under
// "/a/<content hash>/" with a year's immutable caching; "/" itself is revalidated (its ETag
// is its content hash), so a new build reaches browsers at once.
#pragma once

#include <optional>
#include <string>

#include "server/net.h"

namespace server::web {

// The sentence a plain HTTP request from elsewhere gets instead of the page.
inline constexpr char kNeedsTLS[] =
    "The web viewer needs a secure connection: start corvane-signal with --cert and --key and "
    "open this address with https://.";

// The page's reply for a request, or nothing when the path is not the page's.
std::optional<net::HttpReply> Serve(const net::PageRequest& req);

// The hash the page's files are served under (what "/" names in its links).
const std::string& AssetHash();

}  // namespace server::web

/*
 * Talks D-Bus to the desktop portal to get a user-approved screen cast and, where offered, remote
 * control of pointer and keyboard. ProbePortal reads what the portal offers, and Open or Shared
 * run Setup, which creates the session, selects devices and sources, starts it and fills the
 * stream list. Each of those steps goes through Request, which sends a call and then blocks until
 * the loop thread receives the matching Response signal. The loop thread and the callers share the
 * pending answers, the session path and the closed flag under mu_. After Setup, OpenPipeWireRemote
 * yields the descriptor for reading the streams, and the Notify calls inject input until Close
 * ends the session.
 */
#include "media/wayland/portal_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "media/wayland/session_bus.h"

namespace media {
namespace {

// Bounds calls that the portal answers directly. Waiting for the user's decision is bounded by the
// caller's requestTimeoutMs instead.
constexpr int kCallTimeoutMs = 5000;
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

// Device types and source types of the portal.
constexpr uint32_t kDeviceKeyboard = 1, kDevicePointer = 2;
constexpr uint32_t kSourceMonitor = 1;
// Cursor modes.
constexpr uint32_t kCursorEmbedded = 2, kCursorMetadata = 4;
// Persist modes: 2 = until the permission is revoked.
constexpr uint32_t kPersistUntilRevoked = 2;
// The versions that take persist_mode and restore_token.
constexpr uint32_t kScreenCastPersistVersion = 4, kRemoteDesktopPersistVersion = 2;

using bus::Connect;
using bus::Disconnect;
using bus::TakeError;

// An unset variable and an empty one look the same to callers.
std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

// Consumes args when they are floating. The caller must unref the result, which is null on
// failure; err may be null when the reason does not matter.
GVariant* Call(GDBusConnection* c, const std::string& path, const char* iface, const char* method,
               GVariant* args, const char* reply, int timeoutMs, std::string* err) {
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, kPortal, path.c_str(), iface, method, args,
                                            reply ? G_VARIANT_TYPE(reply) : nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &e);
  if (!r && err)
    *err = std::string(method) + ": " + TakeError(e);
  else if (!r)
    g_clear_error(&e);
  return r;
}

// A uint32 property of the portal, or 0 when it has none (the interface is absent).
uint32_t Property(GDBusConnection* c, const char* iface, const char* name, int timeoutMs) {
  // Properties.Get wraps the value in a variant, so the reply is unpacked twice. A value of
  // another type counts as 0, just like a missing property.
  GVariant* r = Call(c, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", iface, name), "(v)", timeoutMs, nullptr);
  if (!r) return 0;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  uint32_t out = g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(v) : 0;
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// The portal may be started by the bus on the first call, and it starts its backends then:
// the first answer can take seconds.
constexpr int kProbeTimeoutMs = 15000;

// Asks for the version first, since a portal without ScreenCast is of no use here and the other
// questions can be skipped. One kind of device is enough for remoteDesktop: a portal with keyboard
// only gives 1 & 3 = 1.
PortalOffer ReadOffer(GDBusConnection* c) {
  PortalOffer o;
  o.screenCastVersion = Property(c, kScreenCast, "version", kProbeTimeoutMs);
  o.screenCast = o.screenCastVersion > 0;
  if (!o.screenCast) return o;
  o.cursorModes = Property(c, kScreenCast, "AvailableCursorModes", kCallTimeoutMs);
  o.remoteDesktopVersion = Property(c, kRemoteDesktop, "version", kCallTimeoutMs);
  // A RemoteDesktop interface without devices controls nothing.
  o.remoteDesktop = o.remoteDesktopVersion > 0 &&
                    (Property(c, kRemoteDesktop, "AvailableDeviceTypes", kCallTimeoutMs) &
                     (kDeviceKeyboard | kDevicePointer)) != 0;
  return o;
}

// Returns an empty string when there is no place to keep the token. A relative XDG_CONFIG_HOME is
// ignored, as the base directory rules demand, and HOME/.config is used.
std::string DefaultTokenFile() {
  std::string dir = Env("XDG_CONFIG_HOME");
  if (dir.empty() || dir[0] != '/') {
    const std::string home = Env("HOME");
    if (home.empty()) return "";
    dir = home + "/.config";
  }
  return dir + "/Corvane/portal-restore-token";
}

// A display ID from a stream's place in the list (the portal names streams by nothing more
// stable); never 0.
uint32_t StreamID(size_t index) {
  // The unsigned arithmetic wraps at 32 bits, which FNV-1a relies on. The same index gives the
  // same ID in every session, so a display chosen earlier can be found again.
  uint32_t h = 2166136261u;  // FNV-1a
  const std::string key = "portal-stream-" + std::to_string(index);
  for (unsigned char ch : key) {
    h ^= ch;
    h *= 16777619u;
  }
  return h == 0 ? 1 : h;
}

// Guards g_shared. The pointer is weak, so the session ends with its last user instead of living
// as long as the process.
std::mutex g_sharedMu;
std::weak_ptr<PortalSession> g_shared;

}  // namespace

// Caches the offer per bus address. A portal with screen cast is remembered for as long as the
// address stays the same, while a negative answer is asked again after five seconds, since the
// portal may come up later.
PortalOffer ProbePortal() {
  static std::mutex mu;
  static PortalOffer known;
  static std::string knownBus;
  static std::chrono::steady_clock::time_point asked;
  constexpr auto kAskAgain = std::chrono::seconds(5);
  std::lock_guard<std::mutex> lk(mu);
  const std::string bus = Env("DBUS_SESSION_BUS_ADDRESS");
  const auto now = std::chrono::steady_clock::now();
  // On the first call with no bus address set, bus equals the empty knownBus. The test for a zero
  // time point makes that call probe rather than return the blank offer.
  if (bus == knownBus && (known.screenCast || now - asked < kAskAgain) &&
      asked.time_since_epoch().count() != 0)
    return known;
  asked = now;
  knownBus = bus;
  known = PortalOffer{};
  GDBusConnection* c = Connect(nullptr);
  if (!c) return known;
  known = ReadOffer(c);
  Disconnect(c);
  return known;
}

// Only the first line counts. A file that is missing or can't be read gives an empty token, which
// Setup treats as nothing to restore.
std::string LoadPortalToken(const std::string& file) {
  const std::string f = file.empty() ? DefaultTokenFile() : file;
  if (f.empty()) return "";
  std::ifstream in(f);
  std::string token;
  std::getline(in, token);
  return token;
}

bool SavePortalToken(const std::string& file, const std::string& token) {
  const std::string f = file.empty() ? DefaultTokenFile() : file;
  if (f.empty()) return false;
  // An empty token means forget the stored one, and a file that is already gone counts as success.
  if (token.empty()) return unlink(f.c_str()) == 0 || errno == ENOENT;
  const size_t slash = f.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = f.substr(0, slash);
    const size_t up = dir.rfind('/');
    // Creates up to two levels: for /home/u/.config/Corvane/token first /home/u/.config, then
    // Corvane. The results are ignored because the directories usually exist, and a real failure
    // shows up when the file is opened.
    if (up != std::string::npos && up > 0) mkdir(dir.substr(0, up).c_str(), 0700);
    mkdir(dir.c_str(), 0700);
  }
  // Written beside the target and renamed over it, so a reader sees the old token or the new one
  // but no half-written file. The rename needs both on one file system, which the shared directory
  // gives.
  const std::string tmp = f + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string line = token + "\n";
  const bool ok = write(fd, line.data(), line.size()) == ssize_t(line.size());
  close(fd);
  // On a short write or a failed rename the temporary file goes away and the previous token stays
  // in place.
  if (!ok || rename(tmp.c_str(), f.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// When Setup fails at any step, dropping s runs the destructor and so Close, which undoes whatever
// was set up by then. Setup can therefore just return false.
std::shared_ptr<PortalSession> PortalSession::Open(const PortalOptions& opts, std::string* err) {
  std::shared_ptr<PortalSession> s(new PortalSession());
  if (!s->Setup(opts, err)) return nullptr;
  return s;
}

// The lock is held while the session opens, so callers arriving together end up with one session
// instead of asking the user twice. A session that the portal has ended is replaced.
std::shared_ptr<PortalSession> PortalSession::Shared(std::string* err) {
  std::lock_guard<std::mutex> lk(g_sharedMu);
  if (auto s = g_shared.lock(); s && !s->Closed()) return s;
  auto s = Open(PortalOptions{}, err);
  if (s) g_shared = s;
  return s;
}

// Never opens a session, so it can't bring up a question to the user.
std::shared_ptr<PortalSession> PortalSession::Current() {
  std::lock_guard<std::mutex> lk(g_sharedMu);
  auto s = g_shared.lock();
  return s && !s->Closed() ? s : nullptr;
}

// Request clears results when it hands them on. What is still here belongs to an answer nobody
// took, such as a refusal.
PortalSession::Answer::~Answer() {
  if (results) g_variant_unref(static_cast<GVariant*>(results));
}

PortalSession::~PortalSession() {
  Close();
}

// An ID of 0 or an unknown one gives the first stream, and null means there are no streams. The
// pointer leads into streams_ and must not outlive the session.
const PortalSession::Stream* PortalSession::Find(uint32_t id) const {
  for (const auto& s : streams_)
    if (id != 0 && s.id == id) return &s;
  return streams_.empty() ? nullptr : &streams_.front();
}

// The portal replies to the call with a request path and sends the real outcome later as a
// Response signal on that path. leading is a tuple whose members become the first arguments, and
// options is an open builder that is ended here. The caller owns the returned results. Must not
// run on the loop thread, which has to deliver the signal this waits for.
void* PortalSession::Request(const char* iface, const char* method, void* leading, void* options,
                             int timeoutMs, std::string* err) {
  auto* c = static_cast<GDBusConnection*>(conn_);
  auto* opts = static_cast<GVariantBuilder*>(options);
  // The counter gives each request its own path, so answers can't be mixed up.
  const std::string token = "corvane" + std::to_string(++tokenSeq_);
  g_variant_builder_add(opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // The portal builds the path from the sender and the token, which lets it be known in advance.
  // Sender 1_42 with the first token gives /org/freedesktop/portal/desktop/request/1_42/corvane1.
  const std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;

  auto answer = std::make_shared<Answer>();
  {
    // Registered before the call, so a portal that answers at once is heard.
    std::lock_guard<std::mutex> lk(mu_);
    pending_[path] = answer;
  }

  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
  if (leading) {
    auto* lead = g_variant_ref_sink(static_cast<GVariant*>(leading));
    // The members are copied one by one to keep the arguments flat: (o) plus the options becomes
    // (oa{sv}), not a tuple inside a tuple.
    for (gsize i = 0; i < g_variant_n_children(lead); i++)
      g_variant_builder_add_value(&args, g_variant_get_child_value(lead, i));
    g_variant_unref(lead);
  }
  g_variant_builder_add_value(&args, g_variant_builder_end(opts));
  GVariant* r =
      Call(c, kPortalPath, iface, method, g_variant_builder_end(&args), "(o)", kCallTimeoutMs, err);
  GVariant* results = nullptr;
  if (r) {
    const gchar* handle = nullptr;
    g_variant_get(r, "(&o)", &handle);
    // Compared before the unref, because handle points into r.
    const bool samePath = path == handle;
    g_variant_unref(r);
    if (!samePath) {
      // Portals older than the handle token answer on a path of their own choosing.
      if (err) *err = std::string(method) + ": the desktop portal is too old";
    } else {
      std::unique_lock<std::mutex> lk(mu_);
      // The condition is tested before sleeping, so a Response that came before this point is not
      // missed. The end of the session also stops the wait.
      if (!cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                        [&] { return answer->done || closed_; })) {
        // The lock must go before the blocking call below, or the loop thread could not handle
        // signals in the meantime.
        lk.unlock();
        if (err) *err = std::string(method) + ": the desktop portal did not answer in time";
        // Withdraws the request, so that no question is left on the screen that nobody waits for.
        GVariant* cr = Call(c, path, kRequest, "Close", nullptr, nullptr, kCallTimeoutMs, nullptr);
        if (cr) g_variant_unref(cr);
      } else if (!answer->done) {
        // The wait ended without an answer, so it was closed_ that ended it.
        if (err) *err = kPortalClosedText;
      } else if (answer->code == 0) {
        // Ownership moves to the caller. Clearing the field keeps the Answer destructor from
        // releasing the results a second time.
        results = static_cast<GVariant*>(answer->results);
        answer->results = nullptr;
      } else if (err) {
        // 1: the user said no; 2: the portal ended the request another way (a stored
        // refusal, a backend that cannot share).
        *err = answer->code == 1 ? kPortalDeniedText : kPortalFailedText;
      }
    }
  }
  // Reached on success and failure alike. A Response that comes after this finds no entry and is
  // ignored.
  std::lock_guard<std::mutex> lk(mu_);
  pending_.erase(path);
  return results;
}

// The order is fixed: subscribe to the signals and start their thread, then CreateSession,
// SelectDevices for remote control, SelectSources and Start. Each request depends on the one
// before it.
bool PortalSession::Setup(const PortalOptions& opts, std::string* err) {
  GDBusConnection* c = Connect(err);
  if (!c) return false;
  conn_ = c;
  // Turns the unique bus name into the form used in request paths: :1.42 becomes 1_42.
  std::string sender = g_dbus_connection_get_unique_name(c);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& ch : sender)
    if (ch == '.') ch = '_';
  sender_ = sender;

  offer_ = ReadOffer(c);
  if (!offer_.screenCast) {
    if (err) *err = "the desktop portal offers no screen cast";
    return false;
  }
  // When control is wanted but not offered, the session still opens, for viewing only.
  const bool remote = opts.control && offer_.remoteDesktop;

  // Signals arrive on a context of our own, run by a thread of our own: the answers to
  // requests (matched by their path) and the end of the session.
  auto* ctx = g_main_context_new();
  ctx_ = ctx;
  // GDBus delivers a signal to the context that was the thread's default at the time of
  // subscribing. Both subscriptions must therefore lie between this push and the pop.
  g_main_context_push_thread_default(ctx);
  auto onResponse = +[](GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                        const gchar*, GVariant* params, gpointer self) {
    auto* s = static_cast<PortalSession*>(self);
    // g_variant_get needs a value of exactly this type, so anything else is dropped first.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    std::lock_guard<std::mutex> lk(s->mu_);
    auto it = s->pending_.find(path);
    // Ignores requests that are not ours or no longer awaited, and a second Response, which would
    // overwrite results already stored.
    if (it == s->pending_.end() || it->second->done) return;
    GVariant* results = nullptr;
    // The @ format gives a new reference to the dictionary, which the Answer then owns.
    g_variant_get(params, "(u@a{sv})", &it->second->code, &results);
    it->second->results = results;
    it->second->done = true;
    s->cv_.notify_all();
  };
  subs_.push_back(g_dbus_connection_signal_subscribe(c, kPortal, kRequest, "Response", nullptr,
                                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onResponse,
                                                     this, nullptr));
  auto onClosed = +[](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                      GVariant*, gpointer self) {
    auto* s = static_cast<PortalSession*>(self);
    std::lock_guard<std::mutex> lk(s->mu_);
    // session_ is empty until CreateSession has answered, so nothing matches before then. Signals
    // about other sessions are ignored too.
    if (s->session_ != path) return;
    s->closed_ = true;
    s->cv_.notify_all();
  };
  subs_.push_back(g_dbus_connection_signal_subscribe(c, kPortal, kSession, "Closed", nullptr,
                                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onClosed,
                                                     this, nullptr));
  g_main_context_pop_thread_default(ctx);
  try {
    // Each iteration may block until an event comes, so setting quit_ alone does not end the loop;
    // Close also wakes the context.
    loopThread_ = std::thread([this, ctx] {
      g_main_context_push_thread_default(ctx);
      while (!quit_.load()) g_main_context_iteration(ctx, TRUE);
      g_main_context_pop_thread_default(ctx);
    });
  } catch (const std::system_error&) {
    if (err) *err = "can't start the desktop portal's thread";
    return false;
  }

  // A screen-cast session alone when there is nothing to control, else a remote-desktop
  // session that the screen cast joins.
  const char* iface = remote ? kRemoteDesktop : kScreenCast;
  GVariantBuilder o;
  g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&o, "{sv}", "session_handle_token", g_variant_new_string("corvane"));
  // Request ends the builder, so o has to be initialised again before each later step.
  GVariant* res = static_cast<GVariant*>(
      Request(iface, "CreateSession", nullptr, &o, opts.requestTimeoutMs, err));
  if (!res) return false;
  const gchar* handle = nullptr;
  // The handle is a string in the documented results, an object path in some portals.
  if (!g_variant_lookup(res, "session_handle", "&s", &handle))
    g_variant_lookup(res, "session_handle", "&o", &handle);
  {
    // The loop thread compares session_ in onClosed, hence the lock. The string is copied because
    // handle points into res, which is released next.
    std::lock_guard<std::mutex> lk(mu_);
    session_ = handle ? handle : "";
  }
  g_variant_unref(res);
  // The path goes into later calls as a D-Bus object path, and GVariant accepts only well-formed
  // ones there.
  if (session_.empty() || !g_variant_is_object_path(session_.c_str())) {
    if (err) *err = "CreateSession: the desktop portal gave no session";
    return false;
  }

  const std::string token = LoadPortalToken(opts.tokenFile);
  const bool persistDevices = remote && offer_.remoteDesktopVersion >= kRemoteDesktopPersistVersion;
  // A remote-desktop session is remembered through SelectDevices; the screen cast's own
  // persistence is for screen-cast sessions only.
  const bool persistSources = !remote && offer_.screenCastVersion >= kScreenCastPersistVersion;

  if (remote) {
    g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&o, "{sv}", "types",
                          g_variant_new_uint32(kDeviceKeyboard | kDevicePointer));
    if (persistDevices) {
      g_variant_builder_add(&o, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
      if (!token.empty())
        g_variant_builder_add(&o, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
    }
    res = static_cast<GVariant*>(Request(kRemoteDesktop, "SelectDevices",
                                         g_variant_new("(o)", session_.c_str()), &o,
                                         opts.requestTimeoutMs, err));
    if (!res) return false;
    g_variant_unref(res);
  }

  g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&o, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
  // Lets the user share several monitors in one session; each becomes a stream.
  g_variant_builder_add(&o, "{sv}", "multiple", g_variant_new_boolean(TRUE));
  // The cursor drawn into the picture, as the other backends show it; a portal that only
  // offers it as metadata sends it beside the picture.
  if (offer_.cursorModes & kCursorEmbedded)
    g_variant_builder_add(&o, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorEmbedded));
  else if (offer_.cursorModes & kCursorMetadata)
    g_variant_builder_add(&o, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorMetadata));
  if (persistSources) {
    g_variant_builder_add(&o, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
    if (!token.empty())
      g_variant_builder_add(&o, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
  }
  res = static_cast<GVariant*>(Request(kScreenCast, "SelectSources",
                                       g_variant_new("(o)", session_.c_str()), &o,
                                       opts.requestTimeoutMs, err));
  if (!res) return false;
  g_variant_unref(res);
  // Says that a stored token was sent, not that the portal honoured it.
  restored_ = !token.empty() && (persistDevices || persistSources);

  g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
  // This is where the portal asks the user, unless it can restore an earlier choice. The empty
  // string is the parent window, which there is none of.
  res = static_cast<GVariant*>(Request(iface, "Start", g_variant_new("(os)", session_.c_str(), ""),
                                       &o, opts.requestTimeoutMs, err));
  if (!res) return false;

  // The user may grant fewer devices than were asked for. Without remote control this stays 0, so
  // both flags are false and Notify drops all events.
  uint32_t devices = 0;
  if (remote) g_variant_lookup(res, "devices", "u", &devices);
  keyboard_ = (devices & kDeviceKeyboard) != 0;
  pointer_ = (devices & kDevicePointer) != 0;
  const gchar* newToken = nullptr;
  // A restore token is good for one use, so the new one replaces the stored one. A failed save is
  // not an error: the session works, and the user is merely asked again next time.
  if (g_variant_lookup(res, "restore_token", "&s", &newToken) && newToken && *newToken) {
    gotToken_ = true;
    SavePortalToken(opts.tokenFile, newToken);
  }
  // Null when the list is missing or has another type, which ends in the error for an empty list
  // below.
  GVariant* list = g_variant_lookup_value(res, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  int nextX = 0;
  if (list) {
    for (gsize i = 0; i < g_variant_n_children(list); i++) {
      GVariant* item = g_variant_get_child_value(list, i);
      Stream st;
      GVariant* props = nullptr;
      g_variant_get(item, "(u@a{sv})", &st.node, &props);
      int32_t x = 0, y = 0, w = 0, h = 0;
      const bool placed = g_variant_lookup(props, "position", "(ii)", &x, &y);
      g_variant_lookup(props, "size", "(ii)", &w, &h);
      // Streams without a position sit side by side in the order given.
      st.x = placed ? x : nextX;
      st.y = placed ? y : 0;
      st.w = w;
      st.h = h;
      // Keeps the right edge of the streams so far. Two streams without positions, 1920 and 1280
      // wide, get x = 0 and x = 1920, and the next would start at 3200.
      nextX = std::max(nextX, st.x + w);
      // ID and name follow the place in the portal's list, so leaving out a stream without a node
      // does not renumber the others.
      st.id = StreamID(i);
      st.name = "Screen " + std::to_string(i + 1);
      st.primary = i == 0;
      g_variant_unref(props);
      g_variant_unref(item);
      if (st.node != 0) streams_.push_back(st);
    }
    g_variant_unref(list);
  }
  g_variant_unref(res);
  if (streams_.empty()) {
    if (err) *err = "Start: the desktop portal shares no screen";
    return false;
  }
  return true;
}

// Returns a descriptor that the caller must close, or -1 on failure. Call it after Setup has
// succeeded, as it needs the session path.
int PortalSession::OpenPipeWireRemote(std::string* err) {
  GVariantBuilder o;
  g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
  GUnixFDList* fds = nullptr;
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      static_cast<GDBusConnection*>(conn_), kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", session_.c_str(), &o), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &e);
  if (!r) {
    if (err) *err = "OpenPipeWireRemote: " + TakeError(e);
    return -1;
  }
  // The reply carries no descriptor itself but an index into the list that came with the message,
  // so the index is checked against the list's length.
  gint32 index = -1;
  g_variant_get(r, "(h)", &index);
  g_variant_unref(r);
  int fd = -1;
  if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds))
    fd = g_unix_fd_list_get(fds, index, &e);  // a duplicate, close-on-exec
  // Closes the list's own descriptors; the duplicate in fd stays open.
  if (fds) g_object_unref(fds);
  if (fd < 0 && err) *err = "OpenPipeWireRemote: " + (e ? TakeError(e) : std::string("no fd"));
  if (fd >= 0) g_clear_error(&e);
  return fd;
}

// Tells whether the portal ended the session. Our own Close sets stopped_ instead.
bool PortalSession::Closed() {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

// Takes over args, a floating variant. The keyboard argument picks which granted device is
// checked, so events for a device the user did not grant are dropped here.
void PortalSession::Notify(const char* method, void* args, bool keyboard) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_ || closed_ || !(keyboard ? keyboard_ : pointer_)) {
      // Nobody else will consume the floating args, so they are sunk and released here.
      g_variant_unref(g_variant_ref_sink(static_cast<GVariant*>(args)));
      return;
    }
  }
  // Asynchronous and unanswered: injected events keep their order on the one connection.
  g_dbus_connection_call(static_cast<GDBusConnection*>(conn_), kPortal, kPortalPath, kRemoteDesktop,
                         method, static_cast<GVariant*>(args), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kCallTimeoutMs, nullptr, nullptr, nullptr);
}

namespace {
// An empty array has no element to take its type from, so the type is given. The result is
// floating and is consumed by the g_variant_new call around it.
GVariant* NoOptions() {
  return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}
}  // namespace

// node names the stream whose coordinate space x and y are in, as listed in Stream::node.
void PortalSession::PointerMotionAbsolute(uint32_t node, double x, double y) {
  Notify("NotifyPointerMotionAbsolute",
         g_variant_new("(o@a{sv}udd)", session_.c_str(), NoOptions(), node, x, y), false);
}

void PortalSession::PointerMotion(double dx, double dy) {
  Notify("NotifyPointerMotion", g_variant_new("(o@a{sv}dd)", session_.c_str(), NoOptions(), dx, dy),
         false);
}

// Takes evdev codes, for example 0x110 for the left button; the state is 1 for pressed and 0 for
// released.
void PortalSession::PointerButton(int evdevButton, bool pressed) {
  Notify(
      "NotifyPointerButton",
      g_variant_new("(o@a{sv}iu)", session_.c_str(), NoOptions(), evdevButton, pressed ? 1u : 0u),
      false);
}

// finish marks the end of a scroll movement, such as fingers leaving a touchpad. The option is
// left out otherwise.
void PortalSession::PointerAxis(double dx, double dy, bool finish) {
  GVariantBuilder o;
  g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
  if (finish) g_variant_builder_add(&o, "{sv}", "finish", g_variant_new_boolean(TRUE));
  Notify("NotifyPointerAxis", g_variant_new("(oa{sv}dd)", session_.c_str(), &o, dx, dy), false);
}

// Scrolls in whole wheel steps. Axis 0 is vertical and 1 horizontal.
void PortalSession::PointerAxisDiscrete(bool horizontal, int steps) {
  Notify("NotifyPointerAxisDiscrete",
         g_variant_new("(o@a{sv}ui)", session_.c_str(), NoOptions(), horizontal ? 1u : 0u, steps),
         false);
}

// Sends a key by its position, so the character depends on the keyboard layout of the session. The
// portal takes the code as a signed integer, hence the cast.
void PortalSession::KeyboardKeycode(uint32_t evdevKey, bool pressed) {
  Notify("NotifyKeyboardKeycode",
         g_variant_new("(o@a{sv}iu)", session_.c_str(), NoOptions(), gint32(evdevKey),
                       pressed ? 1u : 0u),
         true);
}

// Sends a key by its meaning, for example 0x61 for the letter a, whatever the layout.
void PortalSession::KeyboardKeysym(uint32_t keysym, bool pressed) {
  Notify("NotifyKeyboardKeysym",
         g_variant_new("(o@a{sv}iu)", session_.c_str(), NoOptions(), gint32(keysym),
                       pressed ? 1u : 0u),
         true);
}

// Can be called more than once; the destructor calls it as well. stopped_ is set first so that
// Notify accepts no further events while the session is taken down.
void PortalSession::Close() {
  bool wasOpen;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    wasOpen = !closed_;
  }
  auto* c = static_cast<GDBusConnection*>(conn_);
  if (c) {
    // Queued notifications go out before the session ends.
    g_dbus_connection_flush_sync(c, nullptr, nullptr);
    // A session that the portal has already ended, or that was never created, needs no Close call.
    if (!session_.empty() && wasOpen) {
      GVariant* r = Call(c, session_, kSession, "Close", nullptr, nullptr, kCallTimeoutMs, nullptr);
      if (r) g_variant_unref(r);
    }
    for (unsigned id : subs_) g_dbus_connection_signal_unsubscribe(c, id);
    subs_.clear();
  }
  if (ctx_) {
    // Set before the wakeup. The other way round, the loop could wake, still see false and block
    // again.
    quit_ = true;
    g_main_context_wakeup(static_cast<GMainContext*>(ctx_));
    // The thread must be finished before the context it runs is released, and before the object
    // goes away that the signal handlers point to.
    if (loopThread_.joinable()) loopThread_.join();
    g_main_context_unref(static_cast<GMainContext*>(ctx_));
    ctx_ = nullptr;
  }
  Disconnect(c);
  conn_ = nullptr;
}

}  // namespace media

#include "wayland/fake_portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace wayland_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// The documented methods, signals and properties this stand-in answers.
constexpr const char* kXml = R"(<node>
<interface name="org.freedesktop.portal.ScreenCast">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
  <property name="AvailableSourceTypes" type="u" access="read"/>
  <property name="AvailableCursorModes" type="u" access="read"/>
  <property name="version" type="u" access="read"/>
</interface>
<interface name="org.freedesktop.portal.RemoteDesktop">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="NotifyPointerMotion"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
  <method name="NotifyPointerMotionAbsolute"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
  <method name="NotifyPointerButton"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
  <method name="NotifyPointerAxis"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
  <method name="NotifyPointerAxisDiscrete"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="i" direction="in"/></method>
  <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
  <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
  <property name="AvailableDeviceTypes" type="u" access="read"/>
  <property name="version" type="u" access="read"/>
</interface>
<interface name="org.freedesktop.portal.Session">
  <method name="Close"/>
  <signal name="Closed"><arg type="a{sv}"/></signal>
  <property name="version" type="u" access="read"/>
</interface>
</node>)";

// The text is GVariant's own notation, so expected values in tests must match it: a string abc
// gives 'abc' with the quotes, a uint32 gives "uint32 5", an int32 just "5".
std::string Print(GVariant* v) {
  gchar* s = g_variant_print(v, TRUE);  // with the types: uint32 and int32 differ
  std::string out = s;
  g_free(s);
  return out;
}

}  // namespace

PrivateBus::~PrivateBus() {
  Stop();
}

// Success means that the daemon's socket exists and the environment points at it. On failure err
// holds the reason and the environment is as it was, since the variable is changed last.
bool PrivateBus::Start(std::string* err) {
  char tmpl[] = "/tmp/corvane-bus-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *err = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  const std::string sock = dir_ + "/bus";
  // A bus that starts no services: nothing of the machine's (a real desktop portal) answers
  // in place of the test's own.
  const std::string conf = dir_ + "/bus.conf";
  {
    FILE* f = fopen(conf.c_str(), "w");
    if (!f) {
      *err = "can't write the bus configuration";
      return false;
    }
    fprintf(f,
            "<busconfig><type>session</type><listen>unix:path=%s</listen>"
            "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
            "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
            "</busconfig>\n",
            sock.c_str());
    // Closing flushes the configuration to disk, which has to happen before the daemon is started
    // to read it.
    fclose(f);
  }
  // This is the daemon's command-line option, not a bus address. It is built before the fork
  // because a child forked from a process with several threads should do next to nothing before
  // exec, and allocating memory there could hang on a lock another thread held.
  const std::string addr = "--config-file=" + conf;
  pid_ = fork();
  if (pid_ < 0) {
    *err = "fork failed";
    return false;
  }
  if (pid_ == 0) {
    // The kernel kills the daemon when the thread that forked it ends, so a crashed test leaves no
    // bus behind. It also means that Start has to be called from a thread that lives as long as
    // the bus is needed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", addr.c_str(),
           static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit skips the exit handlers and stream buffers copied from
    // the test process, and the parent's waitpid below sees the child end.
    _exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  struct stat st;
  // The socket file appearing is the sign that the daemon is listening. Polling waitpid as well
  // ends the wait early if the daemon has exited, for instance because it isn't installed, rather
  // than after the full 20 seconds.
  while (stat(sock.c_str(), &st) != 0) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_ || Clock::now() > deadline) {
      pid_ = 0;
      *err = "dbus-daemon did not start";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // "\x01" records that the variable was not set at all, so that Stop can remove it again instead
  // of setting it to some value.
  savedAddress_ = old ? old : "\x01";
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sock).c_str(), 1);
  return true;
}

// Waits for the daemon to exit before its directory is removed. The cleared pid_ and dir_ make a
// repeated call, such as the destructor's after an explicit one, skip the kill and the removal.
void PrivateBus::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  // Puts the environment back as Start found it. With no earlier address the variable is removed
  // only while dir_ is set, so an object that never made its directory leaves it alone.
  if (savedAddress_ != "\x01") {
    setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_.c_str(), 1);
  } else if (!dir_.empty()) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  if (!dir_.empty()) {
    // With an error code remove_all reports a file system failure there instead of throwing, which
    // matters because the destructor comes through here.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

// The state behind FakePortal. cfg, conn, ctx and info are set before the loop thread starts and
// released after it is joined, so the handlers read them without a lock. regs belongs to the loop
// thread while that runs.
struct FakePortal::Impl {
  FakePortalConfig cfg;
  GDBusConnection* conn = nullptr;
  GMainContext* ctx = nullptr;
  GDBusNodeInfo* info = nullptr;
  std::thread loop;
  std::atomic<bool> quit{false};
  std::vector<unsigned> regs;

  // Guards the fields from calls to keptFds, which the loop thread writes while test threads read
  // or wait. cv is signalled when a call is recorded, not for changes to the other fields.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<FakeCall> calls;
  std::vector<std::string> sessions;  // open session paths
  std::string lastToken;
  int tokenSeq = 0;
  int questions = 0;
  std::vector<int> keptFds;

  // Splits the parameters by type: entries of an a{sv} dictionary go to opts under their key, the
  // rest to args in order. The interface is cut to its last part, so
  // org.freedesktop.portal.ScreenCast is recorded as ScreenCast. Printing is done before the lock
  // is taken, so waiting tests are held up only for the append.
  void Record(const std::string& iface, const gchar* method, GVariant* params) {
    FakeCall c;
    const std::string full = iface;
    c.iface = full.substr(full.rfind('.') + 1);
    c.method = method;
    for (gsize i = 0; i < g_variant_n_children(params); i++) {
      GVariant* v = g_variant_get_child_value(params, i);
      if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARDICT)) {
        GVariantIter it;
        const gchar* k;
        GVariant* val;
        g_variant_iter_init(&it, v);
        while (g_variant_iter_next(&it, "{&sv}", &k, &val)) {
          c.opts[k] = Print(val);
          g_variant_unref(val);
        }
      } else {
        c.args.push_back(Print(v));
      }
      g_variant_unref(v);
    }
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(std::move(c));
    cv.notify_all();
  }

  // Turns a unique bus name into the form the portal uses in object paths, where ':' and '.' are
  // not allowed: ":1.42" becomes "1_42".
  static std::string Sender(const gchar* sender) {
    std::string s = sender;
    if (!s.empty() && s[0] == ':') s.erase(0, 1);
    for (char& ch : s)
      if (ch == '.') ch = '_';
    return s;
  }

  // Gives an empty string for a missing key, a value that isn't a string, or no dictionary at all,
  // so callers can pass a null opts.
  static std::string Lookup(GVariant* opts, const char* key) {
    const gchar* v = nullptr;
    if (opts && g_variant_lookup(opts, key, "&s", &v)) return v;
    return "";
  }

  // Answers a request method: the Request path now, its Response after the reply.
  void Respond(GDBusMethodInvocation* inv, const gchar* sender, GVariant* opts, uint32_t code,
               GVariant* results) {
    // The client can work out this path from its own bus name and the handle_token it sent, and so
    // subscribe to the Response before making the call. Sender ":1.42" with token "t1" gives a
    // path ending in /request/1_42/t1.
    const std::string path =
        std::string(kPath) + "/request/" + Sender(sender) + "/" + Lookup(opts, "handle_token");
    // The invocation is used up by this reply, so a branch that calls Respond must not answer
    // again. Reply and signal leave on the same connection in this order, and g_variant_new takes
    // over the floating results.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
    g_dbus_connection_emit_signal(conn, sender, path.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
  }

  static GVariant* Empty() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

  // Runs on the loop thread for every method call on the portal and session objects. The call is
  // recorded before it is answered, so a client that has its reply can count on finding the call
  // in the record.
  void Method(const gchar* sender, const gchar* path, const gchar* iface, const gchar* method,
              GVariant* params, GDBusMethodInvocation* inv) {
    Record(iface, method, params);
    const std::string m = method;
    const std::string in = iface;
    // Close is the only method of this interface and has no parameters. Dropping the path from
    // sessions keeps CloseSessions from sending Closed for a session the client ended itself; the
    // object stays registered until Stop.
    if (in == "org.freedesktop.portal.Session") {
      {
        std::lock_guard<std::mutex> lk(mu);
        std::erase(sessions, std::string(path));
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    GVariant* opts = nullptr;
    // The request methods carry their options last. The Notify methods end in a number instead, so
    // the type check below turns opts into null for them, and they need nothing from it.
    if (g_variant_n_children(params) > 0)
      opts = g_variant_get_child_value(params, g_variant_n_children(params) - 1);
    if (opts && !g_variant_is_of_type(opts, G_VARIANT_TYPE_VARDICT)) {
      g_variant_unref(opts);
      opts = nullptr;
    }
    if (m.rfind("Notify", 0) == 0) {
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "CreateSession") {
      const std::string s = std::string(kPath) + "/session/" + Sender(sender) + "/" +
                            Lookup(opts, "session_handle_token");
      GError* e = nullptr;
      // Registered from the loop thread, whose default context is ctx, so calls on the session
      // object arrive on this thread too. An id of 0 means that registration failed and is not
      // kept for unregistering.
      const unsigned id = g_dbus_connection_register_object(
          conn, s.c_str(),
          g_dbus_node_info_lookup_interface(info, "org.freedesktop.portal.Session"), &kVtable, this,
          nullptr, &e);
      if (e) g_error_free(e);
      {
        std::lock_guard<std::mutex> lk(mu);
        if (id) regs.push_back(id);
        sessions.push_back(s);
      }
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(s.c_str()));
      Respond(inv, sender, opts, 0, g_variant_builder_end(&b));
    } else if (m == "SelectSources" || m == "SelectDevices") {
      Respond(inv, sender, opts, 0, Empty());
    } else if (m == "Start") {
      // A remote-desktop session remembers through SelectDevices, a screen cast alone through
      // SelectSources.
      std::string handed;
      {
        std::lock_guard<std::mutex> lk(mu);
        // Walks back from the newest call to the token the client handed over. A SelectSources
        // without a token doesn't end the search, since in a remote-desktop session the token sits
        // in the SelectDevices before it; a SelectDevices ends it with or without one.
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
          if (it->method != "SelectDevices" && it->method != "SelectSources") continue;
          auto t = it->opts.find("restore_token");
          if (t != it->opts.end()) handed = t->second;
          if (it->method == "SelectDevices" || !handed.empty()) break;
        }
        // Recorded values are printed GVariants, hence the quotes in the comparison. Only the
        // token issued last counts: after "tok-1" and then "tok-2", handing back "tok-1" counts as
        // a question again, as does handing over nothing.
        const bool known = !lastToken.empty() && handed == "'" + lastToken + "'";
        if (!known) questions++;
      }
      // Any other code sends a Response without results, so a test can play a refused or failed
      // dialog. The question has already been counted by then.
      if (cfg.startResponse != 0) {
        Respond(inv, sender, opts, cfg.startResponse, Empty());
      } else {
        GVariantBuilder b, streams;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
        for (const auto& st : cfg.streams) {
          GVariantBuilder p;
          g_variant_builder_init(&p, G_VARIANT_TYPE_VARDICT);
          if (st.positioned)
            g_variant_builder_add(&p, "{sv}", "position", g_variant_new("(ii)", st.x, st.y));
          g_variant_builder_add(&p, "{sv}", "size", g_variant_new("(ii)", st.w, st.h));
          g_variant_builder_add(&p, "{sv}", "source_type", g_variant_new_uint32(1));
          g_variant_builder_add(&streams, "(ua{sv})", st.node, &p);
        }
        g_variant_builder_add(&b, "{sv}", "streams", g_variant_builder_end(&streams));
        if (in == "org.freedesktop.portal.RemoteDesktop")
          g_variant_builder_add(&b, "{sv}", "devices", g_variant_new_uint32(cfg.grantDevices));
        if (!cfg.issueToken.empty()) {
          std::string t;
          {
            std::lock_guard<std::mutex> lk(mu);
            // Each successful Start replaces the token: an issueToken of "tok" gives "tok-1", then
            // "tok-2". A client has to store the new one every time to avoid the next question.
            t = cfg.issueToken + "-" + std::to_string(++tokenSeq);
            lastToken = t;
          }
          g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(t.c_str()));
        }
        Respond(inv, sender, opts, 0, g_variant_builder_end(&b));
      }
    } else if (m == "OpenPipeWireRemote") {
      // Gives the client a real, open descriptor with no PipeWire server behind it. The other end
      // is kept until Stop, because closing it here would show the client a hang-up at once.
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed",
                                                   "socketpair");
      } else {
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&sv[0], 1);  // takes sv[0]
        {
          std::lock_guard<std::mutex> lk(mu);
          keptFds.push_back(sv[1]);
        }
        // The 0 is an index into the descriptor list sent with the message, not a descriptor
        // number.
        g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), fds);
        g_object_unref(fds);
      }
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 method);
    }
    if (opts) g_variant_unref(opts);
  }

  // A null result means no such property, and OnGet then sets the error that GDBus requires along
  // with it. The last version branch serves the session objects.
  GVariant* Property(const gchar* iface, const gchar* name) {
    const std::string i = iface, n = name;
    if (i == "org.freedesktop.portal.ScreenCast") {
      if (n == "version") return g_variant_new_uint32(cfg.screenCastVersion);
      if (n == "AvailableCursorModes") return g_variant_new_uint32(cfg.cursorModes);
      if (n == "AvailableSourceTypes") return g_variant_new_uint32(3);
    } else if (i == "org.freedesktop.portal.RemoteDesktop") {
      if (n == "version") return g_variant_new_uint32(cfg.remoteDesktopVersion);
      if (n == "AvailableDeviceTypes") return g_variant_new_uint32(cfg.deviceTypes);
    } else if (n == "version") {
      return g_variant_new_uint32(1);
    }
    return nullptr;
  }

  static void OnMethod(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                       gpointer self) {
    static_cast<Impl*>(self)->Method(sender, path, iface, method, params, inv);
  }
  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                         const gchar* name, GError** error, gpointer self) {
    GVariant* v = static_cast<Impl*>(self)->Property(iface, name);
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no such property");
    return v;
  }
  static constexpr GDBusInterfaceVTable kVtable = {OnMethod, OnGet, nullptr, {}};

  // Runs fn on the portal's own thread and waits for it.
  void OnLoop(const std::function<void()>& fn) {
    // The job lives on the caller's stack, which is sound only because OnLoop doesn't return until
    // done is set. The loop has to be running, and the caller must not hold mu if fn takes it, or
    // the wait never ends.
    struct Job {
      std::function<void()> fn;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    } job{fn, {}, {}, false};
    g_main_context_invoke(
        ctx,
        +[](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          j->fn();
          // fn has run without this lock. Notifying while holding it keeps the waiter from
          // returning, and destroying the job, before notify_all is finished.
          std::lock_guard<std::mutex> lk(j->mu);
          j->done = true;
          j->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        &job);
    std::unique_lock<std::mutex> lk(job.mu);
    job.cv.wait(lk, [&] { return job.done; });
  }
};

FakePortal::FakePortal() : impl_(std::make_unique<Impl>()) {}

FakePortal::~FakePortal() {
  Stop();
}

// Returns true once the name is owned and the loop thread is started. After a failure, whatever
// was already built stays in Impl and is released by Stop, which the destructor calls.
bool FakePortal::Start(const FakePortalConfig& cfg, std::string* err) {
  Impl& im = *impl_;
  im.cfg = cfg;
  GError* e = nullptr;
  im.info = g_dbus_node_info_new_for_xml(kXml, &e);
  if (!im.info) {
    *err = e->message;
    g_error_free(e);
    return false;
  }
  im.ctx = g_main_context_new();
  // GDBus delivers an object's calls to the context that is the thread default when the object is
  // registered. Pushing ctx around the set-up is what brings them to the loop thread instead of
  // the caller's main context.
  g_main_context_push_thread_default(im.ctx);
  // Takes the address from the environment, so a PrivateBus must be started before this. The
  // portal opens a connection of its own instead of the process-wide shared one, which gives it a
  // bus name apart from a client in the same process and lets Stop close it.
  gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (addr)
    im.conn = g_dbus_connection_new_for_address_sync(
        addr,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
  g_free(addr);
  if (!im.conn) {
    g_main_context_pop_thread_default(im.ctx);
    *err = e ? e->message : "no bus";
    g_clear_error(&e);
    return false;
  }
  // Losing the bus must not end the test process.
  g_dbus_connection_set_exit_on_close(im.conn, FALSE);
  std::vector<const char*> ifaces;
  // A version of 0 leaves the interface out, which lets a test play a desktop without it.
  if (cfg.screenCastVersion) ifaces.push_back("org.freedesktop.portal.ScreenCast");
  if (cfg.remoteDesktopVersion) ifaces.push_back("org.freedesktop.portal.RemoteDesktop");
  for (const char* i : ifaces) {
    unsigned id = g_dbus_connection_register_object(im.conn, kPath,
                                                    g_dbus_node_info_lookup_interface(im.info, i),
                                                    &Impl::kVtable, &im, nullptr, &e);
    if (!id) {
      g_main_context_pop_thread_default(im.ctx);
      *err = e->message;
      g_error_free(e);
      return false;
    }
    im.regs.push_back(id);
  }
  g_main_context_pop_thread_default(im.ctx);
  // The name is requested after the objects are registered, so a client that sees it on the bus
  // finds the interfaces in place. Calls that arrive before the loop thread runs wait in ctx.
  GVariant* r = g_dbus_connection_call_sync(
      im.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!r) {
    *err = e->message;
    g_error_free(e);
    return false;
  }
  guint32 code = 0;
  g_variant_get(r, "(u)", &code);
  g_variant_unref(r);
  // 1 is the bus's answer for having become the owner. Since queueing is off, any other answer
  // means that the name was not obtained here.
  if (code != 1) {
    *err = "the portal's name is taken";
    return false;
  }
  im.loop = std::thread([&im] {
    g_main_context_push_thread_default(im.ctx);
    while (!im.quit.load()) g_main_context_iteration(im.ctx, TRUE);
    g_main_context_pop_thread_default(im.ctx);
  });
  return true;
}

// Can be called again, or after a failed Start: each step checks that its resource exists and
// clears it afterwards.
void FakePortal::Stop() {
  Impl& im = *impl_;
  if (im.loop.joinable()) {
    // Unregistering on the loop thread keeps it from overlapping a running Method, which may be
    // adding a session's id to regs.
    im.OnLoop([&im] {
      for (unsigned id : im.regs) g_dbus_connection_unregister_object(im.conn, id);
      im.regs.clear();
    });
    // The flag is set before the wake-up: the loop blocks inside an iteration and looks at quit
    // only between iterations, so without the wake-up join could wait forever.
    im.quit = true;
    g_main_context_wakeup(im.ctx);
    im.loop.join();
  }
  if (im.conn) {
    g_dbus_connection_close_sync(im.conn, nullptr, nullptr);
    g_object_unref(im.conn);
    im.conn = nullptr;
  }
  if (im.ctx) {
    g_main_context_unref(im.ctx);
    im.ctx = nullptr;
  }
  if (im.info) {
    g_dbus_node_info_unref(im.info);
    im.info = nullptr;
  }
  // Needs no lock, as the only thread that adds descriptors has been joined.
  for (int fd : im.keptFds) close(fd);
  im.keptFds.clear();
}

// Returns a copy, so the caller can go through it while further calls are recorded.
std::vector<FakeCall> FakePortal::Calls() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->calls;
}

std::vector<FakeCall> FakePortal::Calls(const std::string& method) {
  std::vector<FakeCall> out;
  for (auto& c : Calls())
    if (c.method == method) out.push_back(c);
  return out;
}

// Counts from the first recorded call, not from now: with two Start calls already made, waiting
// for n = 2 returns at once, and waiting for a new one takes n = 3. Returns false if the limit
// passes first. A call is recorded before it is answered, so true doesn't mean that its reply has
// gone out.
bool FakePortal::WaitFor(const std::string& method, size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] {
    size_t k = 0;
    for (auto& c : impl_->calls) k += c.method == method;
    return k >= n;
  });
}

// The number of Start calls so far that did not hand back the latest token, that is, those where a
// real portal would have had to ask the user.
int FakePortal::Questions() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->questions;
}

// Plays the desktop ending the sessions, and works only while the portal's loop is running. Taking
// the list by swap sends Closed once per session and lets the signals go out without holding mu.
void FakePortal::CloseSessions() {
  Impl& im = *impl_;
  im.OnLoop([&im] {
    std::vector<std::string> open;
    {
      std::lock_guard<std::mutex> lk(im.mu);
      open.swap(im.sessions);
    }
    for (const auto& s : open)
      g_dbus_connection_emit_signal(im.conn, nullptr, s.c_str(), "org.freedesktop.portal.Session",
                                    "Closed", g_variant_new("(@a{sv})", Impl::Empty()), nullptr);
    // Flushing before the job ends means that the signals have been written to the bus by the time
    // the caller goes on.
    g_dbus_connection_flush_sync(im.conn, nullptr, nullptr);
  });
}

}  // namespace wayland_test

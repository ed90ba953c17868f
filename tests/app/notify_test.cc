// Incoming requests made seen: a private session bus with a stand-in notification daemon
// (the interface every desktop's daemon serves) and a real service raising requests.
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/notify.h"
#include "base/log.h"
#include "service/service.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

// dbus-daemon on a bus of its own, for this test process only.
class PrivateBus {
 public:
  // With --fork the command ends once the bus runs in the background, so pclose does not wait for
  // the bus itself. The address is printed before the pid, one per line, and the reads depend on
  // that order. If the command cannot start, address_ stays empty, which the test checks.
  PrivateBus() {
    FILE* f = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!f) return;
    char line[512];
    if (fgets(line, sizeof line, f)) address_ = line;
    if (fgets(line, sizeof line, f)) pid_ = std::atoi(line);
    ::pclose(f);
    while (!address_.empty() && (address_.back() == '\n')) address_.pop_back();
  }
  ~PrivateBus() {
    // The guard matters: kill with -1 would signal every process this user may signal, and with 0,
    // which atoi gives for text without a number, the test's own process group.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

// GDBus checks incoming calls against this description and answers mismatches with an error
// itself, so Call can unpack its parameters without testing their types. A method added here needs
// a branch in Call.
const char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// Serves org.freedesktop.Notifications on the bus and records what it is asked.
class FakeDaemon {
 public:
  // One Notify call as received. The strings are copies, because the originals belong to the
  // call's parameters and go away with them.
  struct Shown {
    uint32_t id;
    std::string app, summary, body;
    int urgency;
  };

  // GDBus delivers method calls on the main context that was the thread's default when the object
  // was registered. The constructor therefore makes ctx_ the default during set-up, and the thread
  // started at the end runs that context, so Call runs there and not on the test's thread.
  explicit FakeDaemon(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (bus_) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeDaemon::Call, nullptr, nullptr, {}};
      // The object is registered before the name is requested, so a client that finds the name
      // also finds the object. The this pointer comes back to Call as its last argument.
      g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* r = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      if (r) {
        g_variant_unref(r);
        ok_ = true;
      }
    }
    if (err) g_error_free(err);
    g_main_context_pop_thread_default(ctx_);
    // The thread starts even when the connection failed, so the destructor can quit and join
    // without asking; ok() tells the test whether the set-up worked.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  }
  ~FakeDaemon() {
    // The thread uses loop_ and ctx_ until it returns, so it is joined before either is released.
    g_main_loop_quit(loop_);
    thread_.join();
    if (bus_) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool ok() const { return ok_; }
  std::vector<Shown> shown() {
    // The list is filled on the daemon's thread, so callers get a copy made under the lock and can
    // index it freely.
    std::lock_guard<std::mutex> lk(mu_);
    return shown_;
  }
  std::vector<uint32_t> closed() {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

 private:
  static void Call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* d = static_cast<FakeDaemon*>(self);
    std::lock_guard<std::mutex> lk(d->mu_);
    if (std::string(method) == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariant *actions, *hints;
      gint32 timeout;
      // The & formats lend pointers into params, which must not be freed; the @ formats hand over
      // new references, which are released below.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      // A lookup that finds no hint leaves the variable alone, so a notification without an
      // urgency counts as 1.
      guchar urgency = 1;
      g_variant_lookup(hints, "urgency", "y", &urgency);
      // Ids start at 1 and follow the order of shown_. The replaces argument is not looked at, so
      // a replacement would be listed as a further entry.
      uint32_t id = ++d->next_;
      d->shown_.push_back({id, app, summary, body, urgency});
      g_variant_unref(actions);
      g_variant_unref(hints);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    } else {
      // CloseNotification is the only other method in the description, so no further name check is
      // needed.
      guint32 id;
      g_variant_get(params, "(u)", &id);
      d->closed_.push_back(id);
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  GDBusConnection* bus_ = nullptr;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mu_;
  uint32_t next_ = 0;
  std::vector<Shown> shown_;
  std::vector<uint32_t> closed_;
};

template <typename F>
bool Eventually(F f) {
  return apptest::Eventually(f, 10s, 10ms);
}

using ScratchDir = apptest::TempDir;

std::shared_ptr<service::Service> OpenService(const std::string& dir) {
  service::Options o;
  o.Logger = std::make_shared<base::Logger>(nullptr);
  o.VerifierIterations = 1000;
  o.DefaultServers = std::vector<std::string>{};
  o.HasReleaseKey = [] { return true; };
  // A fixed answer keeps the service's view of the desktop the same on whichever machine the test
  // runs.
  o.Desktop = [] { return service::DesktopInfo{"X11", ""}; };
  auto s = service::Service::Open(dir, std::move(o));
  EXPECT_TRUE(s.ok()) << s.error().Message();
  // A failed open has been recorded by the line above; the null pointer lets the caller stop with
  // its own ASSERT.
  return s.ok() ? *s : nullptr;
}

// A request raises the window and puts up a notification that stays (critical) until the
// request is answered; a second request gets its own; the window is raised once per new
// request, not on every change.
TEST(RequestWatcher, NotifiesRaisesAndClearsEachRequest) {
  // Declared first and so destroyed last: the fake daemon, the service and the watcher are gone
  // before the bus is killed.
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  FakeDaemon daemon(bus.address());
  ASSERT_TRUE(daemon.ok());

  ScratchDir dir;
  auto svc = OpenService(dir.path);
  ASSERT_TRUE(svc);
  // This has to follow the change of DBUS_SESSION_BUS_ADDRESS and the start of the daemon, or the
  // notifications would not reach the fake one.
  auto notifier = app::NewDesktopNotifier();
  ASSERT_TRUE(notifier.ok()) << notifier.error().Message();
  std::atomic<int> raised{0};
  app::RequestWatcher w(
      svc, std::move(*notifier), [&] { raised++; }, nullptr);
  ASSERT_FALSE(w.Start());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // approve does not return until the request is answered or ctx is cancelled, so each request
  // needs a thread of its own.
  std::thread first([&] { (void)svc->approve(ctx, "123456789"); });
  ASSERT_TRUE(Eventually([&] { return daemon.shown().size() == 1; }));
  auto shown = daemon.shown()[0];
  EXPECT_EQ(shown.summary, "123 456 789 wants to connect");
  EXPECT_EQ(shown.app, "Corvane");
  EXPECT_EQ(shown.urgency, 2);
  // Raising is waited for separately, since the notification's arrival does not show that the
  // callback has run as well.
  ASSERT_TRUE(Eventually([&] { return raised == 1; }));

  std::thread second([&] { (void)svc->approve(ctx, "987654321"); });
  ASSERT_TRUE(Eventually([&] { return daemon.shown().size() == 2; }));
  EXPECT_EQ(daemon.shown()[1].summary, "987 654 321 wants to connect");
  ASSERT_TRUE(Eventually([&] { return raised == 2; }));

  auto reqs = svc->Status().Requests;
  ASSERT_EQ(reqs.size(), 2u);
  // The request is found by its peer, shown in groups of three digits, so the order of the list
  // does not matter. Only the first is answered; the second stays open for the check on Stop.
  for (const auto& r : reqs) {
    if (r.Peer == "123 456 789") {
      EXPECT_FALSE(svc->Decide(r.ID, true, false));
    }
  }
  first.join();
  ASSERT_TRUE(Eventually([&] { return daemon.closed().size() == 1; }));
  EXPECT_EQ(daemon.closed()[0], shown.id);

  // A wrong password typed by a viewer is told in the status and on the desktop, once, in a
  // notification that fades like any other.
  ASSERT_FALSE(svc->SetPassword("the host's password"));
  (void)svc->Verifier()->Attempt("555000111", {}, "host nonce", "viewer nonce", "junk");
  // shown() keeps closed notifications too, so the notice is the third entry, at index 2.
  ASSERT_TRUE(Eventually([&] { return daemon.shown().size() == 3; }));
  EXPECT_EQ(daemon.shown()[2].summary, "555 000 111 typed a wrong password.");
  EXPECT_EQ(daemon.shown()[2].urgency, 1);
  auto notices = svc->Status().Notices;
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Text, "555 000 111 typed a wrong password.");
  EXPECT_EQ(raised, 2) << "a notice does not pull the window up";

  // Stopping takes the remaining notification away: nothing is left to answer.
  w.Stop();
  // There is no waiting here: the daemon must have handled the close by the time Stop returns. The
  // two ids are the answered request and the open one; the wrong-password notice is not closed.
  EXPECT_EQ(daemon.closed().size(), 2u);
  EXPECT_EQ(raised, 2);
  // Cancelling comes after the check, so the second close is the work of Stop and not of a request
  // that ended. It also lets the second approve return, without which the join would hang.
  cancel();
  second.join();
  svc->Close();
}

// No notification service on the bus (or no bus): the window is still raised.
TEST(RequestWatcher, RaisesWithoutNotifications) {
  ScratchDir dir;
  auto svc = OpenService(dir.path);
  ASSERT_TRUE(svc);
  std::atomic<int> raised{0};
  // A null notifier is a valid argument and stands for a desktop without notifications.
  app::RequestWatcher w(
      svc, nullptr, [&] { raised++; }, nullptr);
  ASSERT_FALSE(w.Start());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&] { (void)svc->approve(ctx, "123456789"); });
  EXPECT_TRUE(Eventually([&] { return raised == 1; }));
  w.Stop();
  // Nobody answers this request, so the cancel is what frees the thread for the join.
  cancel();
  t.join();
  svc->Close();
}

}  // namespace

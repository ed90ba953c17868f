// The choice of the screen backend, and the desktop-portal client against a stand-in portal on
// a private session bus that answers as the documented interfaces do.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/wayland/mutter_session.h"
#include "media/wayland/portal_session.h"
#include "wayland/fake_portal.h"

using namespace std::chrono_literals;
using media::DesktopFacts;
using media::DesktopKind;

namespace {

// The rows fix an order of precedence. A session type of x11 or tty settles the choice whatever
// else is present; with no type, an X display wins over a Wayland one. On Wayland, Mutter comes
// before the portal, and the portal counts only if it offers a screen cast: with control it is
// kPortal, without it kPortalViewOnly.
TEST(DesktopChoice, Table) {
  struct Case {
    const char* what;
    // Filled by position: session type, Wayland display, X display, Mutter, portal screen cast,
    // portal control. The five flags are all bools, so a reordered member would still compile and
    // quietly change what the rows mean.
    DesktopFacts facts;
    DesktopKind want;
  } cases[] = {
      {"an X11 session", {"x11", false, true, false, false, false}, DesktopKind::kX11},
      {"an X11 session ignores Wayland interfaces",
       {"x11", true, true, true, true, true},
       DesktopKind::kX11},
      {"no session type, an X display", {"", false, true, false, false, false}, DesktopKind::kX11},
      {"no session type, both displays", {"", true, true, false, true, true}, DesktopKind::kX11},
      {"a tty session", {"tty", false, false, false, true, true}, DesktopKind::kX11},
      {"GNOME", {"wayland", true, false, true, false, false}, DesktopKind::kGnomeWayland},
      {"GNOME with a portal: Mutter first",
       {"wayland", true, false, true, true, true},
       DesktopKind::kGnomeWayland},
      {"no session type, only Wayland, Mutter",
       {"", true, false, true, false, false},
       DesktopKind::kGnomeWayland},
      {"Plasma: the portal casts and controls",
       {"wayland", true, false, false, true, true},
       DesktopKind::kPortal},
      {"no session type, only Wayland, portal",
       {"", true, false, false, true, true},
       DesktopKind::kPortal},
      {"wlroots: the portal only casts",
       {"wayland", true, true, false, true, false},
       DesktopKind::kPortalViewOnly},
      {"control without a screen cast is nothing",
       {"wayland", true, false, false, false, true},
       DesktopKind::kUnsupported},
      {"a bare compositor",
       {"wayland", true, false, false, false, false},
       DesktopKind::kUnsupported},
  };
  for (const auto& c : cases) EXPECT_EQ(media::ChooseDesktop(c.facts), c.want) << c.what;
}

// KDE must be a whole entry of the colon-separated desktop list: "Debian:KDE" matches, "KDEX" does
// not. The desktop's name matters for kPortal alone; a view-only portal on KDE keeps the general
// text, and an unsupported desktop has an empty name.
TEST(DesktopChoice, PanelNames) {
  struct Case {
    DesktopKind kind;
    const char* current;
    const char* want;
  } cases[] = {
      {DesktopKind::kX11, "KDE", "X11"},
      {DesktopKind::kGnomeWayland, "GNOME", "GNOME Wayland (PipeWire)"},
      {DesktopKind::kPortal, "KDE", "KDE Plasma Wayland (portal)"},
      {DesktopKind::kPortal, "Debian:KDE", "KDE Plasma Wayland (portal)"},
      {DesktopKind::kPortal, "KDEX", "Wayland (portal)"},
      {DesktopKind::kPortal, "Hyprland", "Wayland (portal)"},
      {DesktopKind::kPortalViewOnly, "sway", "Wayland (portal, view only)"},
      {DesktopKind::kPortalViewOnly, "KDE", "Wayland (portal, view only)"},
      {DesktopKind::kUnsupported, "sway", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(media::DesktopName(c.kind, c.current), c.want) << c.current;
}

// Sets environment variables for one scope and puts the old values back.
class EnvScope {
 public:
  // A null value unsets the variable for the scope.
  void Set(const char* k, const char* v) {
    const char* old = std::getenv(k);
    // The old value is copied before the change, because setenv may invalidate the pointer getenv
    // gave. nullopt marks a variable that was not set, which differs from one set to an empty
    // string.
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v)
      setenv(k, v, 1);
    else
      unsetenv(k);
  }
  // Undone from last to first, so that a variable set twice ends at its first value. With A unset,
  // Set(A, 1) and Set(A, 2) save "nothing" and "1"; going backwards restores 1 and then unsets A.
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every test starts with a running bus but no portal on it: the test picks the portal's
// configuration and calls Serve, or builds buses and portals of its own, one per table row.
class Portal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(bus_.Start(&err)) << err;
    // All sessions opened through Open in one test share this path, which is how a second session
    // finds the token the first one left.
    token_ = bus_.dir() + "/token";
  }
  // Must come before Open. A failed ASSERT in here leaves only this helper, not the test that
  // called it.
  void Serve(const wayland_test::FakePortalConfig& cfg) {
    std::string err;
    ASSERT_TRUE(portal_.Start(cfg, &err)) << err;
  }
  // Returns null on failure, with the reason in err. With control false the session asks for the
  // screen cast only.
  std::shared_ptr<media::PortalSession> Open(std::string* err, bool control = true) {
    media::PortalOptions o;
    o.control = control;
    o.tokenFile = token_;
    o.requestTimeoutMs = 10000;
    return media::PortalSession::Open(o, err);
  }
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (auto& c : portal_.Calls()) out.push_back(c.iface + "." + c.method);
    return out;
  }

  // The bus is declared before the portal, so it is destroyed after it and outlives the portal's
  // use of it.
  wayland_test::PrivateBus bus_;
  wayland_test::FakePortal portal_;
  std::string token_;
};

// One session from handshake to close, then a second one. The parts depend on each other: the call
// log and the token file carry over, so the indexes into Calls count from the start of the test.
TEST_F(Portal, RemoteDesktopSessionStreamsTokenAndInput) {
  Serve({});
  std::string err;
  auto s = Open(&err);
  ASSERT_NE(s, nullptr) << err;
  // Comparing the whole list checks the order and also that no further call was made.
  EXPECT_EQ(Methods(),
            (std::vector<std::string>{"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices",
                                      "ScreenCast.SelectSources", "RemoteDesktop.Start"}));
  // Options are recorded as printed variants, so the type is part of the expected text. The device
  // types are a bit mask: 3 is keyboard (1) plus pointer (2).
  auto dev = portal_.Calls("SelectDevices").at(0);
  EXPECT_EQ(dev.opts["types"], "uint32 3");
  EXPECT_EQ(dev.opts["persist_mode"], "uint32 2");
  // Absence is tested with count, since operator[] would insert an empty entry.
  EXPECT_EQ(dev.opts.count("restore_token"), 0u);
  auto src = portal_.Calls("SelectSources").at(0);
  EXPECT_EQ(src.opts["types"], "uint32 1");
  // One session must deliver all monitors, hence the two streams expected below.
  EXPECT_EQ(src.opts["multiple"], "true");
  EXPECT_EQ(src.opts["cursor_mode"], "uint32 2");  // embedded
  // The screen cast of a remote-desktop session is remembered through SelectDevices only.
  EXPECT_EQ(src.opts.count("persist_mode"), 0u);
  // Every request carried a handle token of its own.
  std::set<std::string> tokens;
  // The set drops repeats, so four entries for four calls mean that no two requests shared a
  // token.
  for (auto& c : portal_.Calls()) tokens.insert(c.opts["handle_token"]);
  EXPECT_EQ(tokens.size(), 4u);

  EXPECT_TRUE(s->CanControl());
  EXPECT_FALSE(s->Restored());
  EXPECT_TRUE(s->GotToken());
  EXPECT_EQ(media::LoadPortalToken(token_), "token-1-1");
  struct stat st;
  ASSERT_EQ(stat(token_.c_str(), &st), 0);
  // Readable and writable by the owner alone, because whoever hands in this token gets a session
  // without a question, as the second session below shows.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(s->Streams().size(), 2u);
  EXPECT_EQ(s->Streams()[0].node, 41u);
  EXPECT_EQ(s->Streams()[1].node, 42u);
  EXPECT_EQ(s->Streams()[1].x, 1280);
  EXPECT_EQ(s->Streams()[1].w, 800);
  EXPECT_TRUE(s->Streams()[0].primary);
  EXPECT_NE(s->Streams()[0].id, s->Streams()[1].id);
  // An id that is found gives its own stream; 0 and an unknown id both fall back to the primary
  // one, node 41.
  EXPECT_EQ(s->Find(s->Streams()[1].id)->node, 42u);
  EXPECT_EQ(s->Find(0)->node, 41u);
  EXPECT_EQ(s->Find(12345)->node, 41u);

  // The descriptor belongs to the caller, who closes it. Asking for its socket type succeeds only
  // on a real open socket, so this shows that a usable descriptor came across the bus.
  int fd = s->OpenPipeWireRemote(&err);
  ASSERT_GE(fd, 0) << err;
  int type = 0;
  socklen_t len = sizeof(type);
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
  close(fd);

  // The position is relative to the stream whose node is given, here the second one.
  s->PointerMotionAbsolute(42, 10.5, 20);
  s->PointerButton(0x110, true);
  s->PointerButton(0x110, false);
  s->PointerAxis(0, 7.5, false);
  s->PointerAxis(0, 0, true);
  s->PointerAxisDiscrete(false, -2);
  s->KeyboardKeycode(30, true);
  s->KeyboardKeysym(0x20ac, false);
  // D-Bus keeps the order of messages on a connection, so once the last input call has been
  // recorded the earlier ones have been too.
  ASSERT_TRUE(portal_.WaitFor("NotifyKeyboardKeysym", 1, 10s));
  const std::string session = portal_.Calls("NotifyPointerButton").at(0).args.at(0);
  EXPECT_NE(session.find("/org/freedesktop/portal/desktop/session/"), std::string::npos);
  // The arguments after the session handle, as printed variants: 0x110 becomes 272, 0x20ac becomes
  // 8364, and pressed or released becomes 1 or 0.
  struct Want {
    const char* method;
    std::vector<std::string> args;
  } want[] = {
      {"NotifyPointerMotionAbsolute", {"uint32 42", "10.5", "20.0"}},
      {"NotifyPointerButton", {"272", "uint32 1"}},
      {"NotifyPointerButton", {"272", "uint32 0"}},
      {"NotifyPointerAxis", {"0.0", "7.5"}},
      {"NotifyPointerAxis", {"0.0", "0.0"}},
      {"NotifyPointerAxisDiscrete", {"uint32 0", "-2"}},
      {"NotifyKeyboardKeycode", {"30", "uint32 1"}},
      {"NotifyKeyboardKeysym", {"8364", "uint32 0"}},
  };
  std::vector<wayland_test::FakeCall> notes;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  for (auto& c : portal_.Calls())
    if (c.method.rfind("Notify", 0) == 0) notes.push_back(c);
  // Must be fatal: the loop below uses the same index for both lists.
  ASSERT_EQ(notes.size(), std::size(want));
  for (size_t i = 0; i < notes.size(); i++) {
    SCOPED_TRACE(want[i].method);
    EXPECT_EQ(notes[i].method, want[i].method);
    // The first argument is the session handle, compared separately below.
    std::vector<std::string> args(notes[i].args.begin() + 1, notes[i].args.end());
    EXPECT_EQ(args, want[i].args);
    EXPECT_EQ(notes[i].args[0], session);
  }
  // Entries 3 and 4 are the two PointerAxis calls. The end of a scroll travels as an option, and
  // it is left out when false.
  EXPECT_EQ(notes[4].opts["finish"], "true");
  EXPECT_EQ(notes[3].opts.count("finish"), 0u);

  s->Close();
  ASSERT_TRUE(portal_.WaitFor("Close", 1, 10s));
  EXPECT_EQ(portal_.Calls("Close").at(0).iface, "Session");

  // A second session hands the token in, and the portal does not ask again.
  EXPECT_EQ(portal_.Questions(), 1);
  auto again = Open(&err);
  ASSERT_NE(again, nullptr) << err;
  EXPECT_TRUE(again->Restored());
  // Index 1 is the second session's call, and the inner quotes belong to the printed string
  // variant.
  EXPECT_EQ(portal_.Calls("SelectDevices").at(1).opts["restore_token"], "'token-1-1'");
  EXPECT_EQ(portal_.Questions(), 1);
  EXPECT_EQ(media::LoadPortalToken(token_), "token-1-2");  // a token is good for one use
}

// What each portal version and offer leads to.
TEST_F(Portal, VersionsAndOffers) {
  // An empty map of wanted options means that nothing about that call is checked, not that the
  // call must have no options.
  struct Case {
    const char* what;
    wayland_test::FakePortalConfig cfg;
    bool control;
    std::vector<std::string> methods;
    std::map<std::string, std::string> devices, sources;  // wanted options; "-" absent
    bool canControl;
  };
  wayland_test::FakePortalConfig kde;  // Plasma 5.27: RemoteDesktop version 1, no tokens
  kde.remoteDesktopVersion = 1;
  kde.issueToken = "";
  wayland_test::FakePortalConfig wlr;  // wlroots: a screen cast only
  wlr.remoteDesktopVersion = 0;
  wayland_test::FakePortalConfig metadataOnly;
  // Hidden (1) and metadata (4) without embedded (2): the client is expected to fall back to
  // metadata.
  metadataOnly.cursorModes = 1 | 4;
  wayland_test::FakePortalConfig hiddenOnly;
  // With only the hidden cursor on offer, no cursor_mode is sent at all. Screen cast version 3
  // predates persist_mode, so that must be missing too.
  hiddenOnly.cursorModes = 1;
  hiddenOnly.screenCastVersion = 3;
  hiddenOnly.remoteDesktopVersion = 0;
  wayland_test::FakePortalConfig noDevices;  // RemoteDesktop that grants nothing
  // The handshake is still the full RemoteDesktop one. CanControl must follow what was granted,
  // not what was offered.
  noDevices.grantDevices = 0;
  const std::vector<std::string> rd = {"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices",
                                       "ScreenCast.SelectSources", "RemoteDesktop.Start"};
  // Without RemoteDesktop there is no SelectDevices call, so persist_mode moves to SelectSources.
  const std::vector<std::string> sc = {"ScreenCast.CreateSession", "ScreenCast.SelectSources",
                                       "ScreenCast.Start"};
  Case cases[] = {
      {"Plasma 5.27",
       kde,
       true,
       rd,
       {{"types", "uint32 3"}, {"persist_mode", "-"}},
       {{"persist_mode", "-"}, {"cursor_mode", "uint32 2"}},
       true},
      {"wlroots",
       wlr,
       true,
       sc,
       {},
       {{"persist_mode", "uint32 2"}, {"cursor_mode", "uint32 2"}},
       false},
      {"view only asked for", {}, false, sc, {}, {{"persist_mode", "uint32 2"}}, false},
      {"cursor as metadata", metadataOnly, true, rd, {}, {{"cursor_mode", "uint32 4"}}, true},
      {"old screen cast, hidden cursor only",
       hiddenOnly,
       true,
       sc,
       {},
       {{"cursor_mode", "-"}, {"persist_mode", "-"}},
       false},
      {"no devices granted", noDevices, true, rd, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh bus, portal and token path for each row, so that calls and tokens of one row cannot
    // show up in the next.
    wayland_test::PrivateBus bus;
    std::string err;
    ASSERT_TRUE(bus.Start(&err)) << err;
    wayland_test::FakePortal portal;
    ASSERT_TRUE(portal.Start(c.cfg, &err)) << err;
    media::PortalOptions o;
    o.control = c.control;
    o.tokenFile = bus.dir() + "/token";
    o.requestTimeoutMs = 10000;
    auto s = media::PortalSession::Open(o, &err);
    ASSERT_NE(s, nullptr) << err;
    std::vector<std::string> methods;
    for (auto& call : portal.Calls()) methods.push_back(call.iface + "." + call.method);
    EXPECT_EQ(methods, c.methods);
    auto check = [&](const char* method, const std::map<std::string, std::string>& want) {
      auto calls = portal.Calls(method);
      // This comes before the count check because the rows that only cast make no SelectDevices
      // call.
      if (want.empty()) return;
      ASSERT_EQ(calls.size(), 1u) << method;
      for (auto& [k, v] : want) {
        if (v == "-")
          EXPECT_EQ(calls[0].opts.count(k), 0u) << method << " " << k;
        else
          EXPECT_EQ(calls[0].opts[k], v) << method << " " << k;
      }
    };
    check("SelectDevices", c.devices);
    check("SelectSources", c.sources);
    EXPECT_EQ(s->CanControl(), c.canControl);
    // Input without granted devices goes nowhere.
    s->PointerButton(0x110, true);
    s->KeyboardKeycode(30, true);
    s->Close();
    // Close is sent after the two input calls. Once it has arrived, a Notify call that is not in
    // the log was never sent, rather than being late.
    ASSERT_TRUE(portal.WaitFor("Close", 1, 10s));
    size_t notes = 0;
    for (auto& call : portal.Calls()) notes += call.method.rfind("Notify", 0) == 0;
    // Two is one button call and one keycode call.
    EXPECT_EQ(notes, c.canControl ? 2u : 0u);
  }
}

// The refusal comes at Start, the last step, when the portal already holds a session that has to
// be cleaned up. Response 1 is the user's refusal and 2 any other end, and each has its own text.
TEST_F(Portal, RefusalsEndTheSessionWithAClearText) {
  struct Case {
    uint32_t response;
    const char* want;
  } cases[] = {{1, media::kPortalDeniedText}, {2, media::kPortalFailedText}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    wayland_test::PrivateBus bus;
    std::string err;
    ASSERT_TRUE(bus.Start(&err)) << err;
    wayland_test::FakePortal portal;
    wayland_test::FakePortalConfig cfg;
    cfg.startResponse = c.response;
    ASSERT_TRUE(portal.Start(cfg, &err)) << err;
    media::PortalOptions o;
    o.tokenFile = bus.dir() + "/token";
    EXPECT_EQ(media::PortalSession::Open(o, &err), nullptr);
    EXPECT_EQ(err, c.want);
    // The half-made session is closed, and no token is kept.
    EXPECT_TRUE(portal.WaitFor("Close", 1, 10s));
    EXPECT_EQ(media::LoadPortalToken(o.tokenFile), "");
  }
}

TEST_F(Portal, SessionClosedByThePortal) {
  Serve({});
  std::string err;
  auto s = Open(&err);
  ASSERT_NE(s, nullptr) << err;
  EXPECT_FALSE(s->Closed());
  portal_.CloseSessions();
  // The portal's closing reaches the client asynchronously, so the test polls with a limit; the
  // check after the loop tells success from a timeout.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!s->Closed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s->Closed());
  // A closed session takes no more input, and the shared session is made anew.
  s->KeyboardKeycode(30, true);
  s->Close();
  EXPECT_TRUE(portal_.Calls("NotifyKeyboardKeycode").empty());
  EXPECT_TRUE(portal_.Calls("Close").empty()) << "a session the portal closed is not closed again";
}

TEST_F(Portal, StreamsWithoutPositionSitSideBySide) {
  wayland_test::FakePortalConfig cfg;
  // False says that the portal gave no position, so the zeros after it are not one. The second
  // stream must then start where the first ends, at 0 + 1024, instead of both lying at 0.
  cfg.streams = {{51, false, 0, 0, 1024, 768}, {52, false, 0, 0, 800, 600}};
  Serve(cfg);
  std::string err;
  auto s = Open(&err);
  ASSERT_NE(s, nullptr) << err;
  ASSERT_EQ(s->Streams().size(), 2u);
  EXPECT_EQ(s->Streams()[0].x, 0);
  EXPECT_EQ(s->Streams()[1].x, 1024);
  EXPECT_EQ(s->Streams()[1].h, 600);
}

// Detection from end to end: the session type comes from the environment and the portal's
// abilities from the bus.
TEST_F(Portal, DetectsThePortalOnAWaylandSession) {
  struct Case {
    uint32_t remoteDesktopVersion;
    // A bit mask: 7 is keyboard, pointer and touchscreen, 4 the touchscreen alone. In the row with
    // version 0 there is no RemoteDesktop, so its device types must not matter.
    uint32_t deviceTypes;
    DesktopKind want;
  } cases[] = {{1, 7, DesktopKind::kPortal},
               {0, 7, DesktopKind::kPortalViewOnly},
               {2, 4, DesktopKind::kPortalViewOnly}};  // a touchscreen only controls nothing
  // Outlives the loop so that the last check below also sees a Wayland session, and restores the
  // variables even when an ASSERT leaves the test early. DISPLAY can stay as it is: on a Wayland
  // session an X display does not change the choice, as the wlroots row of the first table shows.
  EnvScope env;
  env.Set("XDG_SESSION_TYPE", "wayland");
  env.Set("WAYLAND_DISPLAY", "wayland-none");
  for (const auto& c : cases) {
    wayland_test::PrivateBus bus;
    std::string err;
    ASSERT_TRUE(bus.Start(&err)) << err;
    wayland_test::FakePortal portal;
    wayland_test::FakePortalConfig cfg;
    cfg.remoteDesktopVersion = c.remoteDesktopVersion;
    cfg.deviceTypes = c.deviceTypes;
    ASSERT_TRUE(portal.Start(cfg, &err)) << err;
    EXPECT_EQ(media::DetectDesktop(), c.want) << c.remoteDesktopVersion;
  }
  // A bus without a portal.
  wayland_test::PrivateBus bus;
  std::string err;
  ASSERT_TRUE(bus.Start(&err)) << err;
  // The buses of the loop are gone by now, so a portal still reported here would be a remembered
  // answer from an earlier row.
  EXPECT_EQ(media::DetectDesktop(), DesktopKind::kUnsupported);
}

}  // namespace

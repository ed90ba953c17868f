// The X11 backend against a real X server: a controller drives it, and a window of the test
// sees the result the way an application would.
#include <gtest/gtest.h>
// X headers after gtest: they define None.
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <cstring>

#include <cstdlib>
#include <map>

#include "../media/test_x11.h"
#include "input/controller.h"
#include "input/keys.h"
#include "input/native.h"
#include "input/xkeys_linux.h"
#include "xclient.h"

namespace input {
namespace {

using testing::Rect;
using testing::XClient;

class XTestBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set";
    ASSERT_TRUE(x_) << "cannot open the X display";
    ASSERT_TRUE(Permission(false));
    auto b = Open();
    ASSERT_TRUE(b.ok()) << b.error().Message();
    backend_ = *b;
    ctrl_ = NewController(backend_);
    ctrl_->SetLocalPriority(false);  // the tests are the only users of this display
  }
  void TearDown() override {
    if (ctrl_) ctrl_->ReleaseAll();
  }

  void Send(const std::string& msg) { ASSERT_FALSE(ctrl_->HandleMessage(msg)) << msg; }

  // Waits until the pointer is at (x, y).
  bool PointerAt(int x, int y) {
    for (int i = 0; i < 1000; i++) {
      int px, py;
      x_.Pointer(&px, &py);
      if (px == x && py == y) return true;
      usleep(10000);
    }
    return false;
  }

  XClient x_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<Controller> ctrl_;
};

TEST_F(XTestBackend, PositionsMapOntoTheAimedDisplay) {
  const Rect main = x_.MainDisplay();
  const int cx = main.x + main.w / 2, cy = main.y + main.h / 2;
  x_.OpenWindow(Rect{cx - 20, cy - 20, 40, 40});
  Send(R"({"t":"md","b":0,"x":0.5,"y":0.5})");
  Send(R"({"t":"mu","b":0,"x":0.5,"y":0.5})");
  XEvent e;
  ASSERT_TRUE(x_.Next([](XEvent& e) { return e.type == ButtonPress; }, &e));
  EXPECT_EQ(e.xbutton.button, 1u);
  EXPECT_EQ(e.xbutton.x_root, cx);
  EXPECT_EQ(e.xbutton.y_root, cy);
  ASSERT_TRUE(x_.Next([](XEvent& e) { return e.type == ButtonRelease; }, &e));

  // A second display at (100, 50), 800 x 600: its corners and centre.
  auto* setter = dynamic_cast<ScreenSetter*>(backend_.get());
  ASSERT_NE(setter, nullptr);
  setter->SetScreen(Screen{7, 100, 50, 800, 600});
  const struct {
    const char* msg;
    int x, y;
  } cases[] = {
      {R"({"t":"mm"})", 100, 50},
      {R"({"t":"mm","x":0.5,"y":0.5})", 500, 350},
      {R"({"t":"mm","x":1,"y":1})", 899, 649},
      {R"({"t":"mm","x":3,"y":-1})", 899, 50},
  };
  for (const auto& c : cases) {
    Send(c.msg);
    EXPECT_TRUE(PointerAt(c.x, c.y)) << c.msg;
  }
}

TEST_F(XTestBackend, DragIsButtonMotion) {
  x_.OpenWindow(Rect{200, 200, 400, 300});
  backend_->Move(0, 0, 0);
  dynamic_cast<ScreenSetter&>(*backend_).SetScreen(Screen{1, 200, 200, 400, 300});
  Send(R"({"t":"md","b":2,"x":0.1,"y":0.1})");
  Send(R"({"t":"mm","x":0.5,"y":0.5})");
  Send(R"({"t":"mu","b":2,"x":0.5,"y":0.5})");
  XEvent e;
  ASSERT_TRUE(x_.Next([](XEvent& e) { return e.type == ButtonPress; }, &e));
  EXPECT_EQ(e.xbutton.button, 3u);
  EXPECT_EQ(e.xbutton.x, 40);
  EXPECT_EQ(e.xbutton.y, 30);
  ASSERT_TRUE(x_.Next([](XEvent& e) { return e.type == MotionNotify && e.xmotion.x == 200; }, &e));
  EXPECT_TRUE(e.xmotion.state & Button3Mask);
  EXPECT_EQ(e.xmotion.y, 150);
  ASSERT_TRUE(x_.Next([](XEvent& e) { return e.type == ButtonRelease; }, &e));
  EXPECT_EQ(e.xbutton.button, 3u);
}

TEST_F(XTestBackend, KeysWithModifiersAndRepeat) {
  x_.OpenWindow(Rect{0, 0, 64, 64});
  for (const char* m :
       {R"({"t":"kd","c":"ShiftLeft"})", R"({"t":"kd","c":"KeyA"})", R"({"t":"ku","c":"KeyA"})",
        R"({"t":"ku","c":"ShiftLeft"})", R"({"t":"kd","c":"KeyA"})", R"({"t":"ku","c":"KeyA"})",
        R"({"t":"kd","c":"KeyB"})", R"({"t":"kd","c":"KeyB"})", R"({"t":"ku","c":"KeyB"})",
        R"({"t":"kd","c":"Fn"})", R"({"t":"kd","c":"Enter"})", R"({"t":"ku","c":"Enter"})"}) {
    Send(m);
  }
  std::vector<KeySym> got;
  XEvent e;
  while (got.size() < 5 && x_.Next([](XEvent& e) { return e.type == KeyPress; }, &e)) {
    KeySym ks = XClient::Sym(e);
    if (ks != XK_Shift_L) got.push_back(ks);
  }
  EXPECT_EQ(got, (std::vector<KeySym>{XK_A, XK_a, XK_b, XK_b, XK_Return}));
}

TEST_F(XTestBackend, TypesAnyCharacter) {
  x_.OpenWindow(Rect{0, 0, 64, 64});
  // The viewer holds Shift meanwhile; typed text must not be changed by it.
  Send(R"({"t":"kd","c":"ShiftLeft"})");
  Send(R"({"t":"tx","s":"é😀a!Z"})");
  Send(R"({"t":"ku","c":"ShiftLeft"})");
  std::vector<KeySym> got;
  XEvent e;
  while (got.size() < 5 && x_.Next([](XEvent& e) { return e.type == KeyPress; }, &e)) {
    KeySym ks = XClient::Sym(e);
    if (ks != XK_Shift_L) got.push_back(ks);
  }
  EXPECT_EQ(got, (std::vector<KeySym>{XK_eacute, 0x0101F600, XK_a, XK_exclam, XK_Z}));

  // Caps Lock on: the text still arrives as written.
  XkbLockModifiers(x_.display(), XkbUseCoreKbd, LockMask, LockMask);
  XSync(x_.display(), False);
  Send(R"({"t":"tx","s":"aB"})");
  got.clear();
  while (got.size() < 2 && x_.Next([](XEvent& e) { return e.type == KeyPress; }, &e)) {
    KeySym ks = XClient::Sym(e);
    if (ks != XK_Shift_L) got.push_back(ks);
  }
  XkbLockModifiers(x_.display(), XkbUseCoreKbd, LockMask, 0);
  XSync(x_.display(), False);
  EXPECT_EQ(got, (std::vector<KeySym>{XK_a, XK_B}));
}

TEST_F(XTestBackend, WheelBecomesButtonClicks) {
  x_.OpenWindow(Rect{300, 300, 100, 100});
  dynamic_cast<ScreenSetter&>(*backend_).SetScreen(Screen{1, 300, 300, 100, 100});
  Send(R"({"t":"mm","x":0.5,"y":0.5})");
  Send(R"({"t":"wh","dy":5000})");              // limited to 2000: 20 clicks down
  Send(R"({"t":"wh","dy":-150})");              // 1 click up, 50 carried
  Send(R"({"t":"wh","dy":-50})");               // 1 click up
  Send(R"({"t":"wh","dx":120})");               // 1 click right
  Send(R"({"t":"wh","dx":-99})");               // direction changed: nothing yet
  Send(R"({"t":"md","b":1,"x":0.5,"y":0.5})");  // marks the end
  Send(R"({"t":"mu","b":1,"x":0.5,"y":0.5})");
  std::map<unsigned, int> clicks;
  XEvent e;
  while (x_.Next([](XEvent& e) { return e.type == ButtonPress; }, &e) && e.xbutton.button != 2) {
    clicks[e.xbutton.button]++;
  }
  ASSERT_EQ(e.xbutton.button, 2u);
  EXPECT_EQ(clicks, (std::map<unsigned, int>{{4, 2}, {5, 20}, {7, 1}}));
}

// Whatever the viewer still holds when the backend goes away is released: keys and buttons.
TEST_F(XTestBackend, ClosingReleasesHeldKeysAndButtons) {
  ctrl_.reset();
  backend_->Button(0, true, 0.5, 0.5, 1);
  backend_->Button(2, true, 0.5, 0.5, 1);
  ASSERT_TRUE(backend_->Key("ShiftLeft", true));
  auto held = [&] {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(x_.display(), DefaultRootWindow(x_.display()), &root, &child, &rx, &ry, &wx, &wy,
                  &mask);
    return mask & (Button1Mask | Button3Mask | ShiftMask);
  };
  // Another client's requests: the server may not have seen them yet when we ask.
  auto heldBecomes = [&](unsigned want) {
    for (int i = 0; i < 1000 && held() != want; i++) usleep(10000);
    return held();
  };
  ASSERT_EQ(heldBecomes(Button1Mask | Button3Mask | ShiftMask),
            unsigned(Button1Mask | Button3Mask | ShiftMask));
  backend_.reset();
  EXPECT_EQ(heldBecomes(0), 0u);
}

}  // namespace
}  // namespace input

namespace input {
namespace {

// The X keycodes are those of a PC keyboard with the evdev keymap, for the same names as the
// Mac table.
TEST(InputKeys, XKeycodesForTheSameNames) {
  const auto& x = XKeycodes();
  EXPECT_EQ(x.size(), KeyCodes().size());
  for (const auto& [name, code] : KeyCodes()) EXPECT_TRUE(x.count(name)) << name;

  testing::XClient c;
  if (!c) GTEST_SKIP() << "no X display";
  const std::pair<const char*, const char*> want[] = {
      {"KeyA", "a"},
      {"KeyQ", "q"},
      {"Digit1", "1"},
      {"Digit0", "0"},
      {"Enter", "Return"},
      {"Backquote", "grave"},
      {"IntlBackslash", "less"},
      {"Backspace", "BackSpace"},
      {"Delete", "Delete"},
      {"Insert", "Insert"},
      {"Help", "Help"},
      {"NumLock", "Num_Lock"},
      {"MetaLeft", "Super_L"},
      {"OSRight", "Super_R"},
      {"AltRight", "Alt_R"},
      {"ControlRight", "Control_R"},
      {"NumpadEnter", "KP_Enter"},
      {"NumpadEqual", "KP_Equal"},
      {"NumpadDecimal", "KP_Delete"},
      {"ArrowUp", "Up"},
      {"PageDown", "Next"},
      {"F1", "F1"},
      {"F12", "F12"},
      {"AudioVolumeMute", "XF86AudioMute"},
  };
  for (auto [name, sym] : want) {
    const KeySym got = XkbKeycodeToKeysym(c.display(), x.at(name), 0, 0);
    const char* gotName = XKeysymToString(got);
    EXPECT_STREQ(gotName ? gotName : "", sym) << name;
  }
}

}  // namespace
}  // namespace input

namespace input {
namespace {

// The X server goes away while a viewer holds a button and a key (restarted, or the user
// logged out): the calls that follow return instead of Xlib ending this process, closing the
// backend returns, and the next X server gets a working backend.
TEST(XTestBackendServerGone, CallsReturnAndTheNextServerWorks) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set";
  const std::string shared = std::getenv("DISPLAY");
  {
    media_test::PrivateX x;
    ASSERT_TRUE(x.Start(640, 480));
    auto b = Open();
    ASSERT_TRUE(b.ok()) << b.error().Message();
    (*b)->Button(0, true, 0.5, 0.5, 1);
    EXPECT_TRUE((*b)->Key("ShiftLeft", true));
    x.Stop();
    (*b)->Move(0.2, 0.2, 1);
    (*b)->Button(0, false, 0.2, 0.2, 1);
    (*b)->Key("KeyA", true);
    (*b)->Scroll(0, 1);
    b->reset();  // releases what is held: nothing left to release it on

    ASSERT_TRUE(x.Start(640, 480));
    auto next = Open();
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_TRUE((*next)->Key("KeyA", true));
    EXPECT_TRUE((*next)->Key("KeyA", false));
  }
  setenv("DISPLAY", shared.c_str(), 1);
}

}  // namespace
}  // namespace input

namespace input {
namespace {

// The character a key press types, as a UTF-8 application reads it: the legacy keysyms these
// tests meet, and Unicode keysyms.
char32_t CharOf(KeySym ks) {
  if ((ks & 0xff000000) == 0x01000000) return char32_t(ks & 0x00ffffff);
  if (ks == XK_EuroSign) return U'€';
  if (ks >= 0x20 && ks < 0x100) return char32_t(ks);
  return 0;
}

// The id of the XTEST keyboard device, or of the other keyboard.
int Keyboard(Display* d, bool xtest) {
  int op, ev, err, major = 2, minor = 0;
  if (!XQueryExtension(d, "XInputExtension", &op, &ev, &err) ||
      XIQueryVersion(d, &major, &minor) != Success) {
    return -1;
  }
  int n = 0, id = -1;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
  for (int i = 0; i < n; i++) {
    if (info[i].use == XISlaveKeyboard && !std::strstr(info[i].name, "XTEST") == !xtest) {
      id = info[i].deviceid;
    }
  }
  XIFreeDeviceInfo(info);
  return id;
}

// How the host's German layout was set.
enum class Layout {
  kAllKeyboards,   // setxkbmap de: every keyboard device, XTEST's among them
  kUserKeyboards,  // as desktops configure the keyboards they find: XTEST's keeps "us"
  kChosenLater,    // the user's keyboard gets it while the session runs
};

// A host whose keyboard layout is German, on an X server of its own: what the viewer's two
// keyboard modes send for AltGr characters arrives as those characters.
class GermanHost : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set";
    shared_ = std::getenv("DISPLAY");
    ASSERT_TRUE(x_.Start(640, 480));
    if (GetParam() != Layout::kChosenLater) {
      ASSERT_EQ(std::system("setxkbmap de"), 0);
    }
    client_ = std::make_unique<testing::XClient>();
    ASSERT_TRUE(*client_);
    if (GetParam() == Layout::kUserKeyboards) SetLayout(true, "us");
    auto b = Open();
    ASSERT_TRUE(b.ok()) << b.error().Message();
    ctrl_ = NewController(*b);
    ctrl_->SetLocalPriority(false);
    client_->OpenWindow(testing::Rect{0, 0, 64, 64});
    if (GetParam() == Layout::kChosenLater) {
      Send({R"({"t":"kd","c":"KeyA"})", R"({"t":"ku","c":"KeyA"})"});
      EXPECT_EQ(TypedUntil(U'a'), U"");
      SetLayout(false, "de");
    }
  }

  void SetLayout(bool xtest, const char* layout) {
    const int id = Keyboard(client_->display(), xtest);
    ASSERT_GE(id, 0);
    const std::string cmd = "setxkbmap -device " + std::to_string(id) + " " + layout;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override {
    ctrl_.reset();
    client_.reset();
    x_.Stop();
    if (!shared_.empty()) setenv("DISPLAY", shared_.c_str(), 1);
  }

  void Send(const std::vector<std::string>& msgs) {
    for (const auto& m : msgs) ASSERT_FALSE(ctrl_->HandleMessage(m)) << m;
  }

  // The characters typed until `end` arrives (modifier keys type none).
  std::u32string TypedUntil(char32_t end) {
    std::u32string got;
    XEvent e;
    while (client_->Next([](XEvent& e) { return e.type == KeyPress; }, &e)) {
      const char32_t c = CharOf(testing::XClient::Sym(e));
      if (!c) continue;
      if (c == end) break;
      got += c;
    }
    return got;
  }

  media_test::PrivateX x_;
  std::string shared_;
  std::unique_ptr<testing::XClient> client_;
  std::shared_ptr<Controller> ctrl_;
};

// "Map 1:1": the keys by position, AltGr (AltRight) included.
TEST_P(GermanHost, MappedAltGrKeys) {
  auto altGr = [](const char* code) {
    return std::vector<std::string>{
        R"({"t":"kd","c":"AltRight"})", std::string(R"({"t":"kd","c":")") + code + R"("})",
        std::string(R"({"t":"ku","c":")") + code + R"("})", R"({"t":"ku","c":"AltRight"})"};
  };
  for (const char* code : {"KeyQ", "KeyE", "Digit7", "Digit0"}) Send(altGr(code));
  Send({R"({"t":"kd","c":"KeyA"})", R"({"t":"ku","c":"KeyA"})"});
  EXPECT_EQ(TypedUntil(U'a'), U"@€{}");
}

// "Translate": the page sends AltGr's own press and release around the typed character.
TEST_P(GermanHost, TranslatedAltGrCharacters) {
  for (const char* s : {"@", "€", "{", "}", "ä", "|"}) {
    Send({R"({"t":"kd","c":"AltRight"})", std::string(R"({"t":"tx","s":")") + s + R"("})",
          R"({"t":"ku","c":"AltRight"})"});
  }
  Send({R"({"t":"tx","s":"a"})"});
  EXPECT_EQ(TypedUntil(U'a'), U"@€{}ä|");
}

INSTANTIATE_TEST_SUITE_P(Layouts, GermanHost,
                         ::testing::Values(Layout::kAllKeyboards, Layout::kUserKeyboards,
                                           Layout::kChosenLater),
                         [](const auto& info) {
                           switch (info.param) {
                             case Layout::kAllKeyboards:
                               return "AllKeyboards";
                             case Layout::kUserKeyboards:
                               return "UserKeyboards";
                             case Layout::kChosenLater:
                               break;
                           }
                           return "ChosenLater";
                         });

}  // namespace
}  // namespace input

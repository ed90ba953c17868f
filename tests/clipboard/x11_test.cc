// The native clipboard against a real X server, with a second X connection in the test
// playing "another application" that owns or reads the CLIPBOARD selection.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "../media/test_x11.h"
#include "base/json.h"
#include "clipboard/native.h"
#include "clipboard/sync.h"

// Xlib last: its macros (None, Bool) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;

#define NEED_DISPLAY()                                       \
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) { \
    GTEST_SKIP() << "DISPLAY is not set";                    \
  }

// Opens the test display. The X server may briefly refuse connections while other test
// processes come and go, so retry for a while instead of handing on a null display.
Display* OpenDisplay() {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (Display* d = XOpenDisplay(nullptr)) return d;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "cannot open the X display\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Waits for an event of the given type on d, up to 5 s.
bool WaitEvent(Display* d, int type, XEvent* ev) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    while (XPending(d)) {
      XNextEvent(d, ev);
      if (ev->type == type) return true;
    }
    struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
  return false;
}

// Another application that reads the clipboard.
class Reader {
 public:
  Reader() : d_(OpenDisplay()) {
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
  }
  ~Reader() { XCloseDisplay(d_); }
  std::optional<std::string> Read(const std::string& target) {
    Atom clip = XInternAtom(d_, "CLIPBOARD", False);
    Atom prop = XInternAtom(d_, "READER_PROP", False);
    Atom want = XInternAtom(d_, target.c_str(), False);
    XConvertSelection(d_, clip, want, prop, win_, CurrentTime);
    // The answer to this request: one to an earlier request that timed out (a large transfer
    // on a starved machine) may still come first, and would pass for this one's.
    XEvent ev;
    do {
      if (!WaitEvent(d_, SelectionNotify, &ev)) return std::nullopt;
    } while (ev.xselection.target != want);
    if (ev.xselection.property == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, win_, prop, 0, 0x7fffffff, True, AnyPropertyType, &type, &format, &n,
                       &after, &data);
    std::string out;
    if (format == 8) out.assign(reinterpret_cast<char*>(data), n);
    if (format == 32) {
      for (unsigned long i = 0; i < n; ++i) {
        char* name = XGetAtomName(d_, reinterpret_cast<Atom*>(data)[i]);
        out += std::string(name) + "\n";
        XFree(name);
      }
    }
    if (data) XFree(data);
    return out;
  }

 private:
  Display* d_;
  Window win_;
};

// Another application that owns the clipboard with fixed content until destroyed.
class Owner {
 public:
  using Offers = std::map<std::string, std::string>;
  explicit Owner(Offers offers) : offers_(std::move(offers)) {
    thread_ = std::thread([this] { Serve(); });
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!owning_ && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Owner() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Serve() {
    Display* d = OpenDisplay();
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom clip = XInternAtom(d, "CLIPBOARD", False);
    XSetSelectionOwner(d, clip, w, CurrentTime);
    XSync(d, False);
    owning_ = XGetSelectionOwner(d, clip) == w;
    while (!stop_) {
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type != SelectionRequest) continue;
        auto& req = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        char* name = XGetAtomName(d, req.target);
        auto it = offers_.find(name);
        XFree(name);
        if (it != offers_.end()) {
          XChangeProperty(d, req.requestor, req.property, req.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(it->second.data()),
                          static_cast<int>(it->second.size()));
          reply.property = req.property;
        }
        XSendEvent(d, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
      }
      struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    XCloseDisplay(d);
  }

  std::map<std::string, std::string> offers_;
  std::atomic<bool> stop_{false}, owning_{false};
  std::thread thread_;
};

// Waits until the change counter moves past `from`.
bool SeqMoves(uint64_t from) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    if (clipboard::seq() != from) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(X11Clipboard, WritesAreServedToOtherApplications) {
  NEED_DISPLAY();
  Reader other;
  uint64_t before = clipboard::seq();
  ASSERT_FALSE(clipboard::writeText(std::string("caf\xc3\xa9\0 ok", 9)));
  EXPECT_NE(clipboard::seq(), before);  // counted by the time the write returns
  EXPECT_EQ(other.Read("UTF8_STRING"), "caf\xc3\xa9 ok");
  EXPECT_NE(other.Read("TARGETS")->find("UTF8_STRING\n"), std::string::npos);
  EXPECT_EQ(*clipboard::readText(), "caf\xc3\xa9 ok");

  std::string big(1 << 20, 'b');
  ASSERT_FALSE(clipboard::writeText(big));
  EXPECT_EQ(other.Read("UTF8_STRING"), big);

  ASSERT_FALSE(clipboard::writeFiles({"/tmp/a b,c.txt", "/tmp/x"}));
  EXPECT_EQ(other.Read("text/uri-list"), "file:///tmp/a%20b,c.txt\r\nfile:///tmp/x");
  EXPECT_EQ(other.Read("x-special/gnome-copied-files"),
            "copy\nfile:///tmp/a%20b,c.txt\nfile:///tmp/x");
  EXPECT_EQ(*clipboard::readFiles(), (std::vector<std::string>{"/tmp/a b,c.txt", "/tmp/x"}));
}

TEST(X11Clipboard, ReadsWhatOtherApplicationsCopy) {
  NEED_DISPLAY();
  uint64_t s0 = clipboard::seq();
  {
    Owner text(Owner::Offers{{"UTF8_STRING", "from the other app \xc3\xbc"}});
    ASSERT_TRUE(SeqMoves(s0));
    EXPECT_EQ(*clipboard::readText(), "from the other app \xc3\xbc");
    EXPECT_TRUE(clipboard::readFiles()->empty());
  }
  uint64_t s1 = clipboard::seq();
  Owner files(Owner::Offers{{"text/uri-list",
                             "file:///tmp/some%20file\r\n# comment\r\nhttp://x/y\r\n"
                             "file://localhost/tmp/b\r\n"}});
  ASSERT_TRUE(SeqMoves(s1));
  EXPECT_EQ(*clipboard::readFiles(), (std::vector<std::string>{"/tmp/some file", "/tmp/b"}));
}

TEST(X11Clipboard, SyncRoundTrip) {
  NEED_DISPLAY();
  std::mutex mu;
  std::vector<std::string> sent;
  clipboard::Sync sync(
      [&](std::string_view m) {
        std::lock_guard<std::mutex> lk(mu);
        sent.emplace_back(m);
        return base::Error();
      },
      clipboard::NativePasteboard(), nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, ctx = ctx] { sync.Run(ctx, false); });
  auto sent_count = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return sent.size();
  };

  // Text from the other side lands on the clipboard and is not sent back.
  sync.Handle(R"({"t":"clip","id":1,"i":0,"n":1,"d":"from the viewer"})");
  Reader other;
  EXPECT_EQ(other.Read("UTF8_STRING"), "from the viewer");

  // A copy in another application is published.
  {
    Owner text(Owner::Offers{{"UTF8_STRING", "copied here"}});
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (sent_count() == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  cancel();
  run.join();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*base::ParseJson(sent[0]))["d"], "copied here");
}

std::string Binary(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    c = static_cast<char>(seed);
  }
  return s;
}

std::string ReadFile(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

void WriteFile(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// Images both ways between us and xclip, byte for byte: small ones in one property and
// large ones that xclip hands out incrementally. What we own as an image is offered only
// as that image, never as text; a format we do not carry is not read as an image.
TEST(X11Clipboard, ImagesBothWays) {
  NEED_DISPLAY();
  char dir[] = "/tmp/corvane-clip-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
  struct Case {
    std::string name, type, data;
  } cases[] = {
      {"small png", "image/png", "\x89PNG\r\n\x1a\n" + Binary(100, 7)},
      {"large png", "image/png", "\x89PNG\r\n\x1a\n" + Binary(3 << 20, 11)},
      {"jpeg", "image/jpeg", "\xff\xd8\xff" + Binary(5000, 13)},
  };
  Reader app;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(in, c.data);
    const uint64_t s0 = clipboard::seq();
    ASSERT_EQ(
        std::system(
            ("xclip -selection clipboard -t " + c.type + " -i " + in + " >/dev/null 2>&1").c_str()),
        0);
    ASSERT_TRUE(SeqMoves(s0));
    auto img = clipboard::readImage();
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(img->type, c.type);
    EXPECT_TRUE(img->data == c.data) << img->data.size();
    EXPECT_EQ(*clipboard::readText(), "");

    ASSERT_FALSE(clipboard::writeImage({c.type, c.data}));
    EXPECT_EQ(app.Read("TARGETS"), "TARGETS\nTIMESTAMP\n" + c.type + "\n");
    EXPECT_EQ(app.Read("UTF8_STRING"), std::nullopt);
    EXPECT_EQ(*clipboard::readText(), "");
    ASSERT_EQ(std::system(("xclip -selection clipboard -t " + c.type + " -o > " + out).c_str()), 0);
    EXPECT_TRUE(ReadFile(out) == c.data) << ReadFile(out).size();
  }
  // Larger than we carry: not read.
  WriteFile(in, Binary(clipboard::kMaxImage + 1, 17));
  uint64_t s1 = clipboard::seq();
  ASSERT_EQ(std::system(
                ("xclip -selection clipboard -t image/png -i " + in + " >/dev/null 2>&1").c_str()),
            0);
  ASSERT_TRUE(SeqMoves(s1));
  EXPECT_TRUE(clipboard::readImage()->data.empty());
  // Not an image.
  WriteFile(in, "\x89PNG\r\n\x1a\n");
  s1 = clipboard::seq();
  ASSERT_EQ(std::system(
                ("xclip -selection clipboard -t application/x-thing -i " + in + " >/dev/null 2>&1")
                    .c_str()),
            0);
  ASSERT_TRUE(SeqMoves(s1));
  EXPECT_TRUE(clipboard::readImage()->data.empty());
  EXPECT_EQ(*clipboard::readText(), "");
  // Taking the clipboard back ends the last xclip.
  ASSERT_FALSE(clipboard::writeText("done"));
  std::remove(in.c_str());
  std::remove(out.c_str());
  rmdir(dir);
}

// An image copied in another application (xclip holding only image/png: it answers any
// request, whatever was asked for, with the image's bytes). It is no text: nothing goes to
// the other side as text, whose clipboard keeps its text, and the image stays on this one.
// A side that takes images gets the image itself; one that never said so (an older peer)
// gets nothing, and neither does any side for a format we do not carry. Both ends of a
// session: the host, which polls, and the viewer, which offers its clipboard at once.
TEST(X11Clipboard, AnImageIsNotText) {
  NEED_DISPLAY();
  char dir[] = "/tmp/corvane-clip-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string png = std::string(dir) + "/image.png";
  {
    FILE* f = std::fopen(png.c_str(), "wb");
    ASSERT_TRUE(f);
    const char bytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0";
    std::fwrite(bytes, 1, sizeof bytes - 1, f);
    std::fclose(f);
  }
  // Text that xclip holds (its TARGETS name UTF8_STRING) is read as before.
  {
    const uint64_t s0 = clipboard::seq();
    ASSERT_EQ(std::system("printf 'caf\\303\\251' | xclip -selection clipboard"), 0);
    ASSERT_TRUE(SeqMoves(s0));
    EXPECT_EQ(*clipboard::readText(), "caf\xc3\xa9");
  }
  struct Case {
    bool viewer;       // else the host
    bool peerImages;   // the other side said it takes images
    std::string type;  // what xclip holds
  } cases[] = {
      {false, false, "image/png"},          {true, false, "image/png"},
      {false, true, "image/png"},           {true, true, "image/png"},
      {false, true, "application/x-thing"}, {true, true, "application/x-thing"},
  };
  for (const auto& c : cases) {
    const bool viewer = c.viewer;
    SCOPED_TRACE(std::string(viewer ? "viewer" : "host") +
                 (c.peerImages ? " to a side taking images " : " ") + c.type);
    // The other side's clipboard, in memory; it hears whatever this side sends.
    std::mutex mu;
    std::string otherText = "the other side's text";
    clipboard::Image otherImage;
    std::vector<std::string> sent;
    clipboard::Pasteboard mem{
        [] { return uint64_t(1); },
        [&]() -> base::Result<std::string> {
          std::lock_guard<std::mutex> lk(mu);
          return otherText;
        },
        [&](const std::string& t) {
          std::lock_guard<std::mutex> lk(mu);
          otherText = t;
          return base::Error();
        },
        [] { return base::Result<std::vector<std::string>>(std::vector<std::string>{}); },
        [](const std::vector<std::string>&) { return base::Error(); },
        [] { return base::Result<clipboard::Image>(clipboard::Image{}); },
        [&](const clipboard::Image& i) {
          std::lock_guard<std::mutex> lk(mu);
          otherImage = i;
          return base::Error();
        }};
    clipboard::Sync other([](std::string_view) { return base::Error(); }, mem, nullptr);
    clipboard::Sync here(
        [&](std::string_view m) {
          {
            std::lock_guard<std::mutex> lk(mu);
            sent.emplace_back(m);
          }
          other.Handle(m);
          return base::Error();
        },
        clipboard::NativePasteboard(), nullptr);
    here.SetPeerTakesImages(c.peerImages);

    // The viewer finds the image on its clipboard when it starts; on the host it is copied
    // during the session.
    auto copyImage = [&] {
      const uint64_t s0 = clipboard::seq();
      const std::string cmd = "xclip -selection clipboard -t " + c.type + " -i " + png;
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      ASSERT_TRUE(SeqMoves(s0));
    };
    if (viewer) copyImage();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread run([&, ctx = ctx] { here.Run(ctx, viewer); });
    if (!viewer) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      copyImage();
    }
    Reader app;
    const std::string targets = "TARGETS\n" + c.type + "\n";
    EXPECT_EQ(app.Read("TARGETS"), targets);
    EXPECT_EQ(*clipboard::readText(), "");
    EXPECT_TRUE(clipboard::readFiles()->empty());
    // Two polls go by with the image on the clipboard.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(app.Read("TARGETS"), targets);
    auto textSent = [&] {
      std::lock_guard<std::mutex> lk(mu);
      for (auto& m : sent)
        if ((*base::ParseJson(m))["t"] == "clip") return true;
      return false;
    };
    {
      // Text copied next is what the other side gets as text.
      Owner text(Owner::Offers{{"UTF8_STRING", "text after the image"}});
      auto deadline = Clock::now() + std::chrono::seconds(10);
      while (!textSent() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cancel();
    run.join();
    const bool image = c.peerImages && c.type == "image/png";
    ASSERT_EQ(sent.size(), image ? 2u : 1u);
    if (image) {
      auto first = *base::ParseJson(sent[0]);
      EXPECT_EQ(first["t"], "clipimg");
      EXPECT_EQ(first["type"], "image/png");
      EXPECT_TRUE(otherImage == (clipboard::Image{"image/png", ReadFile(png)}));
    } else {
      EXPECT_TRUE(otherImage.data.empty());
    }
    EXPECT_EQ((*base::ParseJson(sent.back()))["d"], "text after the image");
    EXPECT_EQ(otherText, "text after the image");
  }
  std::remove(png.c_str());
  rmdir(dir);
}

// The X server goes away (restarted, or the user logged out): the clipboard's calls return
// instead of Xlib ending this process, and once an X server is back the clipboard works on it.
TEST(X11Clipboard, ServerGoneAndBack) {
  NEED_DISPLAY();
  const std::string shared = std::getenv("DISPLAY");
  {
    media_test::PrivateX x;
    ASSERT_TRUE(x.Start(320, 240));
    ASSERT_FALSE(clipboard::writeText("before"));
    EXPECT_EQ(*clipboard::readText(), "before");
    x.Stop();
    (void)clipboard::readText();
    (void)clipboard::writeText("while gone");
    ASSERT_TRUE(x.Start(320, 240));
    bool back = false;
    for (int i = 0; i < 100 && !back; i++) {
      back = !clipboard::writeText("after");
      if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(back);
    EXPECT_EQ(*clipboard::readText(), "after");
  }
  setenv("DISPLAY", shared.c_str(), 1);
}

}  // namespace

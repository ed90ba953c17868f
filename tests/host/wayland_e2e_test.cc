// The host end to end on a GNOME Wayland desktop: a private headless mutter session with
// Chromium (Wayland) showing a page, the real PipeWire screen source and the Mutter input
// backend behind Serve, and real headless Chromium as the viewer (the scriptable page of
// e2e_viewer.js) in a network namespace with only loopback. The viewer sees the Wayland
// page, and its clicks and typing change that page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "auth/verifier.h"
#include "base/json.h"
#include "base/queue.h"
#include "e2e/fixture.h"
#include "host/host.h"
#include "input/native.h"
#include "media/source.h"
#include "wayland/gnome_session.h"

namespace host {
namespace {

using namespace std::chrono_literals;

const std::string kPassword = "correct horse battery";

// Grey until used: a left click in the right half turns it green, "Hi!" typed blue.
const char* kPage = R"(<!doctype html><html><body style="margin:0;height:100vh;
background:#808080;cursor:none"><script>
let typed = '';
addEventListener('mousedown', e => {
  if (e.button === 0 && e.clientX > innerWidth / 2) document.body.style.background = '#10d010';
});
addEventListener('keydown', e => {
  if (e.key.length === 1) typed += e.key;
  if (typed.endsWith('Hi!')) document.body.style.background = '#1020e0';
});
</script></body></html>)";

// The viewer page's signaling session for one Serve.
class Signaling : public host::Signaling {
 public:
  explicit Signaling(e2e::Browser& b) : b_(b) {}
  std::string ID() const override { return "sess-wayland"; }
  std::string PeerID() const override { return "123456789"; }
  std::vector<rtc::ICEServer> ICEServers() const override { return {}; }
  base::Error Send(std::string_view json) override {
    auto payload = base::Json::parse(json, nullptr, false);
    if (payload.is_discarded()) return base::Error::New("signal: bad payload");
    b_.Send({{"type", "signal"}, {"payload", payload}});
    return {};
  }
  base::Queue<std::string>& Signals() override { return signals_; }
  const base::Waitable& Done() const override { return done_; }
  base::Error Err() const override { return base::Error::New("signal: connection closed"); }
  void Close() override { done_.Set(); }
  void HangUp() { done_.Set(); }

 private:
  e2e::Browser& b_;
  base::Queue<std::string> signals_{1024};
  base::Event done_;
};

TEST(WaylandE2E, ViewerSeesAndControlsTheWaylandDesktop) {
  if (auto why = e2e::MissingBrowser(); !why.empty()) GTEST_SKIP() << why;
  std::string why;
  if (!e2e::EnterPrivateNetwork(&why)) GTEST_SKIP() << "no private network namespace: " << why;

  wayland_test::GnomeSession desktop;
  ASSERT_TRUE(desktop.Start({"1280x720", "1024x768"}, &why)) << why;
  ASSERT_TRUE(desktop.ShowPage(kPage, &why)) << why;
  // What the status shows people as the backend in use.
  EXPECT_EQ(media::CurrentDesktop().Backend, "GNOME Wayland (PipeWire)");

  auto v = auth::OpenVerifier("", auth::VerifierOptions{1000, {}});
  ASSERT_TRUE(v.ok()) << v.error().Message();
  ASSERT_FALSE((*v)->SetPassword(kPassword));

  std::shared_ptr<Signaling> sig;
  std::mutex mu;
  e2e::Browser viewer;
  ASSERT_TRUE(
      viewer.Start(e2e::SourceDir() / "tests/host/e2e_viewer.js", {}, [&](const base::Json& j) {
        if (j.value("type", "") != "signal") return;
        std::lock_guard lk(mu);
        if (sig) sig->Signals().TryPush(j["payload"].dump());
      }));
  auto eval = [&](const std::string& js) -> base::Json {
    auto r = viewer.Eval(js, 90s);
    if (!r.ok()) {
      ADD_FAILURE() << js << "\n  -> " << r.error().Message();
      return nullptr;
    }
    return *r;
  };
  {
    std::lock_guard lk(mu);
    sig = std::make_shared<Signaling>(viewer);
  }

  Config cfg;
  cfg.Verifier = *v;
  cfg.NewInput = [] { return input::Open(); };
  cfg.Displays = [] { return media::Displays(); };
  cfg.NewDisplaySource = [](uint32_t id, int bitrate) {
    media::Options o;
    o.Display = id;
    o.Bitrate = bitrate;
    return media::OpenScreen(o);
  };
  // The viewer's injections are the only input here; the idle-time watch is tested with the
  // input backend.
  cfg.WatchLocal = [](std::function<void()>) -> base::Result<std::function<void()>> {
    return std::function<void()>([] {});
  };
  cfg.LocalAddresses = {"127.0.0.1"};
  base::Error served;
  base::Event done;
  std::thread serve([&] {
    served = Serve(base::Context::Background(), sig, cfg);
    done.Set();
  });

  eval("connect({session: 'sess-wayland', auth: 'password', password: '" + kPassword + "'})");
  auto st = eval(
      "until(c => c.framesDecoded > 0 && c.frameWidth === 1280 && "
      "c.input.some(m => m.t === 'ready') && c.session.some(m => m.t === 'displays') && "
      "c.session.some(m => m.t === 'perf'), 60000)");
  ASSERT_FALSE(st.is_null());
  uint32_t second = 0;
  for (auto& m : st["session"]) {
    if (m["t"] == "displays") {
      const auto& list = m["list"];
      ASSERT_EQ(list.size(), 2u) << m.dump();
      EXPECT_EQ(list[0]["name"], "Meta-0");
      EXPECT_EQ(list[0]["id"], m["current"]);
      EXPECT_EQ(list[0]["primary"], true);
      EXPECT_EQ(list[1]["name"], "Meta-1");
      EXPECT_EQ(list[1]["w"], 1024);
      EXPECT_EQ(list[1]["h"], 768);
      second = list[1]["id"].get<uint32_t>();
    }
    if (m["t"] == "perf") {
      EXPECT_EQ(m["capture"], "PipeWire (GNOME)");
    }
  }

  // The colour of the viewer's video a quarter down the middle, as r, g, b.
  const std::string pixel =
      "(() => { const v = document.getElementById('v'); const c = "
      "document.createElement('canvas'); c.width = v.videoWidth; c.height = v.videoHeight; "
      "const g = c.getContext('2d'); g.drawImage(v, 0, 0); return "
      "Array.from(g.getImageData(c.width / 2, c.height / 4, 1, 1).data).slice(0, 3); })()";
  auto waitColour = [&](int r, int g, int b) {
    base::Json seen;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      seen = eval(pixel);
      if (seen.is_array() && seen.size() == 3 && std::abs(seen[0].get<int>() - r) < 40 &&
          std::abs(seen[1].get<int>() - g) < 40 && std::abs(seen[2].get<int>() - b) < 40)
        return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "viewer shows " << seen.dump() << ", want " << r << "," << g << "," << b;
    return false;
  };
  ASSERT_TRUE(waitColour(0x80, 0x80, 0x80)) << desktop.Log("chromium");

  eval("send('input', {t: 'mm', x: 0.75, y: 0.5})");
  eval("send('input', {t: 'md', b: 0, x: 0.75, y: 0.5})");
  eval("send('input', {t: 'mu', b: 0, x: 0.75, y: 0.5})");
  EXPECT_TRUE(waitColour(0x10, 0xd0, 0x10)) << "the click did not reach the Wayland page";
  eval("send('input', {t: 'tx', s: 'Hi!'})");
  EXPECT_TRUE(waitColour(0x10, 0x20, 0xe0)) << "the text did not reach the Wayland page";

  // Switching to the second monitor streams it at its own size.
  ASSERT_NE(second, 0u);
  eval("send('session', {t: 'display', id: " + std::to_string(second) + "})");
  EXPECT_FALSE(eval("until(c => c.frameWidth === 1024 && c.frameHeight === 768, 30000)").is_null())
      << "the viewer never got the second monitor's picture";

  sig->HangUp();
  EXPECT_TRUE(done.Wait(base::After(30s))) << "Serve did not return";
  serve.join();
}

}  // namespace
}  // namespace host

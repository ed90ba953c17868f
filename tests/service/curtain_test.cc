// The curtain as the service hands it to the host session: offered only when the settings
// allow it and control is granted, from the watchdog beside the executable, and lifted when
// the host's user takes control back. On the Xorg test server with display power control.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "service/host_session.h"
#include "service/input_gate.h"
// X headers last: their macros would break the ones above.
#include "xorg_server.h"

namespace {

using namespace std::chrono_literals;

TEST(HostCurtain, OfferedWhenAllowedAndLiftedWhenControlIsTakenBack) {
  // The test's own display is Xvfb, which cannot power its monitors down.
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the test needs an X server ($DISPLAY)";
  EXPECT_EQ(actions::CurtainUnavailable(), "the display has no power control (DPMS)");

  actions::testing::XorgServer x;
  ASSERT_TRUE(x) << "Xorg with the dummy driver did not start:\n" << x.log();
  setenv("DISPLAY", x.name().c_str(), 1);
  struct Case {
    bool input, curtain, offered;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    service::HostConfig hc;
    hc.Input = c.input;
    hc.Actions = c.input;
    hc.Curtain = c.curtain;
    auto cfg = service::MakeHostConfig(hc);
    EXPECT_EQ(bool(cfg.NewCurtain), c.offered) << c.input << c.curtain;
    if (cfg.NewCurtain) {
      EXPECT_EQ(cfg.CurtainUnavailable, "");
    }
  }

  service::HostConfig hc;
  hc.Input = hc.Actions = hc.Curtain = true;
  hc.Gate = std::make_shared<service::InputGate>();
  hc.Logger = std::make_shared<base::Logger>(nullptr);
  auto cfg = service::MakeHostConfig(hc);
  std::atomic<int> told{0};
  auto cur = cfg.NewCurtain([&] { told++; });
  ASSERT_TRUE(cur.ok()) << cur.error().Message();
  EXPECT_EQ(x.Level(), DPMSModeOff);
  // "Stop control" on the bar closes the gate.
  hc.Gate->Close();
  EXPECT_EQ(x.Level(), DPMSModeOn);
  EXPECT_FALSE((*cur)->Drawn());
  EXPECT_EQ(told.load(), 1);
  // No curtain once control was taken back.
  auto again = cfg.NewCurtain([] {});
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(x.Level(), DPMSModeOn);
}

}  // namespace

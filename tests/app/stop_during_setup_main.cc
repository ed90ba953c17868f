// The application's own start and shut-down around a viewer whose session is still being set
// up: the service and control server start as in the application, a viewer dials the LAN
// listener and sends its offer, and after a given pause the application stops and leaves the
// way Main does. Run by app_stop_test as a process of its own, so that the end of the
// process (exit-time destructors, library clean-up) is part of what is tested.
//
//   corvane_stop_during_setup OFFER_SDP_FILE PAUSE_MS CLOSE_WAIT_MS
//
// CLOSE_WAIT_MS 0 keeps the application's own wait for the service. Prints "offered" once the
// offer is out and "stopped closed=0|1" before it leaves.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/app.h"
#include "base/fs.h"
#include "direct/direct.h"
#include "identity/identity.h"
#include "proto/proto.h"
#include "rtc/glib_lsan.h"

int main(int argc, char** argv) {
  // The media check at start runs this program again as its child.
  if (std::getenv(app::kMediaCheckEnv)) app::PrintMissingMedia();
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s OFFER_SDP_FILE PAUSE_MS CLOSE_WAIT_MS\n", argv[0]);
    return 2;
  }
  auto sdp = base::ReadFile(argv[1]);
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (!sdp || !config) {
    std::fprintf(stderr, "no offer or no XDG_CONFIG_HOME\n");
    return 2;
  }
  const auto pause = std::chrono::milliseconds(std::atoi(argv[2]));

  app::App a;
  a.dir = std::string(config) + "/Corvane";
  if (base::Error err = base::MkdirAll(a.dir, 0700)) return 2;
  a.log = std::make_shared<base::Logger>(base::FdSink(2, false));
  a.closeWait = std::chrono::milliseconds(std::atoi(argv[3]));
  auto url = app::StartStandalone(a);
  if (!url) {
    std::fprintf(stderr, "start: %s\n", url.error().Message().c_str());
    return 2;
  }

  // The LAN listener starts with the service's connection loop: dial until it answers.
  auto viewer = identity::Identity::Ephemeral();
  sig::SessionPtr session;
  for (int i = 0; i < 200 && !session; ++i) {
    auto s = direct::Dial(base::Context::Background(), "127.0.0.1", *viewer);
    if (s)
      session = *s;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!session) {
    std::fprintf(stderr, "the LAN listener never answered\n");
    return 2;
  }
  proto::RTC offer;
  offer.Kind = "offer";
  offer.SDP = *sdp;
  if (base::Error err = session->Send(offer)) {
    std::fprintf(stderr, "offer: %s\n", err.Message().c_str());
    return 2;
  }
  std::printf("offered\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(pause);

  a.RequestQuit();
  app::StopStandalone(a);
  std::printf("stopped closed=%d\n", a.closeAbandoned ? 0 : 1);
  std::fflush(stdout);
  session->Close();
  session.reset();
  return app::Leave(a, 0);
}

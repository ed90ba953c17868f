// Draws the curtain on $DISPLAY, says "drawn" and waits to be killed: the process whose end
// the curtain's watchdog has to notice.
#include <unistd.h>

#include <cstdio>

#include "actions/curtain.h"
#include "input/native.h"

int main() {
  actions::CurtainOptions o;
  o.Guard = CURTAIN_GUARD;
  o.WatchLocal = [](std::function<void()> fn) { return input::WatchLocal(std::move(fn)); };
  auto c = actions::Curtain::Draw(o, [] {});
  if (!c.ok()) {
    std::fprintf(stderr, "%s\n", c.error().Message().c_str());
    return 1;
  }
  std::printf("drawn\n");
  std::fflush(stdout);
  for (;;) pause();
}

// Input injection on a GNOME Wayland session: Mutter's RemoteDesktop interface. Pointer
// positions go to a screen-cast stream of the aimed monitor (absolute motion is only defined
// relative to a stream), keys go by evdev code and typed text by keysym.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "input/backend.h"
#include "media/wayland/mutter_session.h"

namespace input {

// One monitor of a remote-desktop session: what absolute pointer positions refer to.
struct Stream {
  std::string path;   // Mutter: the screen-cast stream's object path
  uint32_t node = 0;  // the desktop portal: the stream's PipeWire node
  media::MutterMonitor mon;
};

// The compositor side of a remote-desktop session, as the Wayland backend drives it.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual void PointerMotionAbsolute(const Stream& s, double x, double y) = 0;  // stream pixels
  virtual void PointerButton(int evdevButton, bool pressed) = 0;
  virtual void PointerAxis(double dx, double dy, bool finish) = 0;  // smooth, in axis units
  virtual void PointerAxisDiscrete(bool horizontal, int steps) = 0;
  virtual void KeyboardKeycode(uint32_t evdevKey, bool pressed) = 0;
  virtual void KeyboardKeysym(uint32_t keysym, bool pressed) = 0;
  virtual void Stop() = 0;  // ends the session; the compositor releases what is still held
};

// The backend over a started session (streams never empty); it implements Typer and
// ScreenSetter too.
std::shared_ptr<Backend> NewRemoteDesktopBackend(std::unique_ptr<Injector> injector,
                                                 std::vector<Stream> streams);

// A backend aimed at the primary monitor; it also implements Typer and ScreenSetter.
base::Result<std::shared_ptr<Backend>> OpenWayland();

}  // namespace input

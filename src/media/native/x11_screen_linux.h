// X11 side of the capture layer: the monitor list from XRandR and a grabber that reads one
// monitor through MIT-SHM, uses XDamage to tell whether anything changed, and draws the
// cursor (XFixes) into the picture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/native/grabber.h"

namespace media {

struct X11Monitor {
  uint32_t id = 0;  // the monitor's RandR name atom
  std::string name;
  int x = 0, y = 0, w = 0, h = 0;
  bool primary = false;  // the main display: RandR's primary, else the leftmost monitor
};

// Opens a connection to $DISPLAY (nullptr when it cannot be opened). The returned
// connection routes X errors to a handler that records them instead of ending the process.
void* OpenX11();
void CloseX11(void* dpy);
// The monitors of the X screen in the server's order, mirrors left out. Empty when the list
// cannot be read.
std::vector<X11Monitor> ListMonitors(void* dpy);
// The X display name for messages.
std::string X11DisplayName();

class X11Grabber final : public Grabber {
 public:
  // Opens the capture of `display` (0 = main display; an unknown ID falls back to the first
  // monitor). On failure returns null and sets *err.
  static std::unique_ptr<X11Grabber> Open(uint32_t display, int maxWidth, std::string* err);
  ~X11Grabber() override;

  // Reads the pending X events and reports whether the picture may differ from the last
  // grab: damage inside the monitor, a cursor move or shape change over it, or a new
  // monitor geometry. The first call always reports a change. Sets *gone when the monitor
  // has been detached.
  bool Poll(bool* gone) override;
  // Reads the monitor into the image and draws the cursor over it. False on failure, after
  // which the next Poll reports a change again so the picture is not lost.
  bool Grab() override;

  // The grabbed picture: little-endian 32-bit BGRX rows.
  const uint8_t* Pixels() const override;
  int Stride() const override;
  int Width() const override { return srcW_; }
  int Height() const override { return srcH_; }
  // The size frames are encoded at: the monitor size limited to maxWidth, even.
  int OutWidth() const override { return outW_; }
  int OutHeight() const override { return outH_; }
  bool UsesShm() const { return shm_; }
  std::string Method() const override { return shm_ ? "X11 MIT-SHM" : "X11 XGetImage"; }
  // Wakes as soon as the X server sends an event (damage, cursor, screen change).
  bool WaitForChange(int timeoutMs) override;

 private:
  X11Grabber() = default;
  bool Setup(uint32_t display, std::string* err);
  bool Resize(const X11Monitor& m);
  void FreeImage();
  void RefreshMonitor(bool* gone, bool* changed);
  void DrawCursor();

  void* dpy_ = nullptr;
  unsigned long root_ = 0;
  int maxWidth_ = 0;
  uint32_t wantID_ = 0;
  X11Monitor mon_;
  int srcX_ = 0, srcY_ = 0, srcW_ = 0, srcH_ = 0;
  int outW_ = 0, outH_ = 0;
  bool shm_ = false;
  void* image_ = nullptr;  // XImage*
  void* shmInfo_ = nullptr;
  int damageEvent_ = -1;
  unsigned long damage_ = 0;
  int fixesEvent_ = -1;
  int randrEvent_ = -1;
  bool mustGrab_ = true;  // the first grab, or one that failed, is still owed
  // Cursor state: the cached image and where it was last drawn.
  std::vector<uint32_t> cursor_;
  int curW_ = 0, curH_ = 0, curHotX_ = 0, curHotY_ = 0;
  bool cursorStale_ = true;
  int lastPtrX_ = -100000, lastPtrY_ = -100000;
  long long lastMonitorCheckMs_ = 0;
};

}  // namespace media

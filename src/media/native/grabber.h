// What the capture object reads a screen through, whatever the display system: it is asked
// on every tick whether the picture may have changed, and only then to grab it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace media {

class Grabber {
 public:
  virtual ~Grabber() = default;
  // Whether the picture may differ from the last grab. The first call always reports a
  // change. Sets *gone when the captured display went away.
  virtual bool Poll(bool* gone) = 0;
  // Takes the current picture. False on failure, after which the next Poll reports a change
  // again so the picture is not lost.
  virtual bool Grab() = 0;
  // The grabbed picture: little-endian 32-bit BGRX rows.
  virtual const uint8_t* Pixels() const = 0;
  virtual int Stride() const = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  // The size frames are encoded at: the display size limited to the maximum width, even.
  virtual int OutWidth() const = 0;
  virtual int OutHeight() const = 0;
  // How the picture is captured, for the performance report.
  virtual std::string Method() const = 0;
  // Waits at most timeoutMs for news that may change the picture and says whether there may
  // be some (then Poll tells). A grabber that hears of changes only when it asks sleeps the
  // whole time and returns true, which makes the capture loop poll it once per frame
  // interval.
  virtual bool WaitForChange(int timeoutMs) {
    if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return true;
  }
};

}  // namespace media

// What the capture object reads a screen through, whatever the display system: it is asked
// on every tick whether the picture may have changed, and only then to grab it.
#pragma once

#include <cstdint>
#include <string>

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
};

}  // namespace media

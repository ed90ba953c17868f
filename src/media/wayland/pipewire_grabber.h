// Screen capture on a Wayland session: Mutter (or the desktop portal) records one monitor into
// a PipeWire stream (cursor drawn in), and this grabber keeps the newest picture of that
// stream. The compositor only sends a buffer when the monitor changed, so Poll reports a change
// exactly when one arrived and an idle screen costs no encoder work.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/native/grabber.h"

namespace media {

class MutterSession;
class PortalSession;

class PipeWireGrabber final : public Grabber {
 public:
  // Opens the capture of `display` (0 = the primary monitor; an unknown ID falls back to the
  // first). Waits (bounded) until the first picture format is agreed. Null and *err on
  // failure.
  static std::unique_ptr<PipeWireGrabber> Open(uint32_t display, int maxWidth, int fps,
                                               std::string* err);
  // The same through the desktop portal's screen cast: the process's portal session, the
  // stream of `display` (0 or unknown: the first).
  static std::unique_ptr<PipeWireGrabber> OpenPortal(uint32_t display, int maxWidth, int fps,
                                                     std::string* err);
  ~PipeWireGrabber() override;

  bool Poll(bool* gone) override;
  bool Grab() override;
  const uint8_t* Pixels() const override { return grabbed_.data(); }
  int Stride() const override { return grabbedStride_; }
  int Width() const override { return grabbedW_; }
  int Height() const override { return grabbedH_; }
  int OutWidth() const override;
  int OutHeight() const override;
  std::string Method() const override;
  // Wakes as soon as the compositor delivered a changed picture (or the stream ended).
  bool WaitForChange(int timeoutMs) override;

  // PipeWire callbacks (on PipeWire's loop thread).
  struct Impl;

 private:
  PipeWireGrabber() = default;

  std::unique_ptr<MutterSession> session_;
  std::shared_ptr<PortalSession> portal_;
  std::unique_ptr<Impl> impl_;
  int maxWidth_ = 0;
  std::string method_ = "PipeWire (GNOME)";

  // Capture-queue side: the picture handed to the encoder.
  std::vector<uint8_t> grabbed_;
  int grabbedStride_ = 0, grabbedW_ = 0, grabbedH_ = 0;
};

}  // namespace media

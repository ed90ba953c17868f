// What the stream encoder needs of a video encoder, whichever codec it codes: pictures in,
// one compressed frame out per picture (no reordering, no lag), key frames on request, a
// target bitrate that can change while it runs, and a quantizer of the caller's for still
// refinement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "media/codec.h"

namespace media {

// A planar 4:2:0 picture (BT.601, limited range) with tightly packed planes.
struct I420 {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> data;

  void Resize(int w, int h);
  uint8_t* Y() { return data.data(); }
  uint8_t* U() { return data.data() + size_t(width) * height; }
  uint8_t* V() { return U() + size_t(width / 2) * (height / 2); }
  const uint8_t* Y() const { return data.data(); }
  const uint8_t* U() const { return data.data() + size_t(width) * height; }
  const uint8_t* V() const { return U() + size_t(width / 2) * (height / 2); }
  int StrideY() const { return width; }
  int StrideUV() const { return width / 2; }
};

class VideoEncoder {
 public:
  // One compressed frame: its bytes, whether a decoder can start there (an IDR picture, a
  // VP8 key frame), presentation time in microseconds.
  using Output = std::function<void(const uint8_t* data, size_t len, bool key, int64_t pts)>;
  // What the last picture encoded came out as: its quantizer on H.264's scale (0..51), how
  // close the reconstruction came to the picture (PSNR in dB of luma and of the weaker
  // chroma plane; -1 where the encoder does not measure it) and its size.
  struct Coded {
    int qp = 0;
    double psnrY = 0;
    double psnrC = 0;
    size_t bytes = 0;
  };

  virtual ~VideoEncoder() = default;

  virtual int width() const = 0;
  virtual int height() const = 0;
  // Changes the target bitrate in the running stream.
  virtual bool SetBitrate(int bitrate) = 0;
  // Encodes one picture; `out` is called for the frame it yields (if any). A forceQp above
  // 0 (H.264's scale) codes the picture at that quantizer instead of the rate control's.
  virtual void Encode(const I420& pic, int64_t ptsUs, bool forceKey, const Output& out,
                      int forceQp = 0) = 0;
  virtual const Coded& Last() const = 0;
  // Heals whatever went wrong in the picture over the next frames without a key frame where
  // the codec can (a no-op where it cannot).
  virtual void Refresh() = 0;
  // Drains frames the encoder still holds.
  virtual void Flush(const Output& out) = 0;
  // The encoder as people read it ("x264 (software)").
  virtual const char* Describe() const = 0;
};

}  // namespace media

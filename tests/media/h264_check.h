// Checking produced H.264: splitting Annex-B access units into NAL units and decoding them
// with libavcodec to compare pixels with what was drawn.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace media_test {

struct Nal {
  int type = 0;
  std::vector<uint8_t> bytes;  // the NAL unit without its start code
};

// Splits an access unit framed with 4-byte start codes. Empty on malformed input (data
// before the first start code, or a 3-byte start code).
std::vector<Nal> SplitAnnexB(const std::vector<uint8_t>& au);

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;
  // Colour at (x, y) as r, g, b.
  void At(int x, int y, int* r, int* g, int* b) const {
    const uint8_t* p = &bgra[(size_t(y) * width + x) * 4];
    *b = p[0];
    *g = p[1];
    *r = p[2];
  }
};

// A decoded 4:2:0 picture, planes tightly packed.
struct Planes {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;
};

class Decoder {
 public:
  // vp8: decodes VP8 frames instead of H.264 access units.
  explicit Decoder(bool vp8 = false);
  ~Decoder();
  // Decodes one access unit; true when it produced a picture.
  bool Decode(const std::vector<uint8_t>& au, Picture* out);
  // The same, keeping the picture as the decoder's planes.
  bool Decode(const std::vector<uint8_t>& au, Planes* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace media_test

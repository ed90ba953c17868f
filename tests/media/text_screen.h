// A desktop of text for the encoder tests, the same every run: lines of small glyphs in the
// colours of highlighted code on white, some lines empty, drawn in RGB and converted as the
// capture layer converts (BT.601, limited range, chroma averaged over 2 x 2).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "media/native/encoder_x264.h"

namespace media_test {

class TextScreen {
 public:
  TextScreen(int w, int h) : w_(w), h_(h), rgb_(size_t(w) * h * 3, 255) {}

  // Fills the screen with text; seed picks the text, density the percentage of lines used.
  void Text(unsigned seed, int density) {
    std::fill(rgb_.begin(), rgb_.end(), uint8_t(255));
    Lines(0, 0, w_, h_, seed, density);
  }
  // Writes other text over the rectangle (x, y, w, h) on a white ground.
  void Patch(int x, int y, int w, int h, unsigned seed) {
    for (int r = y; r < y + h; r++) {
      for (int c = x; c < x + w; c++) Put(c, r, 0xffffff);
    }
    Lines(x, y, w, h, seed, 100);
  }
  void Convert(media::YUV* pic, media::Chroma c = media::Chroma::k420) const;
  // The picture as 32-bit little-endian BGRX rows.
  std::vector<uint8_t> Bgrx() const {
    std::vector<uint8_t> out(size_t(w_) * h_ * 4, 255);
    for (size_t i = 0; i < size_t(w_) * h_; i++) {
      out[i * 4] = rgb_[i * 3 + 2];
      out[i * 4 + 1] = rgb_[i * 3 + 1];
      out[i * 4 + 2] = rgb_[i * 3];
    }
    return out;
  }

 private:
  void Put(int x, int y, uint32_t rgb) {
    uint8_t* p = &rgb_[(size_t(y) * w_ + x) * 3];
    p[0] = uint8_t(rgb >> 16);
    p[1] = uint8_t(rgb >> 8);
    p[2] = uint8_t(rgb);
  }
  // Lines of glyphs 5 x 10 on a 7 x 16 grid inside the rectangle.
  void Lines(int x0, int y0, int w, int h, unsigned seed, int density) {
    static const uint32_t kColours[] = {0x000000, 0x0000c0, 0xa00000, 0x008000,
                                        0x800080, 0x606060, 0xc06000};
    for (int line = 0; y0 + line * 16 + 14 <= y0 + h; line++) {
      std::mt19937 rng(seed * 7919 + unsigned(line));
      if (int(rng() % 100) >= density) continue;
      int x = x0 + 4 + int(rng() % 40);
      const int y = y0 + line * 16 + 3;
      while (x + 12 < x0 + w) {
        const int len = 2 + int(rng() % 9);
        const uint32_t colour = kColours[rng() % 7];
        for (int g = 0; g < len && x + 6 < x0 + w; g++, x += 7) {
          const unsigned bits = rng();
          for (int gy = 0; gy < 10; gy++) {
            for (int gx = 0; gx < 5; gx++) {
              bool on = (gy == 0 || gy == 9)
                            ? ((bits >> gx) & 1) != 0
                            : ((bits >> (gy * 3 + gx)) & 7) == 0 || gx == int((bits >> 28) % 5);
              if (on) Put(x + gx, y + gy, colour);
            }
          }
        }
        x += 7;
        if (rng() % 9 == 0) break;
      }
    }
  }

  int w_, h_;
  std::vector<uint8_t> rgb_;
};

inline void TextScreen::Convert(media::YUV* pic, media::Chroma c) const {
  pic->Resize(w_, h_, c);
  for (int y = 0; y < h_; y++) {
    for (int x = 0; x < w_; x++) {
      const uint8_t* p = &rgb_[(size_t(y) * w_ + x) * 3];
      pic->Y()[y * pic->StrideY() + x] =
          uint8_t((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) / 256 + 16);
    }
  }
  // 4:4:4: each pixel's own colour; 4:2:0: averaged over 2 x 2.
  const int n = c == media::Chroma::k444 ? 1 : 2;
  for (int y = 0; y < pic->ChromaHeight(); y++) {
    for (int x = 0; x < pic->ChromaWidth(); x++) {
      int r = 0, g = 0, b = 0;
      for (int k = 0; k < n * n; k++) {
        const uint8_t* p = &rgb_[(size_t(n * y + k / n) * w_ + n * x + k % n) * 3];
        r += p[0];
        g += p[1];
        b += p[2];
      }
      r /= n * n;
      g /= n * n;
      b /= n * n;
      pic->U()[y * pic->StrideUV() + x] = uint8_t((-38 * r - 74 * g + 112 * b + 128) / 256 + 128);
      pic->V()[y * pic->StrideUV() + x] = uint8_t((112 * r - 94 * g - 18 * b + 128) / 256 + 128);
    }
  }
}

}  // namespace media_test

// The H.264 encoder of the capture layer: libx264 set up for real-time streaming
// (Constrained Baseline, or High 4:4:4 Predictive for full-colour pictures; no reordering, zero
// latency, a constant rate factor capped by a tight VBV), producing Annex-B access units with
// SPS/PPS in front of every key frame.
//
// Only the first frame and the frames asked for are key frames (IDR). The picture is
// otherwise refreshed a column of macroblocks at a time (periodic intra refresh): a key frame
// of a busy screen takes several frames' worth of the budget, and on a slow link the viewer
// would see it as a stall every time one went out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace media {

// How the colour planes are sampled: half the width and height (4:2:0, what every H.264
// decoder takes) or every pixel (4:4:4, High 4:4:4 Predictive: coloured text keeps its edges).
enum class Chroma { k420, k444 };
const char* ChromaName(Chroma c);  // "4:2:0", "4:4:4"

// A planar picture (BT.601, limited range) with tightly packed planes.
struct YUV {
  int width = 0;
  int height = 0;
  Chroma chroma = Chroma::k420;
  std::vector<uint8_t> data;

  void Resize(int w, int h, Chroma c = Chroma::k420);
  int ChromaWidth() const { return chroma == Chroma::k444 ? width : width / 2; }
  int ChromaHeight() const { return chroma == Chroma::k444 ? height : height / 2; }
  uint8_t* Y() { return data.data(); }
  uint8_t* U() { return data.data() + size_t(width) * height; }
  uint8_t* V() { return U() + size_t(ChromaWidth()) * ChromaHeight(); }
  const uint8_t* Y() const { return data.data(); }
  const uint8_t* U() const { return data.data() + size_t(width) * height; }
  const uint8_t* V() const { return U() + size_t(ChromaWidth()) * ChromaHeight(); }
  int StrideY() const { return width; }
  int StrideUV() const { return ChromaWidth(); }
};
// Most pictures are 4:2:0.
using I420 = YUV;

class H264Encoder {
 public:
  // One access unit: Annex-B bytes, IDR flag (a refresh sweep's recovery point is not one: a
  // decoder cannot start there), presentation time in microseconds.
  using Output = std::function<void(const uint8_t* data, size_t len, bool key, int64_t pts)>;

  // Null when the encoder cannot be opened for this size and rate. threads: how many
  // threads (and slices) share a frame; 0: one per core, up to a limit. A 4:4:4 encoder
  // codes High 4:4:4 Predictive, a 4:2:0 one Constrained Baseline; each takes only pictures
  // of its own sampling.
  static std::unique_ptr<H264Encoder> Create(int width, int height, int fps, int bitrate,
                                             int threads = 0, Chroma chroma = Chroma::k420);
  ~H264Encoder();

  int width() const { return width_; }
  int height() const { return height_; }
  Chroma chroma() const { return chroma_; }

  // Changes the target bitrate (the VBV's peak and buffer) in the running stream.
  bool SetBitrate(int bitrate);
  // What the last picture encoded came out as: its quantizer (the frame's, before the VBV's
  // adjustments by row) and how close the encoder's reconstruction, which is what a decoder
  // shows, came to the picture (PSNR in dB of luma and of the weaker chroma plane).
  struct Coded {
    int qp = 0;
    double psnrY = 0;
    double psnrC = 0;
    size_t bytes = 0;
  };

  // Encodes one picture; `out` is called for the access unit it yields (if any). A forceQp
  // above 0 codes the picture at that quantizer instead of the rate factor's, within a VBV
  // of twice the target's (see Loosen): a frame that would overrun it is coarser in the rows
  // that do not fit. The caller paces such frames by what they cost.
  void Encode(const YUV& pic, int64_t ptsUs, bool forceKey, const Output& out, int forceQp = 0);
  const Coded& Last() const { return last_; }
  // Starts a sweep of intra-coded columns across the picture with the next frame (or after
  // the one under way), so that whatever went wrong in the picture heals without a key frame.
  void Refresh();
  // Drains frames the encoder still holds.
  void Flush(const Output& out);

  static const char* Name();

 private:
  H264Encoder() = default;
  void Emit(void* nals, int n, void* picOut, const Output& out);
  void Loosen(bool on);

  void* x264_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  Chroma chroma_ = Chroma::k420;
  int bitrate_ = 0;
  // The rate factor the last frame was coded at in effect (the VBV's quantizer expressed as
  // one), and after a sharp fall of the target the frames left that are held to a coarser
  // one (see SetBitrate) with the factor they are coded at.
  double lastRateFactor_ = 0;
  int holdFrames_ = 0;
  float holdFactor_ = 0;
  Coded last_;
  std::vector<uint8_t> au_;
};

// Rate-control numbers the encoder is given for a target bitrate in bits per second. The
// VBV peak is the target itself and its buffer holds 100 ms of it, so any stretch of output
// stays within the target plus those 100 ms, and no frame (a key frame included) takes more
// than about 100 ms of budget while the quantizer has room to go up. At least 1 kbit each.
struct RateLimits {
  int avgKbps;
  int vbvMaxKbps;
  int vbvBufferKbit;
};
RateLimits RateLimitsFor(int32_t bitrate);

}  // namespace media

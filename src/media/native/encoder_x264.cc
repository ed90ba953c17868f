#include "media/native/encoder_x264.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <thread>

extern "C" {
#include <x264.h>
}

namespace media {

const char* ChromaName(Chroma c) {
  return c == Chroma::k444 ? "4:4:4" : "4:2:0";
}

void YUV::Resize(int w, int h, Chroma c) {
  width = w;
  height = h;
  chroma = c;
  data.resize(size_t(w) * h + 2 * size_t(ChromaWidth()) * ChromaHeight());
}

RateLimits RateLimitsFor(int32_t bitrate) {
  RateLimits r;
  r.avgKbps = bitrate / 1000;
  // The peak is the target itself: above it the encoder would spend the credit of quiet
  // stretches, or of an earlier and higher target, over the target for seconds.
  r.vbvMaxKbps = r.avgKbps;
  r.vbvBufferKbit = int(int64_t(bitrate) / 10000);  // 100 ms
  if (r.avgKbps < 1) r.avgKbps = 1;
  if (r.vbvMaxKbps < 1) r.vbvMaxKbps = 1;
  if (r.vbvBufferKbit < 1) r.vbvBufferKbit = 1;
  return r;
}

namespace {
// The quality the encoder settles for when the target leaves room. Everything above it is
// the VBV's: with its peak at the target it holds every stretch of output to the target plus
// its 100 ms buffer, frame by frame. Average-bitrate mode kept a long memory of what it had
// spent instead: after a rise it took two to three seconds to use the new target (a link
// that came back stayed blurry that long), and its first key frame went half again over the
// buffer.
//
// What a rate factor costs depends on the number of slices (each starts its prediction
// afresh): at 16 a busy screen filled a 5 Mbit/s target with 20 slices but came to 0.82 of it
// with one, so a small machine sent a coarser picture than the link allowed. At 12 the factor
// is under the target's cost at every slice count up to kMaxThreads, and the VBV decides on
// any machine.
constexpr float kRateFactor = 12.0f;
// Sliced threads share one frame (no frame of delay). Past this many slices a frame only
// pays more headers and prediction restarts; a 1080-line frame still gets 8 rows of
// macroblocks a slice.
constexpr int kMaxThreads = 8;
// x264 keeps its VBV's fill in bits across a change of target and clamps it to the new
// buffer only after the next frame, so the first frames after a sharp fall may spend a full
// buffer of the old rate (at a quarter of the rate, three frames cost four times the new
// budget). For that long they are coded at the rate factor the last frame had in effect,
// raised by 6 per halving of the rate (each step of 6 halves the bits) and a margin, which
// makes them about the size the new rate allows.
constexpr int kHoldFrames = 2;
constexpr double kFallRatio = 1.5;  // falls under this ratio need no hold
constexpr float kMaxRateFactor = 51.0f;
// The step of 6 per halving is x264's rule for the same picture; a busy one that changes
// between frames costs more, and the frames held were still some 50 % over the new budget.
constexpr double kHoldMargin = 3;
// The colour planes' quantizer against the luma's in 4:4:4 (see Create).
constexpr int kFullColourChromaOffset = -6;
// How much looser the VBV is for a frame at a quantizer of the caller's (see Loosen).
constexpr int kLooseFactor = 2;

void ApplyRate(x264_param_t* p, int bitrate) {
  RateLimits r = RateLimitsFor(bitrate);
  p->rc.i_rc_method = X264_RC_CRF;
  p->rc.f_rf_constant = kRateFactor;
  p->rc.i_bitrate = r.avgKbps;
  p->rc.i_vbv_max_bitrate = r.vbvMaxKbps;
  p->rc.i_vbv_buffer_size = r.vbvBufferKbit;
}
}  // namespace

std::unique_ptr<H264Encoder> H264Encoder::Create(int width, int height, int fps, int bitrate,
                                                 int threads, Chroma chroma) {
  if (width < 2 || height < 2 || (width & 1) || (height & 1) || fps <= 0) return nullptr;
  x264_param_t p;
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return nullptr;
  // x264 measures each frame's reconstruction (what still refinement stops on) only when it
  // logs at INFO; its messages go nowhere.
  p.i_log_level = X264_LOG_INFO;
  p.pf_log = [](void*, int, const char*, va_list) {};
  p.analyse.b_psnr = 1;
  p.i_width = width;
  p.i_height = height;
  p.i_csp = chroma == Chroma::k444 ? X264_CSP_I444 : X264_CSP_I420;
  p.i_fps_num = uint32_t(fps);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 1000000;
  // Frames arrive only when the screen changed; rate control budgets per frame at the
  // nominal rate, so a frame after a quiet spell is not allowed to balloon.
  p.b_vfr_input = 0;
  p.i_bframe = 0;
  // No periodic key frames: the stream encoder starts a sweep of intra columns (one column of
  // macroblocks per frame) every so often instead, in time rather than in frames, since an
  // idle screen sends few frames.
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_scenecut_threshold = 0;
  p.b_intra_refresh = 1;
  p.b_repeat_headers = 1;  // SPS and PPS in front of every key frame
  p.b_annexb = 0;          // length-prefixed NALs; Emit writes the start codes
  p.b_aud = 0;
  // Each thread codes a slice of the same frame, so a frame takes about 1/threads of the time.
  if (threads <= 0) threads = int(std::thread::hardware_concurrency());
  p.i_threads = std::clamp(threads, 1, kMaxThreads);
  p.b_sliced_threads = 1;
  p.i_sync_lookahead = 0;
  p.rc.i_lookahead = 0;
  // libyuv's ARGB -> I420 is BT.601 limited range; say so in the stream.
  p.vui.i_colorprim = 6;
  p.vui.i_transfer = 6;
  p.vui.i_colmatrix = 6;
  p.vui.b_fullrange = 0;
  // A lower qcompress makes the quantizer follow the rate more than the picture's
  // complexity.
  p.rc.f_qcompress = 0.4f;
  // The quantizer may move by up to 12 between frames (x264's default is 4), so that a
  // sharply lower target is not held back by the step; the frames right after a fall are
  // sized by the hold in SetBitrate.
  p.rc.i_qp_step = 12;
  p.rc.f_vbv_buffer_init = 0.9f;  // the first key frame may use most of the buffer
  // Past the standard's highest quantizer x264 goes on saving bits by leaving changed areas
  // as they were and blurring text away. Rather than that the capture layer lowers the frame
  // rate (FrameDropper) once this quantizer cannot hold the rate.
  p.rc.i_qp_max = 51;
  // In 4:4:4 the colour planes carry text edges as sharp as the luma's; at the same
  // quantizer they came back some 5 dB worse (a still screen refined to the floor stayed at
  // 44.5 dB in chroma with 49.8 in luma), and a finer one for them brings both to the same.
  if (chroma == Chroma::k444) p.analyse.i_chroma_qp_offset = kFullColourChromaOffset;
  ApplyRate(&p, bitrate);
  // High 4:4:4 Predictive with the same tools as the baseline stream (ultrafast leaves out
  // CABAC, 8x8 transforms and B frames): it differs only in its colour planes.
  if (x264_param_apply_profile(&p, chroma == Chroma::k444 ? "high444" : "baseline") < 0)
    return nullptr;
  x264_t* x = x264_encoder_open(&p);
  if (!x) return nullptr;
  std::unique_ptr<H264Encoder> e(new H264Encoder());
  e->x264_ = x;
  e->width_ = width;
  e->height_ = height;
  e->chroma_ = chroma;
  e->bitrate_ = bitrate;
  e->au_.reserve(65536);
  return e;
}

H264Encoder::~H264Encoder() {
  if (x264_) x264_encoder_close(static_cast<x264_t*>(x264_));
}

const char* H264Encoder::Name() {
  return "x264 (software)";
}

bool H264Encoder::SetBitrate(int bitrate) {
  auto* x = static_cast<x264_t*>(x264_);
  x264_param_t p;
  x264_encoder_parameters(x, &p);
  ApplyRate(&p, bitrate);
  if (bitrate > 0 && bitrate_ > 0 && lastRateFactor_ > 0 &&
      double(bitrate_) / bitrate >= kFallRatio) {
    float held = float(lastRateFactor_ + 6 * std::log2(double(bitrate_) / bitrate) + kHoldMargin);
    holdFactor_ = std::clamp(held, kRateFactor, kMaxRateFactor);
    holdFrames_ = kHoldFrames;
  }
  // A change while a hold lasts keeps it for the frames left.
  if (holdFrames_ > 0) p.rc.f_rf_constant = holdFactor_;
  bitrate_ = bitrate;
  return x264_encoder_reconfig(x, &p) == 0;
}

void H264Encoder::Encode(const YUV& pic, int64_t ptsUs, bool forceKey, const Output& out,
                         int forceQp) {
  if (pic.chroma != chroma_ || pic.width != width_ || pic.height != height_) return;
  x264_picture_t in, res;
  x264_picture_init(&in);
  in.img.i_csp = chroma_ == Chroma::k444 ? X264_CSP_I444 : X264_CSP_I420;
  in.img.i_plane = 3;
  in.img.plane[0] = const_cast<uint8_t*>(pic.Y());
  in.img.plane[1] = const_cast<uint8_t*>(pic.U());
  in.img.plane[2] = const_cast<uint8_t*>(pic.V());
  in.img.i_stride[0] = pic.StrideY();
  in.img.i_stride[1] = pic.StrideUV();
  in.img.i_stride[2] = pic.StrideUV();
  in.i_pts = ptsUs;
  in.i_type = forceKey ? X264_TYPE_IDR : X264_TYPE_AUTO;
  if (forceQp > 0) {
    in.i_qpplus1 = std::min(forceQp, 51) + 1;
    Loosen(true);
  }
  x264_nal_t* nals = nullptr;
  int n = 0;
  int size = x264_encoder_encode(static_cast<x264_t*>(x264_), &nals, &n, &in, &res);
  if (size > 0) {
    // A forced quantizer says nothing of what the rate factor would have chosen.
    if (forceQp <= 0) lastRateFactor_ = res.prop.f_crf_avg;
    last_.qp = res.i_qpplus1 - 1;
    last_.psnrY = res.prop.f_psnr[0];
    last_.psnrC = std::min(res.prop.f_psnr[1], res.prop.f_psnr[2]);
    last_.bytes = size_t(size);
    Emit(nals, n, &res, out);
  }
  if (forceQp > 0) Loosen(false);
  if (holdFrames_ > 0 && --holdFrames_ == 0) {
    auto* x = static_cast<x264_t*>(x264_);
    x264_param_t p;
    x264_encoder_parameters(x, &p);
    p.rc.f_rf_constant = kRateFactor;
    x264_encoder_reconfig(x, &p);
  }
}

// A frame at a quantizer of the caller's is held by a VBV of kLooseFactor times the target.
// At the target's own VBV, x264 held such frames to a sliver of the buffer and then, its
// row predictor spoilt by them, coded a dozen frames in a row as nothing at all.
void H264Encoder::Loosen(bool on) {
  auto* x = static_cast<x264_t*>(x264_);
  x264_param_t p;
  x264_encoder_parameters(x, &p);
  ApplyRate(&p,
            on ? int(std::min<int64_t>(int64_t(bitrate_) * kLooseFactor, INT32_MAX)) : bitrate_);
  if (holdFrames_ > 0) p.rc.f_rf_constant = holdFactor_;
  x264_encoder_reconfig(x, &p);
}

void H264Encoder::Refresh() {
  x264_encoder_intra_refresh(static_cast<x264_t*>(x264_));
}

void H264Encoder::Flush(const Output& out) {
  auto* x = static_cast<x264_t*>(x264_);
  while (x264_encoder_delayed_frames(x) > 0) {
    x264_picture_t res;
    x264_nal_t* nals = nullptr;
    int n = 0;
    int size = x264_encoder_encode(x, &nals, &n, nullptr, &res);
    if (size < 0) break;
    if (size > 0) Emit(nals, n, &res, out);
  }
}

void H264Encoder::Emit(void* nalsPtr, int n, void* picOut, const Output& out) {
  auto* nals = static_cast<x264_nal_t*>(nalsPtr);
  auto* res = static_cast<x264_picture_t*>(picOut);
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  au_.clear();
  for (int i = 0; i < n; i++) {
    const uint8_t* p = nals[i].p_payload;
    size_t left = size_t(nals[i].i_payload);
    // Each NAL comes with a 4-byte big-endian length; a length that overruns the payload
    // ends the walk and what was collected so far still goes out.
    if (left < 4) break;
    size_t len = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
    if (len > left - 4) break;
    au_.insert(au_.end(), kStart, kStart + 4);
    au_.insert(au_.end(), p + 4, p + 4 + len);
  }
  if (au_.empty()) return;
  out(au_.data(), au_.size(), res->i_type == X264_TYPE_IDR, res->i_pts);
}

}  // namespace media

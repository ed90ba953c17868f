#include "media/native/stream_encoder.h"

#include <libyuv/convert.h>

namespace media {

namespace {
Refiner::Result ResultOf(const VideoEncoder::Coded& c) {
  return {c.qp, c.psnrY, c.psnrC, c.bytes};
}
}  // namespace

void StreamEncoder::SetBitrate(int bitrate) {
  if (bitrate <= 0) return;
  // A rise that affords 4:4:4 on a still screen refined in 4:2:0: its colour is still to be
  // sent, however exact the 4:2:0 picture is (refinement switches if the picture was taken
  // in 4:4:4, and otherwise finds nothing left to do).
  if (fullColour_ && enc_ && enc_->chroma() == Chroma::k420 && bitrate_ < kFullColourRate &&
      bitrate >= kFullColourRate && !refiner_.Refining()) {
    Refiner::Result r = ResultOf(enc_->Last());
    r.psnrC = 0;
    refiner_.Changed(lastCodedUs_, r);
  }
  bitrate_ = bitrate;
  dropper_.SetBitrate(DropperRate(bitrate));
  refiner_.SetStepBudget(StepBudget());
  if (enc_) enc_->SetBitrate(bitrate);
}

Chroma StreamEncoder::ChromaFor(const YUV& pic, bool refining) const {
  if (codec_ != Codec::kH264 || !fullColour_ || pic.chroma != Chroma::k444) return Chroma::k420;
  if (bitrate_ >= kFullColourRate) return Chroma::k444;
  if (Coding() != Chroma::k444) return Chroma::k420;
  // In 4:4:4 below the rate: refinement goes on in it, and a changing screen stays in it
  // until it has been changing for a while.
  if (refining) return Chroma::k444;
  bool moving = motionSinceUs_ >= 0 && lastChangeUs_ - motionSinceUs_ >= kFullColourMotionUs;
  bool low = bitrate_ < kFullColourLeave * kFullColourRate;
  return moving && low ? Chroma::k420 : Chroma::k444;
}

bool StreamEncoder::Open(const YUV& pic, Chroma c) {
  if (enc_ && enc_->width() == pic.width && enc_->height() == pic.height && enc_->chroma() == c)
    return true;
  enc_.reset();
  if (codec_ == Codec::kVP8) {
    enc_ = VP8Encoder::Create(pic.width, pic.height, fps_, bitrate_, threads_);
  } else {
    enc_ = H264Encoder::Create(pic.width, pic.height, fps_, bitrate_, threads_, c);
  }
  if (!enc_) return false;
  forceKey_ = true;  // every new encoder session starts with a key frame
  return true;
}

const YUV& StreamEncoder::In(const YUV& pic, Chroma c) {
  if (pic.chroma == c || c == Chroma::k444) return pic;
  scratch_.Resize(pic.width, pic.height, Chroma::k420);
  libyuv::I444ToI420(pic.Y(), pic.StrideY(), pic.U(), pic.StrideUV(), pic.V(), pic.StrideUV(),
                     scratch_.Y(), scratch_.StrideY(), scratch_.U(), scratch_.StrideUV(),
                     scratch_.V(), scratch_.StrideUV(), pic.width, pic.height);
  return scratch_;
}

bool StreamEncoder::Encode(const YUV& pic, int64_t nowUs, const VideoEncoder::Output& out) {
  if (lastChangeUs_ < 0 || nowUs - lastChangeUs_ > kChangeGapUs) motionSinceUs_ = nowUs;
  lastChangeUs_ = nowUs;
  if (!enc_ || enc_->width() != pic.width || enc_->height() != pic.height) refiner_.Reset();
  Chroma c = ChromaFor(pic, false);
  if (!Open(pic, c)) return false;
  if (Code(In(pic, c), nowUs, 0, out)) refiner_.Changed(nowUs, ResultOf(enc_->Last()));
  return true;
}

int64_t StreamEncoder::RefineDueAt() const {
  if (!enc_) return -1;
  return refiner_.DueAt(dropper_.BelowAt(dropper_.Rate() / fps_));
}

bool StreamEncoder::Refine(const YUV& pic, int64_t nowUs, const VideoEncoder::Output& out) {
  if (!enc_ || enc_->width() != pic.width || enc_->height() != pic.height) return false;
  int64_t due = RefineDueAt();
  if (due < 0 || nowUs < due) return false;
  // A still screen is refined in full colour where the viewer takes it and the rate affords
  // the switch: the first step in 4:4:4 is then a key frame of the new stream, at the
  // step's quantizer.
  Chroma c = ChromaFor(pic, true);
  if (!Open(pic, c)) return false;
  if (Code(In(pic, c), nowUs, refiner_.NextQp(), out))
    refiner_.Refined(nowUs, ResultOf(enc_->Last()));
  return true;
}

bool StreamEncoder::KeepAlive(const YUV& pic, int64_t nowUs, const VideoEncoder::Output& out) {
  if (!enc_ || enc_->width() != pic.width || enc_->height() != pic.height) return false;
  if (nowUs < KeepAliveDueAt()) return false;
  // In the sampling the stream has (a switch would make it a key frame), at the quantizer
  // refinement ends at: what refinement left is left as it is, and the blocks come out as
  // skipped. The rate factor would have gone on coding the last of the grain.
  // Nor does it start a sweep of intra columns: a still screen had none before either.
  Code(In(pic, enc_->chroma()), nowUs, Refiner::kFloorQp, out, false);
  lastCodedUs_ = nowUs;  // also when the encoder held it back
  return true;
}

// Encodes pic as the next frame; true when it yielded an access unit.
bool StreamEncoder::Code(const YUV& pic, int64_t nowUs, int forceQp,
                         const VideoEncoder::Output& out, bool mayRefresh) {
  int64_t pts = nowUs;
  if (lastPTS_ >= 0 && pts <= lastPTS_) pts = lastPTS_ + 1000;
  lastPTS_ = pts;
  bool key = forceKey_;
  forceKey_ = false;
  if (key) lastRefreshPTS_ = pts;
  // The refresh interval also holds in time: a mostly idle screen sends few frames.
  if (mayRefresh && lastRefreshPTS_ >= 0 && pts - lastRefreshPTS_ >= kMaxRefreshIntervalUs) {
    enc_->Refresh();
    lastRefreshPTS_ = pts;
  }
  lastCodedUs_ = nowUs;
  bool coded = false;
  enc_->Encode(
      pic, pts, key,
      [&](const uint8_t* d, size_t n, bool k, int64_t ts) {
        coded = true;
        dropper_.Encoded(n, nowUs);
        out(d, n, k, ts);
      },
      forceQp);
  return coded;
}

void StreamEncoder::Close(const VideoEncoder::Output& out) {
  refiner_.Reset();
  if (!enc_) return;
  enc_->Flush(out);
  enc_.reset();
}

}  // namespace media

#include "media/native/stream_encoder.h"

namespace media {

namespace {
Refiner::Result ResultOf(const VideoEncoder::Coded& c) {
  return {c.qp, c.psnrY, c.psnrC, c.bytes};
}
}  // namespace

std::unique_ptr<VideoEncoder> StreamEncoder::Open(int width, int height) const {
  if (codec_ == Codec::kVP8) return VP8Encoder::Create(width, height, fps_, bitrate_, threads_);
  return H264Encoder::Create(width, height, fps_, bitrate_, threads_);
}

void StreamEncoder::SetBitrate(int bitrate) {
  if (bitrate <= 0) return;
  bitrate_ = bitrate;
  dropper_.SetBitrate(DropperRate(bitrate));
  refiner_.SetStepBudget(StepBudget());
  if (enc_) enc_->SetBitrate(bitrate);
}

bool StreamEncoder::Encode(const I420& pic, int64_t nowUs, const VideoEncoder::Output& out) {
  if (!enc_ || enc_->width() != pic.width || enc_->height() != pic.height) {
    enc_.reset();
    refiner_.Reset();
    enc_ = Open(pic.width, pic.height);
    if (!enc_) return false;
    forceKey_ = true;  // every new encoder session starts with a key frame
  }
  if (Code(pic, nowUs, 0, out)) refiner_.Changed(nowUs, ResultOf(enc_->Last()));
  return true;
}

int64_t StreamEncoder::RefineDueAt() const {
  if (!enc_) return -1;
  return refiner_.DueAt(dropper_.BelowAt(dropper_.Rate() / fps_));
}

bool StreamEncoder::Refine(const I420& pic, int64_t nowUs, const VideoEncoder::Output& out) {
  if (!enc_ || enc_->width() != pic.width || enc_->height() != pic.height) return false;
  int64_t due = RefineDueAt();
  if (due < 0 || nowUs < due) return false;
  if (Code(pic, nowUs, refiner_.NextQp(), out)) refiner_.Refined(nowUs, ResultOf(enc_->Last()));
  return true;
}

// Encodes pic as the next frame; true when it yielded an access unit.
bool StreamEncoder::Code(const I420& pic, int64_t nowUs, int forceQp,
                         const VideoEncoder::Output& out) {
  int64_t pts = nowUs;
  if (lastPTS_ >= 0 && pts <= lastPTS_) pts = lastPTS_ + 1000;
  lastPTS_ = pts;
  bool key = forceKey_;
  forceKey_ = false;
  if (key) lastRefreshPTS_ = pts;
  // The refresh interval also holds in time: a mostly idle screen sends few frames.
  if (lastRefreshPTS_ >= 0 && pts - lastRefreshPTS_ >= kMaxRefreshIntervalUs) {
    enc_->Refresh();
    lastRefreshPTS_ = pts;
  }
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

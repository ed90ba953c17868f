#include "media/native/stream_encoder.h"

namespace media {

void StreamEncoder::SetBitrate(int bitrate) {
  if (bitrate <= 0) return;
  bitrate_ = bitrate;
  dropper_.SetBitrate(DropperRate(bitrate));
  if (enc_) enc_->SetBitrate(bitrate);
}

bool StreamEncoder::Encode(const I420& pic, int64_t nowUs, const H264Encoder::Output& out) {
  if (!enc_ || enc_->width() != pic.width || enc_->height() != pic.height) {
    enc_.reset();
    enc_ = H264Encoder::Create(pic.width, pic.height, fps_, bitrate_, threads_);
    if (!enc_) return false;
    forceKey_ = true;  // every new encoder session starts with a key frame
  }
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
  enc_->Encode(pic, pts, key, [&](const uint8_t* d, size_t n, bool k, int64_t ts) {
    dropper_.Encoded(n, nowUs);
    out(d, n, k, ts);
  });
  return true;
}

void StreamEncoder::Close(const H264Encoder::Output& out) {
  if (!enc_) return;
  enc_->Flush(out);
  enc_.reset();
}

}  // namespace media

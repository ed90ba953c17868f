/*
 * Takes apart encoded access units and turns them back into pixels, so tests can check both
 * framing and content. The splitter is a pure function over bytes. The decoder keeps one
 * libavcodec context for its lifetime, and both decode overloads feed it, so delta frames must
 * arrive in stream order after their key frame. Each call sends one packet and expects one picture
 * back at once.
 */
#include "h264_check.h"

#include <libyuv/convert_argb.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace media_test {

std::vector<Nal> SplitAnnexB(const std::vector<uint8_t>& au) {
  std::vector<Nal> out;
  size_t i = 0;
  auto isStart = [&](size_t k) {
    return k + 4 <= au.size() && au[k] == 0 && au[k + 1] == 0 && au[k + 2] == 0 && au[k + 3] == 1;
  };
  if (!isStart(0)) return {};
  while (i < au.size()) {
    if (!isStart(i)) return {};
    size_t begin = i + 4, end = begin;
    // The 4-byte test runs first at each offset, so the 00 00 01 inside a 00 00 00 01 ends the
    // unit instead of being rejected below.
    while (end < au.size() && !isStart(end)) {
      // A 3-byte start code inside a unit would mean the framing is not what we promise.
      if (end + 3 <= au.size() && au[end] == 0 && au[end + 1] == 0 && au[end + 2] == 1) return {};
      end++;
    }
    // Two start codes in a row, or one at the very end, leave an empty unit and void the whole
    // result.
    if (begin >= end) return {};
    Nal n;
    // The low five bits hold the type: 0x67 gives 7 (SPS), 0x65 gives 5 (IDR slice).
    n.type = au[begin] & 0x1f;
    n.bytes.assign(au.begin() + long(begin), au.begin() + long(end));
    out.push_back(std::move(n));
    i = end;
  }
  return out;
}

struct Decoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
};

Decoder::Decoder(bool vp8) : impl_(new Impl) {
  const AVCodec* codec = avcodec_find_decoder(vp8 ? AV_CODEC_ID_VP8 : AV_CODEC_ID_H264);
  impl_->ctx = avcodec_alloc_context3(codec);
  // Frame threading would hold pictures back, and Decode would then fail on the first units.
  impl_->ctx->thread_count = 1;
  impl_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(impl_->ctx, codec, nullptr);
  impl_->pkt = av_packet_alloc();
  impl_->frame = av_frame_alloc();
}

Decoder::~Decoder() {
  av_frame_free(&impl_->frame);
  av_packet_free(&impl_->pkt);
  avcodec_free_context(&impl_->ctx);
}

bool Decoder::Decode(const std::vector<uint8_t>& au, Planes* out) {
  // libavcodec may read past the end of the data, hence the zeroed padding; the packet size leaves
  // it out.
  std::vector<uint8_t> buf(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(buf.data(), au.data(), au.size());
  impl_->pkt->data = buf.data();
  impl_->pkt->size = int(au.size());
  if (avcodec_send_packet(impl_->ctx, impl_->pkt) < 0) return false;
  if (avcodec_receive_frame(impl_->ctx, impl_->frame) < 0) return false;
  AVFrame* f = impl_->frame;
  if (f->format != AV_PIX_FMT_YUV420P) return false;
  out->width = f->width;
  out->height = f->height;
  auto copy = [](const uint8_t* src, int stride, int w, int h, std::vector<uint8_t>* dst) {
    dst->resize(size_t(w) * h);
    // Rows are copied singly because linesize can exceed the visible width.
    for (int r = 0; r < h; r++)
      std::memcpy(dst->data() + size_t(r) * w, src + size_t(r) * stride, size_t(w));
  };
  copy(f->data[0], f->linesize[0], f->width, f->height, &out->y);
  copy(f->data[1], f->linesize[1], f->width / 2, f->height / 2, &out->u);
  copy(f->data[2], f->linesize[2], f->width / 2, f->height / 2, &out->v);
  av_frame_unref(f);
  return true;
}

bool Decoder::Decode(const std::vector<uint8_t>& au, Picture* out) {
  std::vector<uint8_t> buf(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(buf.data(), au.data(), au.size());
  impl_->pkt->data = buf.data();
  impl_->pkt->size = int(au.size());
  if (avcodec_send_packet(impl_->ctx, impl_->pkt) < 0) return false;
  if (avcodec_receive_frame(impl_->ctx, impl_->frame) < 0) return false;
  AVFrame* f = impl_->frame;
  if (f->format != AV_PIX_FMT_YUV420P) return false;
  out->width = f->width;
  out->height = f->height;
  out->bgra.resize(size_t(f->width) * f->height * 4);
  // libyuv's ARGB is B, G, R, A in memory, the order Picture::At reads.
  libyuv::I420ToARGB(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                     f->linesize[2], out->bgra.data(), f->width * 4, f->width, f->height);
  av_frame_unref(f);
  return true;
}

}  // namespace media_test

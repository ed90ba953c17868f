#include "media/native/encoder_vp8.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace media {

namespace {
// libvpx's VP8 threads wait for each other's rows by spinning: with 8 threads on a busy
// 15-core machine a changing 1080p screen took 200 ms of wall time and 545 ms of CPU a frame
// (media_bench), with 4 it took 6.6 ms and 17.5 ms.
constexpr int kMaxThreads = 4;
// libvpx's quantizer bounds while the rate control decides. Above 56 screen text turns to
// mush; the frame dropper lowers the frame rate instead once that cannot hold the rate.
constexpr int kMinQuantizer = 4;
constexpr int kMaxQuantizer = 56;
// Real-time speed: 8 of libvpx's 16 realtime steps keeps a 1080p screen well within a frame
// interval on two cores while staying sharp on text.
constexpr int kCpuUsed = 8;
// The buffer the constant-bitrate control works within, in milliseconds of the target: short
// like the H.264 encoder's VBV, so a burst after a quiet spell cannot run far over the target.
constexpr int kBufferMs = 300;
constexpr int kBufferInitialMs = 200;
constexpr int kBufferOptimalMs = 250;
// A key frame may take this much of a frame's budget (percent): about 100 ms of the target at
// 30 frames per second, as a key frame under the H.264 encoder's VBV.
constexpr int kMaxIntraPercent = 300;
// How long one picture may take through the encoder before it counts as lost.
constexpr GstClockTime kPullTimeout = 2 * GST_SECOND;

bool StartGStreamer() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = gst_init_check(nullptr, nullptr, nullptr); });
  return ok;
}
}  // namespace

int VP8Encoder::QuantizerFor(int h264Qp) {
  return std::clamp((std::clamp(h264Qp, 0, 51) * 63 + 25) / 51, 0, 63);
}

const char* VP8Encoder::Name() {
  return "libvpx VP8 (software)";
}

std::unique_ptr<VP8Encoder> VP8Encoder::Create(int width, int height, int fps, int bitrate,
                                               int threads) {
  if (width < 2 || height < 2 || (width & 1) || (height & 1) || fps <= 0 || bitrate <= 0)
    return nullptr;
  if (!StartGStreamer()) return nullptr;
  std::unique_ptr<VP8Encoder> e(new VP8Encoder());
  e->width_ = width;
  e->height_ = height;
  e->fps_ = fps;
  e->pipe_ = gst_pipeline_new("corvane-vp8");
  e->src_ = gst_element_factory_make("appsrc", nullptr);
  e->enc_ = gst_element_factory_make("vp8enc", nullptr);
  e->sink_ = gst_element_factory_make("appsink", nullptr);
  if (!e->pipe_ || !e->src_ || !e->enc_ || !e->sink_) {
    for (GstElement* el : {e->src_, e->enc_, e->sink_})
      if (el) gst_object_unref(gst_object_ref_sink(el));
    e->src_ = e->enc_ = e->sink_ = nullptr;
    return nullptr;
  }
  gst_bin_add_many(GST_BIN(e->pipe_), e->src_, e->enc_, e->sink_, nullptr);
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                      G_TYPE_INT, width, "height", G_TYPE_INT, height, "framerate",
                                      GST_TYPE_FRACTION, fps, 1, nullptr);
  // Not live: the pipeline runs as fast as pictures come, each pushed and pulled in turn.
  g_object_set(e->src_, "caps", caps, "format", GST_FORMAT_TIME, "is-live", FALSE, "block", FALSE,
               "max-buffers", guint64(2), nullptr);
  gst_caps_unref(caps);
  g_object_set(e->sink_, "sync", FALSE, "max-buffers", guint(4), "drop", FALSE, nullptr);

  if (threads <= 0) threads = int(std::thread::hardware_concurrency());
  threads = std::clamp(threads, 1, kMaxThreads);
  // Token partitions are what libvpx's threads share out; 2^n of them for n up to 3.
  int partitions = threads >= 8 ? 3 : threads >= 4 ? 2 : threads >= 2 ? 1 : 0;
  // error-resilient "default": each frame decodable after losses in the ones it does not
  // reference; keyframe-mode disabled: key frames only when asked for.
  gst_util_set_object_arg(G_OBJECT(e->enc_), "end-usage", "cbr");
  gst_util_set_object_arg(G_OBJECT(e->enc_), "error-resilient", "default");
  gst_util_set_object_arg(G_OBJECT(e->enc_), "keyframe-mode", "disabled");
  g_object_set(e->enc_, "deadline", gint64(1), "cpu-used", kCpuUsed, "lag-in-frames", 0, "threads",
               threads, "token-partitions", partitions, "target-bitrate", bitrate, "min-quantizer",
               kMinQuantizer, "max-quantizer", kMaxQuantizer, "buffer-size", kBufferMs,
               "buffer-initial-size", kBufferInitialMs, "buffer-optimal-size", kBufferOptimalMs,
               "undershoot", 100, "overshoot", 15, "max-intra-bitrate", kMaxIntraPercent,
               "dropframe-threshold", 0, "static-threshold", 100, "auto-alt-ref", FALSE,
               "resize-allowed", FALSE, nullptr);
  if (!gst_element_link_many(e->src_, e->enc_, e->sink_, nullptr)) return nullptr;
  if (gst_element_set_state(e->pipe_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return nullptr;
  return e;
}

VP8Encoder::~VP8Encoder() {
  if (!pipe_) return;
  gst_element_set_state(pipe_, GST_STATE_NULL);
  gst_object_unref(pipe_);
}

bool VP8Encoder::SetBitrate(int bitrate) {
  if (bitrate <= 0) return false;
  g_object_set(enc_, "target-bitrate", bitrate, nullptr);
  return true;
}

void VP8Encoder::SetQuantizers(int lo, int hi) {
  g_object_set(enc_, "min-quantizer", lo, "max-quantizer", hi, nullptr);
}

void VP8Encoder::Encode(const I420& pic, int64_t ptsUs, bool forceKey, const Output& out,
                        int forceQp) {
  if (failed_ || pic.width != width_ || pic.height != height_) return;
  if (forceKey) {
    GstEvent* ev = gst_video_event_new_downstream_force_key_unit(
        GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, TRUE, 0);
    gst_element_send_event(src_, ev);
  }
  int q = forceQp > 0 ? QuantizerFor(forceQp) : 0;
  if (q > 0) SetQuantizers(q, q);
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, pic.data.size(), nullptr);
  gst_buffer_fill(buf, 0, pic.data.data(), pic.data.size());
  // The encoder budgets each frame by its duration: frames come only when the screen
  // changed, and one after a quiet spell must not get the spell's budget.
  GstClockTime interval = GST_SECOND / guint64(fps_);
  GST_BUFFER_PTS(buf) = frames_ * interval;
  GST_BUFFER_DURATION(buf) = interval;
  frames_++;
  bool pushed = gst_app_src_push_buffer(GST_APP_SRC(src_), buf) == GST_FLOW_OK;
  if (pushed && Pull(out, ptsUs)) {
    last_.qp = forceQp > 0 ? forceQp : 51;
  }
  if (q > 0) SetQuantizers(kMinQuantizer, kMaxQuantizer);
}

bool VP8Encoder::Pull(const Output& out, int64_t ptsUs) {
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), kPullTimeout);
  if (!sample) {
    // An encoder that stopped with an error yields nothing more: later pictures do not wait
    // for it.
    GstBus* bus = gst_element_get_bus(pipe_);
    if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      failed_ = true;
      gst_message_unref(m);
    }
    gst_object_unref(bus);
    return false;
  }
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstMapInfo map;
  bool ok = buf && gst_buffer_map(buf, &map, GST_MAP_READ);
  if (ok) {
    // The frame tag's lowest bit is 0 for a key frame.
    bool key = map.size > 0 && (map.data[0] & 0x01) == 0;
    last_.bytes = map.size;
    last_.psnrY = last_.psnrC = -1;  // not measured
    if (map.size > 0) out(map.data, map.size, key, ptsUs);
    gst_buffer_unmap(buf, &map);
  }
  gst_sample_unref(sample);
  return ok;
}

void VP8Encoder::Flush(const Output&) {
  // No lag: every picture's frame came out with it.
}

}  // namespace media

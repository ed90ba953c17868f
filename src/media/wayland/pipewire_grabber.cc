#include "media/wayland/pipewire_grabber.h"

#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <libyuv/convert_argb.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "media/wayland/mutter_session.h"
#include "media/wayland/portal_session.h"

namespace media {
namespace {

constexpr int kStartTimeoutMs = 10000;

void InitPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

struct PipeWireGrabber::Impl {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook coreListener{};
  spa_hook streamListener{};

  std::mutex mu;
  std::condition_variable cv;
  // Set on PipeWire's thread, read on the capture queue.
  bool negotiated = false;
  bool failed = false;
  bool streaming = false;
  bool fresh = false;  // a picture arrived that was not grabbed yet
  uint32_t format = SPA_VIDEO_FORMAT_UNKNOWN;
  int w = 0, h = 0;
  std::vector<uint8_t> latest;  // BGRX, w * 4 bytes a row
  int latestW = 0, latestH = 0;
  std::string memory;  // the kind of buffer last received, for the report
  // The kinds of buffer memory asked for. KWin hands out DMA-BUFs only with negotiated
  // modifiers and, offered them without, fails every frame; shared memory is what it sends.
  int dataTypes = (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_DmaBuf);

  ~Impl() { Close(); }

  void Close() {
    if (loop) pw_thread_loop_stop(loop);
    if (stream) pw_stream_destroy(stream);
    stream = nullptr;
    if (core) pw_core_disconnect(core);
    core = nullptr;
    if (context) pw_context_destroy(context);
    context = nullptr;
    if (loop) pw_thread_loop_destroy(loop);
    loop = nullptr;
  }

  void Fail() {
    std::lock_guard<std::mutex> lk(mu);
    failed = true;
    cv.notify_all();
  }

  static void OnCoreError(void* data, uint32_t id, int, int res, const char*) {
    if (id == PW_ID_CORE && res == -EPIPE) static_cast<Impl*>(data)->Fail();
  }

  static void OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* im = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
      im->Fail();
      return;
    }
    std::lock_guard<std::mutex> lk(im->mu);
    if (state == PW_STREAM_STATE_STREAMING) im->streaming = true;
    // Once streaming, a stream that falls back to unconnected lost its source.
    if (state == PW_STREAM_STATE_UNCONNECTED && im->streaming) im->failed = true;
    im->cv.notify_all();
  }

  static void OnParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* im = static_cast<Impl*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0) return;
    if (mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) return;
    spa_video_info_raw raw{};
    if (spa_format_video_raw_parse(param, &raw) < 0) return;
    const int stride = int(raw.size.width) * 4;

    // Memory the compositor may hand out: shared memory of any kind (memfd above all), and
    // DMA-BUFs, which are mapped for reading when they come.
    uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * int(raw.size.height)),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(im->dataTypes)));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(im->stream, params, 2);

    std::lock_guard<std::mutex> lk(im->mu);
    im->format = raw.format;
    im->w = int(raw.size.width);
    im->h = int(raw.size.height);
    im->negotiated = true;
    im->cv.notify_all();
  }

  static void OnProcess(void* data) {
    auto* im = static_cast<Impl*>(data);
    // Only the newest picture matters: older queued buffers go straight back.
    pw_buffer* b = nullptr;
    while (pw_buffer* n = pw_stream_dequeue_buffer(im->stream)) {
      if (b) pw_stream_queue_buffer(im->stream, b);
      b = n;
    }
    if (!b) return;
    im->Take(b->buffer);
    pw_stream_queue_buffer(im->stream, b);
  }

  void Take(spa_buffer* sb) {
    if (sb->n_datas < 1) return;
    spa_data& d = sb->datas[0];
    if (!d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return;
    auto* hdr = static_cast<spa_meta_header*>(
        spa_buffer_find_meta_data(sb, SPA_META_Header, sizeof(spa_meta_header)));
    if (hdr && (hdr->flags & SPA_META_HEADER_FLAG_CORRUPTED)) return;

    int fw, fh;
    uint32_t fmt;
    {
      std::lock_guard<std::mutex> lk(mu);
      fw = w;
      fh = h;
      fmt = format;
    }
    if (fw < 1 || fh < 1) return;
    const int stride = d.chunk->stride > 0 ? d.chunk->stride : fw * 4;
    const size_t need = size_t(d.chunk->offset) + size_t(stride) * (fh - 1) + size_t(fw) * 4;

    const uint8_t* base = static_cast<const uint8_t*>(d.data);
    void* mapped = nullptr;
    size_t mapLen = 0;
    const char* kind = d.type == SPA_DATA_MemFd ? "memfd" : "memory";
    if (d.type == SPA_DATA_DmaBuf) {
      kind = "DMA-BUF";
      if (!base) {
        mapLen = size_t(d.mapoffset) + d.maxsize;
        mapped = mmap(nullptr, mapLen, PROT_READ, MAP_SHARED, int(d.fd), 0);
        if (mapped == MAP_FAILED) return;
        base = static_cast<const uint8_t*>(mapped) + d.mapoffset;
      }
      dma_buf_sync sync{DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
      ioctl(int(d.fd), DMA_BUF_IOCTL_SYNC, &sync);
    }
    if (base && need <= d.maxsize) {
      const uint8_t* src = base + d.chunk->offset;
      std::lock_guard<std::mutex> lk(mu);
      const bool sized = latestW == fw && latestH == fh;
      latest.resize(size_t(fw) * fh * 4);
      const size_t row = size_t(fw) * 4;
      bool changed = !sized;
      if (fmt == SPA_VIDEO_FORMAT_RGBx || fmt == SPA_VIDEO_FORMAT_RGBA) {
        // R, G, B, A in memory is libyuv's ABGR.
        libyuv::ABGRToARGB(src, stride, latest.data(), fw * 4, fw, fh);
        changed = true;
      } else {
        // Clients commit unchanged surfaces now and then, and the compositor passes such a
        // commit on as a new buffer; only rows that really differ count as a change, so an
        // idle screen stays at no encoder work.
        for (int y = 0; y < fh; y++) {
          uint8_t* dst = latest.data() + size_t(y) * row;
          const uint8_t* s = src + size_t(y) * stride;
          if (changed || std::memcmp(dst, s, row) != 0) {
            std::memcpy(dst, s, row);
            changed = true;
          }
        }
      }
      latestW = fw;
      latestH = fh;
      fresh = fresh || changed;
      memory = kind;
      if (changed) cv.notify_all();
    }
    if (d.type == SPA_DATA_DmaBuf) {
      dma_buf_sync sync{DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
      ioctl(int(d.fd), DMA_BUF_IOCTL_SYNC, &sync);
    }
    if (mapped) munmap(mapped, mapLen);
  }

  // Connects to the PipeWire daemon (through `fd` when not -1: a connection the portal opened,
  // taken over here) and to the stream `node`.
  bool Connect(uint32_t node, int fps, int fd, std::string* err) {
    InitPipeWire();
    loop = pw_thread_loop_new("corvane-pw", nullptr);
    if (!loop) {
      if (fd >= 0) close(fd);
      *err = "can't create the PipeWire loop";
      return false;
    }
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    if (!context || pw_thread_loop_start(loop) < 0) {
      if (fd >= 0) close(fd);
      *err = "can't start PipeWire";
      return false;
    }
    pw_thread_loop_lock(loop);
    core = fd >= 0 ? pw_context_connect_fd(context, fd, nullptr, 0)
                   : pw_context_connect(context, nullptr, 0);
    if (!core) {
      pw_thread_loop_unlock(loop);
      *err = "can't connect to PipeWire: " + std::string(strerror(errno));
      return false;
    }
    static const pw_core_events coreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = OnCoreError;
      return e;
    }();
    pw_core_add_listener(core, &coreListener, &coreEvents, this);

    stream = pw_stream_new(core, "corvane-screen",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    static const pw_stream_events streamEvents = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = OnStateChanged;
      e.param_changed = OnParamChanged;
      e.process = OnProcess;
      return e;
    }();
    pw_stream_add_listener(stream, &streamListener, &streamEvents, this);

    uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
    spa_rectangle defSize = SPA_RECTANGLE(1920, 1080), minSize = SPA_RECTANGLE(1, 1),
                  maxSize = SPA_RECTANGLE(16384, 16384);
    // Frames as they come (no fixed rate), at most fps a second: the compositor does the
    // pacing and sends nothing while the monitor shows the same picture.
    spa_fraction rate = SPA_FRACTION(0, 1), maxRate = SPA_FRACTION(uint32_t(fps), 1),
                 minRate = SPA_FRACTION(0, 1);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&maxRate, &minRate, &maxRate)));
    int rc = pw_stream_connect(
        stream, PW_DIRECTION_INPUT, node,
        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    pw_thread_loop_unlock(loop);
    if (rc < 0) {
      *err = "can't connect the PipeWire stream: " + std::string(strerror(-rc));
      return false;
    }
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, std::chrono::milliseconds(kStartTimeoutMs),
                     [&] { return negotiated || failed; })) {
      *err = "timed out waiting for the PipeWire stream's format";
      return false;
    }
    if (failed) {
      *err = "the PipeWire stream failed";
      return false;
    }
    return true;
  }
};

std::unique_ptr<PipeWireGrabber> PipeWireGrabber::Open(uint32_t display, int maxWidth, int fps,
                                                       std::string* err) {
  std::string why;
  auto mons = MutterMonitors(&why);
  if (mons.empty()) {
    *err = "can't list the monitors: " + why;
    return nullptr;
  }
  const MutterMonitor* m = nullptr;
  for (const auto& x : mons)
    if (display != 0 && x.id == display) m = &x;
  for (const auto& x : mons)
    if (!m && display == 0 && x.primary) m = &x;
  if (!m) m = &mons.front();

  std::unique_ptr<PipeWireGrabber> g(new PipeWireGrabber());
  g->maxWidth_ = maxWidth;
  g->session_ = MutterSession::Open(&why);
  if (!g->session_) {
    *err = "can't start a GNOME screen cast: " + why;
    return nullptr;
  }
  std::string stream = g->session_->RecordMonitor(m->connector, true, &why);
  if (stream.empty() || !g->session_->Start(kStartTimeoutMs, &why)) {
    *err = "can't start a GNOME screen cast: " + why;
    return nullptr;
  }
  g->impl_ = std::make_unique<Impl>();
  if (!g->impl_->Connect(g->session_->Node(stream), fps > 0 ? fps : 30, -1, err)) return nullptr;
  return g;
}

std::unique_ptr<PipeWireGrabber> PipeWireGrabber::OpenPortal(uint32_t display, int maxWidth,
                                                             int fps, std::string* err) {
  std::string why;
  std::unique_ptr<PipeWireGrabber> g(new PipeWireGrabber());
  g->maxWidth_ = maxWidth;
  g->portal_ = PortalSession::Shared(&why);
  if (!g->portal_) {
    // A refusal is said as it is, for both sides to read.
    *err = why == kPortalDeniedText ? why : "can't start the desktop portal's screen cast: " + why;
    return nullptr;
  }
  const PortalSession::Stream* s = g->portal_->Find(display);
  const int fd = g->portal_->OpenPipeWireRemote(&why);
  if (!s || fd < 0) {
    *err = "can't start the desktop portal's screen cast: " + why;
    return nullptr;
  }
  g->impl_ = std::make_unique<Impl>();
  g->impl_->dataTypes = (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr);
  if (!g->impl_->Connect(s->node, fps > 0 ? fps : 30, fd, err)) return nullptr;
  g->method_ = "PipeWire (portal)";
  return g;
}

PipeWireGrabber::~PipeWireGrabber() {
  impl_.reset();  // the PipeWire stream first, then the compositor's session
  if (session_) session_->Stop();
  portal_.reset();  // the portal's session ends with its last user
}

bool PipeWireGrabber::Poll(bool* gone) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  *gone = impl_->failed || (session_ && session_->Closed()) || (portal_ && portal_->Closed());
  return impl_->fresh;
}

bool PipeWireGrabber::Grab() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (!impl_->fresh || impl_->latest.empty()) return false;
  grabbed_ = impl_->latest;  // latest stays as the reference unchanged buffers are compared to
  grabbedW_ = impl_->latestW;
  grabbedH_ = impl_->latestH;
  grabbedStride_ = grabbedW_ * 4;
  impl_->fresh = false;
  return true;
}

int PipeWireGrabber::OutWidth() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  int w = impl_->w;
  if (maxWidth_ > 0 && w > maxWidth_) w = maxWidth_;
  return w & ~1;
}

int PipeWireGrabber::OutHeight() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  int w = impl_->w, h = impl_->h;
  if (maxWidth_ > 0 && w > maxWidth_) h = int(int64_t(h) * maxWidth_ / w);
  return h & ~1;
}

bool PipeWireGrabber::WaitForChange(int timeoutMs) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                            [&] { return impl_->fresh || impl_->failed; });
}

std::string PipeWireGrabber::Method() const {
  return method_;
}

}  // namespace media

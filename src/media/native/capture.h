/* The native capture layer: one capture object per running screen (or test-pattern) source,
 * producing H.264 access units in Annex-B form (or VP8 frames) through crOnFrame. Plain C so that
 * the platform implementation (X11 + x264 here) sits behind a seam the service side does not depend
 * on. */
#ifndef CORVANE_MEDIA_NATIVE_CAPTURE_H_
#define CORVANE_MEDIA_NATIVE_CAPTURE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cr_config {
  int32_t source;    /* 1 = test pattern; anything else = screen capture */
  uint32_t display;  /* display ID; 0 = the main display */
  int32_t max_width; /* largest capture width (screen); pattern width below 640 (pattern) */
  int32_t fps;       /* frames per second; <= 0 means 30 */
  int32_t bitrate;   /* average bits per second; <= 0 means 6000000 */
  int32_t codec;     /* 0 = H.264, 1 = VP8 */
} cr_config;

typedef struct cr_display {
  uint32_t id;
  int32_t x, y;    /* origin in the global desktop space */
  int32_t w, h;    /* size in pixels */
  int32_t primary; /* 1 for the main display */
  char name[128];  /* UTF-8, zero-terminated */
} cr_display;

/* What a running capture object measures: the capturer and encoder it really uses and the
 * average time per changed frame spent capturing, converting and encoding. */
typedef struct cr_perf_report {
  char capture[64];
  char note[64];
  char encoder[64];
  double capture_ms;
  double convert_ms;
  double encode_ms;
} cr_perf_report;

/* Creates and starts a capture object. On failure returns NULL and stores a malloc'ed error
 * text through err (the caller frees it with free). */
void* cr_start(uintptr_t handle, char** err, cr_config cfg);
/* Stops capture and encoder, delivers flushed frames, and frees the object. */
void cr_stop(void* capture);
/* Asynchronous: the next frame is a key frame and the last complete frame is encoded again. */
void cr_request_keyframe(void* capture);
/* Asynchronous: new average bitrate; values <= 0 are ignored. */
void cr_set_bitrate(void* capture, int32_t bps);
/* 1 when the screen can be captured. The request flag has nothing to prompt for on X11. */
int32_t cr_screen_permission(int32_t request);
/* Fills at most max records; returns how many (0 when the list cannot be read). */
int32_t cr_displays(cr_display* out, int32_t max);
/* Fills *out with the object's current description and timings; returns 1 on success. */
int32_t cr_perf(void* capture, cr_perf_report* out);

/* Exported by the service side. data is valid only during the call; timestamp is in
 * microseconds on the host's monotonic clock. */
void crOnFrame(uintptr_t handle, const void* data, int32_t length, int32_t keyframe,
               int64_t timestamp);
/* message is UTF-8, valid only during the call. */
void crOnError(uintptr_t handle, const char* message);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_MEDIA_NATIVE_CAPTURE_H_ */

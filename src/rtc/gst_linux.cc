#include "rtc/gst_linux.h"

#include <system_error>

#include "rtc/rtc.h"

namespace rtc {

// ---------------------------------------------------------------- process-wide start-up

namespace {

std::once_flag g_gst_once;
void InitGst() {
  std::call_once(g_gst_once, [] { gst_init(nullptr, nullptr); });
}

// The DTLS elements generate one self-signed certificate per process, the first time one
// is created, which takes a few hundred milliseconds. Making one element up front moves
// that cost out of the first viewer's connection.
//
// The thread that does it is joined, never left running: it loads the DTLS plug-in and works
// inside OpenSSL, and a process that ends while it does (exit() running OpenSSL's clean-up
// and static destructors under it) crashes. The state outlives static destruction on
// purpose, so that nothing of it is torn down under a thread that is still starting.
struct Warmup {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool ready = false;
  std::thread thread;
};

Warmup& TheWarmup() {
  static Warmup* w = new Warmup;
  return *w;
}

void WarmCertificate() {
  InitGst();
  GstElement* dec = gst_element_factory_make("dtlsdec", nullptr);
  if (dec) gst_object_unref(dec);  // the certificate stays cached in the DTLS library
  Warmup& w = TheWarmup();
  {
    std::lock_guard<std::mutex> lk(w.mu);
    w.ready = true;
  }
  w.cv.notify_all();
}

}  // namespace

void StartPrepare() {
  Warmup& w = TheWarmup();
  std::lock_guard<std::mutex> lk(w.mu);
  if (w.started) return;
  w.started = true;
  try {
    w.thread = std::thread(WarmCertificate);
  } catch (const std::system_error&) {
    // No thread: the first connection does the work itself (WaitPrepared).
  }
}

void WaitPrepared() {
  StartPrepare();
  Warmup& w = TheWarmup();
  std::unique_lock<std::mutex> lk(w.mu);
  if (!w.thread.joinable() && !w.ready) {
    lk.unlock();
    WarmCertificate();
    lk.lock();
  }
  w.cv.wait(lk, [&] { return w.ready; });
  // The first caller past this point joins the thread: it has done its work and only has
  // its own return left.
  std::thread done = std::move(w.thread);
  lk.unlock();
  if (done.joinable()) done.join();
}

void Prepare() {
  StartPrepare();
}

// ---------------------------------------------------------------- elements

GstElement* FindChild(GstElement* bin, const char* factory) {
  GstElement* found = nullptr;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done && !found) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(e);
        if (f && g_strcmp0(GST_OBJECT_NAME(f), factory) == 0)
          found = GST_ELEMENT(gst_object_ref(e));
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:  // the bin changed meanwhile: start over
        gst_iterator_resync(it);
        break;
      default:
        done = true;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

namespace {

struct Needed {
  const char* element;
  const char* package;
  bool essential;
};

// Every element a session builds, by name or in a pipeline description: they are plug-ins,
// found at run time, so nothing at link time says they are missing.
constexpr Needed kNeeded[] = {
    {"webrtcbin", "gstreamer1.0-plugins-bad", true},
    {"dtlsdec", "gstreamer1.0-plugins-bad", true},
    {"dtlsenc", "gstreamer1.0-plugins-bad", true},
    {"srtpenc", "gstreamer1.0-plugins-bad", true},
    {"srtpdec", "gstreamer1.0-plugins-bad", true},
    {"sctpenc", "gstreamer1.0-plugins-bad", true},
    {"sctpdec", "gstreamer1.0-plugins-bad", true},
    {"nicesrc", "gstreamer1.0-nice", true},
    {"nicesink", "gstreamer1.0-nice", true},
    {"rtpbin", "gstreamer1.0-plugins-good", true},
    {"rtprtxsend", "gstreamer1.0-plugins-good", true},
    {"appsrc", "gstreamer1.0-plugins-base", true},
    {"queue", "libgstreamer1.0-0", true},
    {"identity", "libgstreamer1.0-0", true},
    {"capsfilter", "libgstreamer1.0-0", true},
    {"pulsesrc", "gstreamer1.0-pulseaudio", false},
    {"audioconvert", "gstreamer1.0-plugins-base", false},
    {"audioresample", "gstreamer1.0-plugins-base", false},
    {"opusenc", "gstreamer1.0-plugins-base", false},
    {"rtpopuspay", "gstreamer1.0-plugins-good", false},
};

}  // namespace

std::vector<MissingElement> MissingElements() {
  InitGst();
  std::vector<MissingElement> out;
  for (const auto& n : kNeeded) {
    GstElementFactory* f = gst_element_factory_find(n.element);
    if (f) {
      gst_object_unref(f);
      continue;
    }
    out.push_back({n.element, n.package, n.essential});
  }
  return out;
}

std::string MissingElementsProblem(const std::vector<MissingElement>& missing) {
  std::string elements, packages;
  for (const auto& m : missing) {
    if (!m.essential) continue;
    elements += (elements.empty() ? "" : ", ") + m.element;
    if (packages.find(m.package) == std::string::npos)
      packages += (packages.empty() ? "" : " ") + m.package;
  }
  if (elements.empty()) return "";
  return "Sharing this screen needs the GStreamer elements " + elements +
         ", which are not installed. Install them with: sudo apt-get install " + packages;
}

}  // namespace rtc

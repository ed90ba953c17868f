#include "rtc/gst_linux.h"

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
std::once_flag g_cert_once;
std::mutex g_cert_mu;
std::condition_variable g_cert_cv;
bool g_cert_ready = false;

void WarmCertificate() {
  InitGst();
  GstElement* dec = gst_element_factory_make("dtlsdec", nullptr);
  if (dec) gst_object_unref(dec);  // the certificate stays cached in the DTLS library
  {
    std::lock_guard<std::mutex> lk(g_cert_mu);
    g_cert_ready = true;
  }
  g_cert_cv.notify_all();
}

}  // namespace

void StartPrepare() {
  std::call_once(g_cert_once, [] { std::thread(WarmCertificate).detach(); });
}

void WaitPrepared() {
  StartPrepare();
  std::unique_lock<std::mutex> lk(g_cert_mu);
  g_cert_cv.wait(lk, [] { return g_cert_ready; });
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

}  // namespace rtc

// The process-wide start-up of the stack (GStreamer, the DTLS certificate made ahead of the
// first connection) and the ICE part of a connection's configuration.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rtc/ice_url.h"
#include "rtc/peer_internal_linux.h"

namespace rtc {

namespace {
std::once_flag g_gst_once;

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

void InitGst() {
  std::call_once(g_gst_once, [] { gst_init(nullptr, nullptr); });
}

void StartPrepare() {
  std::call_once(g_cert_once, [] { std::thread(WarmCertificate).detach(); });
}

void WaitPrepared() {
  StartPrepare();
  std::unique_lock<std::mutex> lk(g_cert_mu);
  g_cert_cv.wait(lk, [] { return g_cert_ready; });
}

void ConfigureICE(GstElement* webrtc, const Configuration& cfg, const base::LoggerPtr& log) {
  if (cfg.ice_transport_policy == ICETransportPolicy::kRelay)
    g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);

  StackICEServers servers = ConvertICEServers(cfg.ice_servers);
  if (!servers.stun.empty()) g_object_set(webrtc, "stun-server", servers.stun.c_str(), nullptr);
  for (const auto& t : servers.turn) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", t.c_str(), &ok);
    if (!ok) log->Warn("rtc: TURN server refused");  // the URI carries credentials
  }
  for (const auto& s : servers.skipped) log->Debug("rtc: ICE server skipped", {{"url", s}});

  if (!cfg.local_addresses.empty()) {
    // Borrowed: webrtcbin keeps its agent as a floating reference; our reference from the
    // property is dropped again right away and never sunk.
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
      for (const auto& a : cfg.local_addresses) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
        if (!ok) log->Warn("rtc: local address refused", {{"address", a}});
      }
      g_object_unref(ice);
    }
  }
}

void Prepare() {
  StartPrepare();
}

}  // namespace rtc

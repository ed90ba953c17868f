// The ICE part of a connection's configuration.
#include "rtc/ice_url.h"
#include "rtc/peer_internal_linux.h"

namespace rtc {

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

}  // namespace rtc

// The ICE part of a connection's configuration.
#include "rtc/ice_url.h"
#include "rtc/peer_internal_linux.h"

namespace rtc {
namespace {

// The ICE library would otherwise ask the router, by UPnP, to forward a public port to every
// local candidate of every session: a remote-desktop host opening its own holes in the
// user's router, unasked, and a discovery thread with its sockets per connection (whose
// objects outlived the connection). STUN and TURN reach the peer without it.
void DisableUPnP(GObject* ice, const base::LoggerPtr& log) {
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) return;
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (!agent) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
    g_object_set(agent, "upnp", FALSE, nullptr);
  else
    log->Debug("rtc: the ICE agent has no UPnP to turn off");
  g_object_unref(agent);
}

}  // namespace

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

  // Borrowed: webrtcbin keeps its agent as a floating reference; our reference from the
  // property is dropped again right away and never sunk.
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return;
  for (const auto& a : cfg.local_addresses) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
    if (!ok) log->Warn("rtc: local address refused", {{"address", a}});
  }
  DisableUPnP(G_OBJECT(ice), log);
  g_object_unref(ice);
}

}  // namespace rtc

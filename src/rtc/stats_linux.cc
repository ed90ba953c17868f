#include "rtc/stats_linux.h"

#include <map>
#include <string>
#include <vector>

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

namespace rtc {

namespace {

std::string CandidateType(const GstStructure* s) {
  const gchar* t = gst_structure_get_string(s, "candidate-type");
  if (!t) return "unknown";
  std::string v = t;
  if (v == "host" || v == "srflx" || v == "prflx" || v == "relay") return v;
  if (v == "server-reflexive") return "srflx";
  if (v == "peer-reflexive") return "prflx";
  if (v == "relayed") return "relay";
  return "unknown";
}

}  // namespace

base::Result<Route> RouteFromStats(const GstStructure* stats) {
  // Index every stats record by its id, then follow the first nominated, succeeded pair.
  std::map<std::string, const GstStructure*> byId;
  std::vector<const GstStructure*> pairs;
  int n = gst_structure_n_fields(stats);
  for (int i = 0; i < n; i++) {
    const GValue* v = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i));
    if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* s = gst_value_get_structure(v);
    if (const gchar* id = gst_structure_get_string(s, "id")) byId[id] = s;
    GstWebRTCStatsType type;
    if (gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) &&
        type == GST_WEBRTC_STATS_CANDIDATE_PAIR)
      pairs.push_back(s);
  }
  for (const GstStructure* pair : pairs) {
    gboolean nominated = TRUE;
    if (gst_structure_has_field(pair, "nominated"))
      gst_structure_get_boolean(pair, "nominated", &nominated);
    const gchar* state = gst_structure_get_string(pair, "state");
    if (!nominated || (state && std::string_view(state) != "succeeded")) continue;
    const gchar* lid = gst_structure_get_string(pair, "local-candidate-id");
    const gchar* rid = gst_structure_get_string(pair, "remote-candidate-id");
    if (!lid || !rid || !byId.count(lid) || !byId.count(rid)) continue;
    const GstStructure* l = byId[lid];
    const GstStructure* r = byId[rid];
    Route route;
    route.local_type = CandidateType(l);
    route.remote_type = CandidateType(r);
    const gchar* la = gst_structure_get_string(l, "address");
    const gchar* ra = gst_structure_get_string(r, "address");
    route.local_address = la ? la : "";
    route.remote_address = ra ? ra : "";
    return route;
  }
  return base::Error::New("rtc: no selected candidate pair");
}

}  // namespace rtc

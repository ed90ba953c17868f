// Candidate-init records as they travel in signaling payloads.
#include <string>

#include "base/json.h"
#include "rtc/rtc.h"

namespace rtc {

// Unset optional fields are left out instead of written as null, while "candidate" is written even
// when its text is empty.
std::string CandidateToJSON(const ICECandidateInit& c) {
  base::Json j = base::Json::object();
  j["candidate"] = c.candidate;
  if (c.sdp_mid) j["sdpMid"] = *c.sdp_mid;
  if (c.sdp_mline_index) j["sdpMLineIndex"] = *c.sdp_mline_index;
  if (c.username_fragment) j["usernameFragment"] = *c.username_fragment;
  return base::DumpJson(j);
}

// Only a missing "candidate" or an index out of range fails here once the text has parsed as an
// object. An "sdpMid" or "usernameFragment" that is not a string leaves its field unset, as if the
// key were absent.
base::Result<ICECandidateInit> CandidateFromJSON(std::string_view json) {
  auto parsed = base::ParseJson(json);
  if (!parsed.ok()) return base::Error::Prefix("rtc: bad candidate: ", parsed.error());
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Error::New("rtc: bad candidate: not an object");
  ICECandidateInit c;
  auto cand = base::GetString(j, "candidate");
  if (!cand) return base::Error::New("rtc: bad candidate: no candidate text");
  c.candidate = *cand;
  if (auto* f = base::GetField(j, "sdpMid"); f && f->is_string()) c.sdp_mid = f->get<std::string>();
  if (auto v = base::GetInt(j, "sdpMLineIndex")) {
    // Checked before the narrowing cast below, which would turn 65536 into 0 and so name the first
    // media section.
    if (*v < 0 || *v > 65535)
      return base::Error::New("rtc: bad candidate: sdpMLineIndex out of range");
    c.sdp_mline_index = uint16_t(*v);
  }
  if (auto* f = base::GetField(j, "usernameFragment"); f && f->is_string())
    c.username_fragment = f->get<std::string>();
  return c;
}

}  // namespace rtc

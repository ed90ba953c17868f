/*
 * Turns display and timing records into JSON objects and reads display records back, checking each
 * required field before a Display is filled. The to_json overloads hand over to ToJson, so
 * nlohmann's conversions give the same form as a direct call.
 */
#include "media/json.h"

namespace media {

base::Json ToJson(const Display& d) {
  base::Json j = base::Json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["x"] = d.X;
  j["y"] = d.Y;
  j["w"] = d.W;
  j["h"] = d.H;
  base::SetIfTrue(j, "primary", d.Primary);
  return j;
}

base::Result<Display> DisplayFromJson(const base::Json& j) {
  const base::Error bad = base::Error::New("media: bad display record");
  if (!j.is_object()) return bad;
  auto id = base::GetInt(j, "id");
  auto name = base::GetString(j, "name");
  auto x = base::GetInt(j, "x"), y = base::GetInt(j, "y");
  auto w = base::GetInt(j, "w"), h = base::GetInt(j, "h");
  // The range check must come before the narrowing to uint32_t: 4294967295 passes, while
  // 4294967296 would wrap to 0, another display's possible ID.
  if (!id || *id < 0 || *id > int64_t(UINT32_MAX) || !name || !x || !y || !w || !h) return bad;
  Display d;
  d.ID = uint32_t(*id);
  d.Name = *name;
  d.X = int(*x);
  d.Y = int(*y);
  d.W = int(*w);
  d.H = int(*h);
  // An absent "primary" leaves the default false, matching ToJson, which omits it then; one that
  // is present but not a boolean rejects the whole record.
  if (base::GetField(j, "primary")) {
    auto p = base::GetBool(j, "primary");
    if (!p) return bad;
    d.Primary = *p;
  }
  return d;
}

base::Json ToJson(const Perf& p) {
  base::Json j = base::Json::object();
  j["capture"] = p.Capture;
  base::SetIfNotEmpty(j, "note", p.Note);
  base::SetIfNotEmpty(j, "encoder", p.Encoder);
  base::SetIfNotEmpty(j, "chroma", p.Chroma);
  j["capture_ms"] = p.CaptureMs;
  j["convert_ms"] = p.ConvertMs;
  j["encode_ms"] = p.EncodeMs;
  return j;
}

void to_json(base::Json& j, const Display& d) {
  j = ToJson(d);
}
void to_json(base::Json& j, const Perf& p) {
  j = ToJson(p);
}

}  // namespace media

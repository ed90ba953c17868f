#include "input/event.h"

#include <cmath>
#include <limits>

#include "base/json.h"

namespace input {

namespace {

base::Error fieldError(const char* key) {
  return base::Error::New(std::string("input: bad event field \"") + key + "\"");
}

}  // namespace

base::Result<Event> DecodeEvent(std::string_view data) {
  auto parsed = base::ParseJson(data);
  if (!parsed.ok()) return base::Error::Prefix("input: bad event: ", parsed.error());
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Error::New("input: bad event: not a JSON object");

  Event e;
  struct Str {
    const char* key;
    std::string* out;
  };
  for (const Str& s : {Str{"t", &e.T}, Str{"c", &e.C}, Str{"s", &e.S}}) {
    const base::Json* v = base::GetField(j, s.key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return fieldError(s.key);
    *s.out = v->get<std::string>();
  }
  struct Num {
    const char* key;
    double* out;
  };
  for (const Num& n : {Num{"x", &e.X}, Num{"y", &e.Y}, Num{"dx", &e.DX}, Num{"dy", &e.DY}}) {
    const base::Json* v = base::GetField(j, n.key);
    if (!v || v->is_null()) continue;
    if (!v->is_number()) return fieldError(n.key);
    *n.out = v->get<double>();
  }
  if (const base::Json* v = base::GetField(j, "b"); v && !v->is_null()) {
    if (v->is_number_unsigned()) {
      uint64_t b = v->get<uint64_t>();
      e.B = b > uint64_t(std::numeric_limits<int>::max()) ? -1 : int(b);
    } else if (v->is_number_integer()) {
      int64_t b = v->get<int64_t>();
      e.B = (b < std::numeric_limits<int>::min() || b > std::numeric_limits<int>::max()) ? -1
                                                                                         : int(b);
    } else {
      return fieldError("b");
    }
  }
  return e;
}

std::string EncodeEvent(const Event& e) {
  base::Json j = base::Json::object();
  j["t"] = e.T;
  base::SetIfNonZero(j, "x", e.X);
  base::SetIfNonZero(j, "y", e.Y);
  base::SetIfNonZero(j, "b", e.B);
  base::SetIfNonZero(j, "dx", e.DX);
  base::SetIfNonZero(j, "dy", e.DY);
  base::SetIfNotEmpty(j, "c", e.C);
  base::SetIfNotEmpty(j, "s", e.S);
  return base::DumpJson(j);
}

}  // namespace input

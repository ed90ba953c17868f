#include "proto/proto.h"

#include "base/json.h"
#include "base/strings.h"

namespace proto {
namespace {

using base::Error;
using base::Json;

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// Reads the known keys of one JSON object into typed fields. The first fault is kept and
// later reads become no-ops, so a decoder reads every field and checks once at the end.
// A JSON null leaves the field at its zero value, like an absent key.
class Reader {
 public:
  Reader(const Json& obj, std::string what) : obj_(obj), what_(std::move(what)) {}

  const Json* Field(const char* key) {
    if (err_) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void Str(const char* key, std::string& out) {
    const Json* f = Field(key);
    if (!f) return;
    if (!f->is_string()) return Fail(key, "a string", *f);
    out = f->get<std::string>();
  }

  void Bool(const char* key, bool& out) {
    const Json* f = Field(key);
    if (!f) return;
    if (!f->is_boolean()) return Fail(key, "a boolean", *f);
    out = f->get<bool>();
  }

  void Int(const char* key, int64_t& out) {
    const Json* f = Field(key);
    if (!f) return;
    // is_number_integer() also holds for unsigned values, so those are checked first.
    if (f->is_number_unsigned()) {
      if (f->get<uint64_t>() > uint64_t(INT64_MAX)) return Fail(key, "an integer", *f);
      out = static_cast<int64_t>(f->get<uint64_t>());
    } else if (f->is_number_integer()) {
      out = f->get<int64_t>();
    } else {
      Fail(key, "an integer", *f);
    }
  }

  void StrList(const char* key, std::vector<std::string>& out) {
    const Json* f = Field(key);
    if (!f) return;
    if (!f->is_array()) return Fail(key, "a list of strings", *f);
    out.clear();
    for (const Json& e : *f) {
      if (!e.is_string()) return Fail(key, "a list of strings", e);
      out.push_back(e.get<std::string>());
    }
  }

  // Any JSON value, kept as its compact text.
  void Raw(const char* key, std::string& out) {
    const Json* f = Field(key);
    if (!f) return;
    out = base::DumpJson(*f);
  }

  void Fail(const char* key, const char* want, const Json& got) {
    if (err_) return;
    err_ = Error::New(what_ + ": \"" + key + "\" must be " + want + ", not " + TypeName(got));
  }
  void Fail(Error e) {
    if (!err_) err_ = std::move(e);
  }

  const Error& error() const { return err_; }

 private:
  const Json& obj_;
  std::string what_;
  Error err_;
};

base::Result<Json> ParseObject(std::string_view text, const char* what) {
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) {
    return Error::New(std::string(what) + ": not a JSON object but " + TypeName(*j));
  }
  return j;
}

// Parses a raw value for embedding; an empty text means absent.
Error EmbedRaw(Json& obj, const char* key, const std::string& raw) {
  if (raw.empty()) return {};
  auto v = base::ParseJson(raw);
  if (!v.ok())
    return Error::Wrap(std::string("\"") + key + "\": " + v.error().Message(), v.error());
  obj[key] = std::move(*v);
  return {};
}

Json ICEServerJson(const ICEServer& s) {
  Json j = Json::object();
  if (s.URLs.empty()) {
    j["urls"] = nullptr;
  } else {
    j["urls"] = s.URLs;
  }
  base::SetIfNotEmpty(j, "username", s.Username);
  base::SetIfNotEmpty(j, "credential", s.Credential);
  return j;
}

Json UpdateJson(const Update& u) {
  Json j = Json::object();
  j["version"] = u.Version;
  j["url"] = u.URL;
  j["size"] = u.Size;
  j["sha256"] = u.SHA256;
  j["signature"] = u.Signature;
  base::SetIfNotEmpty(j, "notes", u.Notes);
  return j;
}

void ReadICEServer(const Json& j, ICEServer& s, Reader& outer) {
  if (!j.is_object()) return outer.Fail("ice_servers", "a list of objects", j);
  Reader r(j, "ice server");
  r.StrList("urls", s.URLs);
  r.Str("username", s.Username);
  r.Str("credential", s.Credential);
  outer.Fail(r.error());
}

void ReadICEServers(const Json* f, std::vector<ICEServer>& out, Reader& outer) {
  if (!f) return;
  if (!f->is_array()) return outer.Fail("ice_servers", "a list of objects", *f);
  for (const Json& e : *f) {
    ICEServer s;
    ReadICEServer(e, s, outer);
    if (outer.error()) return;
    out.push_back(std::move(s));
  }
}

void ReadUpdate(const Json& j, Update& u, Reader& outer) {
  if (!j.is_object()) return outer.Fail("update", "an object", j);
  Reader r(j, "update");
  r.Str("version", u.Version);
  r.Str("url", u.URL);
  r.Int("size", u.Size);
  r.Str("sha256", u.SHA256);
  r.Str("signature", u.Signature);
  r.Str("notes", u.Notes);
  outer.Fail(r.error());
}

}  // namespace

namespace {

constexpr size_t kNpos = std::string_view::npos;

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  return i;
}

// Just past the string that opens at t[i].
size_t SkipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\')
      ++i;
    else if (t[i] == '"')
      return i + 1;
  }
  return kNpos;
}

// Just past the value that starts at t[i]. The text is known to be valid JSON, so strings
// and brackets are all that need tracking.
size_t SkipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return kNpos;
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    size_t depth = 0;
    for (; i < t.size(); ++i) {
      char ch = t[i];
      if (ch == '"') {
        i = SkipString(t, i);
        if (i == kNpos) return kNpos;
        --i;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if ((ch == '}' || ch == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return kNpos;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
         t[i] != '\r' && t[i] != '\n')
    ++i;
  return i;
}

}  // namespace

base::Result<std::string_view> RawData(std::string_view t) {
  const Error bad = Error::New("message: cannot find the \"data\" value");
  size_t i = SkipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return bad;
  i = SkipSpace(t, i + 1);
  std::string_view found;
  if (i < t.size() && t[i] == '}') return found;
  for (;;) {
    if (i >= t.size() || t[i] != '"') return bad;
    size_t keyEnd = SkipString(t, i);
    if (keyEnd == kNpos) return bad;
    std::string_view key = t.substr(i + 1, keyEnd - i - 2);
    if (key.find('\\') != std::string_view::npos)
      return Error::New("message: escaped characters in a key");
    i = SkipSpace(t, keyEnd);
    if (i >= t.size() || t[i] != ':') return bad;
    i = SkipSpace(t, i + 1);
    size_t end = SkipValue(t, i);
    if (end == kNpos) return bad;
    // The last of repeated keys wins, as in Decode.
    if (key == "data") found = t.substr(i, end - i);
    i = SkipSpace(t, end);
    if (i >= t.size()) return bad;
    if (t[i] == '}') break;
    if (t[i] != ',') return bad;
    i = SkipSpace(t, i + 1);
  }
  if (found == "null") found = {};  // null counts as absent
  return found;
}

base::Result<std::string> EncodeSignal(std::string_view session, std::string_view data) {
  if (data.empty()) return Error::New("\"data\": empty");
  auto v = base::ParseJson(data);
  if (!v.ok()) return Error::Wrap("\"data\": " + v.error().Message(), v.error());
  std::string out = R"({"type":"signal")";
  if (!session.empty()) out += ",\"session\":" + base::DumpJson(Json(std::string(session)));
  out += ",\"data\":";
  out += data;
  out += '}';
  return out;
}

base::Result<std::string> Encode(const Message& m) {
  Json j = Json::object();
  j["type"] = m.Type;
  base::SetIfNotEmpty(j, "req_id", m.ReqID);
  base::SetIfNotEmpty(j, "session", m.Session);
  base::SetIfNotEmpty(j, "id", m.ID);
  base::SetIfNotEmpty(j, "target", m.Target);
  base::SetIfNotEmpty(j, "peer", m.Peer);
  base::SetIfNotEmpty(j, "pubkey", m.PubKey);
  base::SetIfNotEmpty(j, "peer_pubkey", m.PeerPubKey);
  base::SetIfNotEmpty(j, "nonce", m.Nonce);
  base::SetIfNotEmpty(j, "signature", m.Signature);
  base::SetIfNonZero(j, "version", m.Version);
  base::SetIfTrue(j, "accept", m.Accept);
  base::SetIfNotEmpty(j, "code", m.Code);
  base::SetIfNotEmpty(j, "reason", m.Reason);
  if (!m.ICEServers.empty()) {
    Json list = Json::array();
    for (const auto& s : m.ICEServers) list.push_back(ICEServerJson(s));
    j["ice_servers"] = std::move(list);
  }
  if (Error e = EmbedRaw(j, "data", m.Data)) return e;
  base::SetIfNotEmpty(j, "platform", m.Platform);
  base::SetIfNotEmpty(j, "app_version", m.AppVersion);
  if (m.Update) j["update"] = UpdateJson(*m.Update);
  return base::DumpJson(j);
}

base::Result<Message> Decode(std::string_view text) {
  auto j = ParseObject(text, "message");
  if (!j.ok()) return j.error();
  Message m;
  Reader r(*j, "message");
  r.Str("type", m.Type);
  r.Str("req_id", m.ReqID);
  r.Str("session", m.Session);
  r.Str("id", m.ID);
  r.Str("target", m.Target);
  r.Str("peer", m.Peer);
  r.Str("pubkey", m.PubKey);
  r.Str("peer_pubkey", m.PeerPubKey);
  r.Str("nonce", m.Nonce);
  r.Str("signature", m.Signature);
  r.Int("version", m.Version);
  r.Bool("accept", m.Accept);
  r.Str("code", m.Code);
  r.Str("reason", m.Reason);
  ReadICEServers(r.Field("ice_servers"), m.ICEServers, r);
  r.Raw("data", m.Data);
  r.Str("platform", m.Platform);
  r.Str("app_version", m.AppVersion);
  if (const Json* u = r.Field("update")) {
    Update up;
    ReadUpdate(*u, up, r);
    m.Update = std::move(up);
  }
  if (r.error()) return r.error();
  return m;
}

base::Result<std::string> Encode(const RTC& rtc) {
  Json j = Json::object();
  j["kind"] = rtc.Kind;
  base::SetIfNotEmpty(j, "sdp", rtc.SDP);
  if (Error e = EmbedRaw(j, "candidate", rtc.Candidate)) return e;
  return base::DumpJson(j);
}

base::Result<RTC> DecodeRTC(std::string_view text) {
  auto j = ParseObject(text, "signal payload");
  if (!j.ok()) return j.error();
  RTC rtc;
  Reader r(*j, "signal payload");
  r.Str("kind", rtc.Kind);
  r.Str("sdp", rtc.SDP);
  r.Raw("candidate", rtc.Candidate);
  if (r.error()) return r.error();
  return rtc;
}

std::string Encode(const Update& u) {
  return base::DumpJson(UpdateJson(u));
}

base::Result<Update> DecodeUpdate(std::string_view text) {
  auto j = ParseObject(text, "update");
  if (!j.ok()) return j.error();
  Update u;
  Reader r(*j, "update");
  ReadUpdate(*j, u, r);
  if (r.error()) return r.error();
  return u;
}

std::string EncodeICEServers(const std::vector<ICEServer>& servers) {
  Json list = Json::array();
  for (const auto& s : servers) list.push_back(ICEServerJson(s));
  return base::DumpJson(list);
}

base::Result<std::vector<ICEServer>> DecodeICEServers(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.error();
  std::vector<ICEServer> out;
  Json holder = Json::object();
  Reader r(holder, "ice servers");
  if (!j->is_null()) ReadICEServers(&*j, out, r);
  if (r.error()) return r.error();
  return out;
}

std::string AuthMessage(std::string_view nonce) {
  return "corvane-auth-v1:" + std::string(nonce);
}

std::pair<std::string, bool> NormalizeID(std::string_view text) {
  std::string_view t = base::TrimUnicodeSpace(text);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == ' ' || c == '-') continue;
    if (c == '\xC2' && i + 1 < t.size() && t[i + 1] == '\xA0') {  // U+00A0 no-break space
      ++i;
      continue;
    }
    out.push_back(c);
  }
  bool valid = out.size() == 9 && out[0] != '0';
  for (char c : out) valid = valid && c >= '0' && c <= '9';
  return {std::move(out), valid};
}

std::string FormatID(std::string_view text) {
  if (text.size() != 9 || !NormalizeID(text).second) return std::string(text);
  std::string out(text.substr(0, 3));
  out += ' ';
  out += text.substr(3, 3);
  out += ' ';
  out += text.substr(6, 3);
  return out;
}

namespace {

// The numeric components of a version text, each as its digits without leading zeros (so
// components of any length compare exactly).
std::vector<std::string> VersionParts(std::string_view v) {
  v = base::TrimUnicodeSpace(v);
  size_t cut = v.find_first_of(" -+(");
  if (cut != std::string_view::npos) v = v.substr(0, cut);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string_view comp = v.substr(start, dot == std::string_view::npos ? v.npos : dot - start);
    size_t n = 0;
    while (n < comp.size() && comp[n] >= '0' && comp[n] <= '9') ++n;
    std::string_view digits = comp.substr(0, n);
    while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
    parts.emplace_back(digits);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

int CompareNumber(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = VersionParts(a);
  auto pb = VersionParts(b);
  static const std::string zero;
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::string& x = i < pa.size() ? pa[i] : zero;
    const std::string& y = i < pb.size() ? pb[i] : zero;
    if (int c = CompareNumber(x, y)) return c;
  }
  return 0;
}

}  // namespace proto

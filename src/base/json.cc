/*
 * Converts between text and JSON values, and between text and times. ParseJson first scans for
 * excessive nesting, then lets the library's event parser drive a Builder, whose stack of open
 * containers decides where the next value goes. The typed getters look a key up through GetField
 * and check the type before converting, so a mismatch becomes nullopt instead of an exception.
 * Format and ParseRFC3339 are the two directions for times, both working from whole seconds plus a
 * separate fraction.
 */
#include "base/json.h"

#include <time.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base {

namespace {

// Whether arrays and objects nest deeper than the limit (strings are skipped).
bool TooDeep(std::string_view text) {
  // Brackets are only counted, not matched: text with stray or mixed brackets is left for the
  // parser to reject.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 1000, the 1000th open bracket still passes and the 1001st is refused.
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Builds the value from the parser's events. The library's own builder inserts every key
// with a linear search of the object (ordered objects are a vector), which makes an object
// of n keys cost n^2 / 2 comparisons: a few hundred kilobytes of distinct keys would keep a
// thread busy for minutes. Here an object past a few keys gets a hash index, so parsing
// stays linear. Duplicate keys behave as in the library: the last value wins, in the place
// of the first.
class Builder {
 public:
  using Members = std::vector<std::pair<const std::string, Json>>;

  Json root;
  std::string error;

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(Json::number_integer_t v) { return Put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Put(v); }
  bool string(Json::string_t& v) { return Put(std::move(v)); }
  bool binary(Json::binary_t& v) { return Put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  // Finds or creates the member for k and leaves slot_ pointing at its value, which the next value
  // event fills through Place. For {"a":1,"b":2,"a":3} the third key finds position 0, so the
  // result is a=3, b=2.
  bool key(Json::string_t& k) {
    Frame& f = stack_.back();
    Members& members = f.value->get_ref<Json::object_t&>();
    constexpr size_t kIndexFrom = 16;
    size_t at = members.size();
    if (members.size() < kIndexFrom) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == k) {
          at = i;
          break;
        }
      }
    } else {
      // Built once, when the object already has 16 members. From then on try_emplace records each
      // new key, so the index and members stay in step.
      if (f.index.empty()) {
        for (size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
      }
      // A known key yields its old position; a new one yields members.size(), which the test below
      // takes as the sign to append.
      auto [it, fresh] = f.index.try_emplace(k, members.size());
      at = it->second;
      (void)fresh;
    }
    if (at == members.size()) members.emplace_back(std::move(k), nullptr);
    slot_ = &members[at].second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Kept for ParseJson to report; returning false stops the parser.
    error = e.what();
    return false;
  }

 private:
  // One open array or object. value points into root, so the Builder must stay where it is while
  // parsing runs.
  struct Frame {
    Json* value;
    std::unordered_map<std::string, size_t> index;  // member position by key
  };

  // Stores v where the parser currently stands and returns its address: the root when nothing is
  // open, the end of the open array, or the slot chosen by the last key.
  template <class V>
  Json* Place(V&& v) {
    if (stack_.empty()) {
      root = Json(std::forward<V>(v));
      return &root;
    }
    Json* top = stack_.back().value;
    if (top->is_array()) {
      auto& items = top->get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *slot_ = Json(std::forward<V>(v));
    return slot_;
  }
  template <class V>
  bool Put(V&& v) {
    Place(std::forward<V>(v));
    return true;
  }
  bool Open(Json v) {
    // The parent does not grow while a child is open, so the pointer stays valid.
    stack_.push_back(Frame{Place(std::move(v)), {}});
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
  Json* slot_ = nullptr;
};

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (TooDeep(text)) {
    return Error::New("JSON nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  Builder b;
  bool ok = Json::sax_parse(text.begin(), text.end(), &b);
  // The parser's own message is preferred; the fixed text covers a failure that left none.
  if (!ok) return Error::New(b.error.empty() ? "invalid JSON" : b.error);
  return std::move(b.root);
}

std::string DumpJson(const Json& j) {
  // The replace handler substitutes U+FFFD for invalid UTF-8; the library's default would throw on
  // such strings.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string DumpJsonIndented(const Json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The result points into obj, so it must not be used after obj is destroyed or that member is
// removed or moved.
const Json* GetField(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return nullptr;
  return &*it;
}

std::optional<std::string> GetString(const Json& obj, std::string_view key) {
  const Json* f = GetField(obj, key);
  if (!f || !f->is_string()) return std::nullopt;
  return f->get<std::string>();
}

std::optional<bool> GetBool(const Json& obj, std::string_view key) {
  const Json* f = GetField(obj, key);
  if (!f || !f->is_boolean()) return std::nullopt;
  return f->get<bool>();
}

std::optional<int64_t> GetInt(const Json& obj, std::string_view key) {
  const Json* f = GetField(obj, key);
  if (!f) return std::nullopt;
  if (f->is_number_integer()) return f->get<int64_t>();
  if (f->is_number_unsigned()) {
    auto u = f->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (f->is_number_float()) {
    double d = f->get<double>();
    // Converting a double outside the range of int64_t is undefined: test the range first
    // (2^63 is exact as a double; everything below it and at or above -2^63 converts).
    constexpr double kLimit = 9223372036854775808.0;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(d >= -kLimit && d < kLimit)) return std::nullopt;
    // Only whole numbers pass: 3.0 gives 3, while 3.5 converts to 3, differs from it and gives
    // nullopt.
    if (d != static_cast<double>(static_cast<int64_t>(d))) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> GetNumber(const Json& obj, std::string_view key) {
  const Json* f = GetField(obj, key);
  // Integers are accepted as well, but beyond 2^53 a double may no longer hold them exactly.
  if (!f || !f->is_number()) return std::nullopt;
  return f->get<double>();
}

namespace {

std::string Format(SysTime t, bool utc) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast rounds toward zero, so times before 1970 need a step down to keep the fraction
  // positive: -0.25 s becomes second -1 plus 750000000 ns.
  if (secs > t) secs -= seconds(1);
  auto ns = duration_cast<nanoseconds>(t - secs).count();
  time_t tt = system_clock::to_time_t(secs);
  struct tm tmv;
  if (utc) {
    gmtime_r(&tt, &tmv);
  } else {
    localtime_r(&tt, &tmv);
  }
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tmv);
  std::string out(buf, n);
  // Nine padded digits lose their trailing zeros: 500000000 ns gives ".500000000", then ".5".
  // Since ns is not zero here, the loop stops at a digit before reaching the point.
  if (ns != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  long off = utc ? 0 : tmv.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that hours and minutes are both positive: -12600 s prints as
    // "-03:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(SysTime t) { return Format(t, false); }
std::string FormatRFC3339UTC(SysTime t) { return Format(t, true); }

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  auto digits = [&](size_t pos, size_t n, int& out) {
    // Checked before any character is read, so the callers may pass positions past the end.
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The size test stands before the direct indexing; 20 characters is the shortest form, 19 for
  // date and time plus "Z".
  if (!digits(0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' ||
      !digits(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec))
    return std::nullopt;
  // Second 60 is allowed for leap seconds; timegm carries it into the next minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int nd = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, which also keeps ns from overflowing.
      if (nd < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++nd;
      }
      ++pos;
    }
    if (nd == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (; nd < 9; ++nd) ns *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  long off = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om))
      return std::nullopt;
    off = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole input invalid.
  if (pos != s.size()) return std::nullopt;
  struct tm tmv = {};
  tmv.tm_year = Y - 1900;
  tmv.tm_mon = M - 1;
  tmv.tm_mday = D;
  tmv.tm_hour = h;
  tmv.tm_min = m;
  tmv.tm_sec = sec;
  // timegm reads the fields as UTC whatever the local zone is; the offset is then subtracted, so
  // 06:18:14+01:00 becomes 05:18:14 UTC.
  time_t tt = timegm(&tmv);
  using namespace std::chrono;
  return system_clock::from_time_t(tt - off) + duration_cast<system_clock::duration>(nanoseconds(ns));
}

}  // namespace base

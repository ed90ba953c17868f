/*
 * Turns live counters and registered read functions into one page of Prometheus text. Registration
 * stores closures, not values: AddGauge and AddCounter go through AddRead to Add, which groups
 * series by name into families, while AddReasons registers one closure that yields a series per
 * code. Render copies the families under the mutex, then runs the closures unlocked and formats
 * their samples with the prom helpers. What a closure refers to must therefore outlive the
 * registry's last Render.
 */
#include "server/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace server {

void ReasonCounter::Add(std::string_view code) {
  for (size_t i = 0; i < kCodes.size(); ++i)
    if (kCodes[i] == code) return (void)known_[i].fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lk(mu_);
  // The map's transparent comparison lets this look up a string_view directly, so a std::string is
  // built only the first time a code is seen.
  auto it = other_.find(code);
  if (it == other_.end()) it = other_.emplace(std::string(code), 0).first;
  ++it->second;
}

std::vector<std::pair<std::string, uint64_t>> ReasonCounter::Values() const {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (size_t i = 0; i < kCodes.size(); ++i) {
    uint64_t n = known_[i].load(std::memory_order_relaxed);
    // A listed code at zero is left out unless it is in shown_; once it has been counted, it
    // appears either way.
    if (n > 0 || std::find(shown_.begin(), shown_.end(), kCodes[i]) != shown_.end())
      out.emplace_back(std::string(kCodes[i]), n);
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [code, n] : other_) out.emplace_back(code, n);
  }
  // Codes are unique here, since Add puts only unlisted ones in other_, so the order depends on
  // the code alone and stays stable between renders.
  std::sort(out.begin(), out.end());
  return out;
}

Metrics::Metrics() {
  // The closure holds a reference to the member counter itself, so each render reads its current
  // value; copying Metrics is deleted, which keeps such references from pointing into another
  // object.
  auto count = [this](const std::string& name, const std::string& help, const Counter& c,
                      Labels labels = {}) {
    (void)AddCounter(
        name, help, [&c] { return static_cast<double>(c.Value()); }, std::move(labels));
  };
  count("corvane_signal_sign_ins_total", "Sign-ins by how they ended.", signInsOk,
        {{"result", "ok"}});
  // The help text is empty because Add keeps only the one given when the family was created, by
  // the call above.
  count("corvane_signal_sign_ins_total", "", signInsRefused, {{"result", "refused"}});
  count("corvane_signal_connect_requests_total", "Connect requests received.", connects);
  count("corvane_signal_relayed_messages_total", "Signals relayed between the peers of sessions.",
        relayed);
  count("corvane_signal_relayed_bytes_total", "Bytes of the signals relayed, as sent on.",
        relayedBytes);
  AddReasons("corvane_signal_refusals_total",
             "Connections refused or ended with an error message, by its code.", refusals);
  AddReasons("corvane_signal_connect_rejections_total", "Connect requests turned down, by code.",
             rejections);
}

// Registered with no labels, so the duplicate check sees one unlabelled series however many codes
// appear later. A code counted for the first time after startup shows up on the next render
// without being registered.
void Metrics::AddReasons(const std::string& name, const std::string& help, const ReasonCounter& c) {
  (void)Add(name, help, true, {}, [&c](std::vector<Sample>& out) {
    for (auto& [code, n] : c.Values())
      out.push_back({Labels{{"reason", code}}, static_cast<double>(n)});
  });
}

base::Error Metrics::AddGauge(const std::string& name, const std::string& help, Read read,
                              Labels labels) {
  return AddRead(name, help, false, std::move(read), std::move(labels));
}

base::Error Metrics::AddCounter(const std::string& name, const std::string& help, Read read,
                                Labels labels) {
  return AddRead(name, help, true, std::move(read), std::move(labels));
}

base::Error Metrics::AddRead(const std::string& name, const std::string& help, bool counter,
                             Read read, Labels labels) {
  // Sorting makes the duplicate check ignore order: {b=2, a=1} and {a=1, b=2} count as the same
  // series.
  std::sort(labels.begin(), labels.end());
  return Add(name, help, counter, labels,
             [read = std::move(read), labels](std::vector<Sample>& out) {
               out.push_back({labels, read()});
             });
}

// Every failure returns before families_ is changed, so a refused series leaves nothing behind.
base::Error Metrics::Add(const std::string& name, const std::string& help, bool counter,
                         Labels labels, Collect collect) {
  if (!prom::ValidName(name)) return base::Error::New("invalid metric name: " + name);
  for (auto& [k, _] : labels)
    if (!prom::ValidLabelName(k))
      return base::Error::New("invalid label name for " + name + ": " + k);
  std::lock_guard<std::mutex> lk(mu_);
  auto f = std::find_if(families_.begin(), families_.end(),
                        [&](const Family& x) { return x.name == name; });
  if (f == families_.end()) {
    families_.push_back(Family{name, help, counter, {}, {}});
    // push_back may have moved the vector's storage, so the iterator is taken again.
    f = families_.end() - 1;
  } else if (f->counter != counter) {
    return base::Error::New("metric " + name + " is already a " +
                            (f->counter ? "counter" : "gauge"));
  } else if (std::find(f->labels.begin(), f->labels.end(), labels) != f->labels.end()) {
    return base::Error::New("metric " + name + " has these labels already");
  }
  f->labels.push_back(std::move(labels));
  f->parts.push_back(std::move(collect));
  return {};
}

std::string Metrics::Render() const {
  // The readers run without the lock: they may take locks of their own (the server's), and
  // a series may be added meanwhile.
  std::vector<Family> families;
  {
    std::lock_guard<std::mutex> lk(mu_);
    families = families_;
  }
  std::string out;
  out.reserve(4096);
  std::vector<Sample> samples;
  for (auto& f : families) {
    if (!f.help.empty()) out += "# HELP " + f.name + " " + prom::EscapeHelp(f.help) + "\n";
    out += "# TYPE " + f.name + (f.counter ? " counter\n" : " gauge\n");
    // Samples are collected per family, which keeps all series of a name together under its single
    // TYPE line.
    samples.clear();
    for (auto& part : f.parts) part(samples);
    for (auto& [labels, v] : samples) {
      out += f.name;
      if (!labels.empty()) {
        out += '{';
        for (size_t i = 0; i < labels.size(); ++i) {
          if (i) out += ',';
          out += labels[i].first + "=\"" + prom::EscapeLabel(labels[i].second) + "\"";
        }
        out += '}';
      }
      // A finished line reads, for example: corvane_signal_sign_ins_total{result="ok"} 42
      out += ' ' + prom::Value(v) + '\n';
    }
  }
  return out;
}

namespace prom {

std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char ch : v) {
    if (ch == '\\')
      out += "\\\\";
    else if (ch == '"')
      out += "\\\"";
    else if (ch == '\n')
      out += "\\n";
    else
      out += ch;
  }
  return out;
}

// Double quotes stay as they are, because help text is not quoted on the page.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char ch : v) {
    if (ch == '\\')
      out += "\\\\";
    else if (ch == '\n')
      out += "\\n";
    else
      out += ch;
  }
  return out;
}

std::string Value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::to_chars_result r;
  // Whole numbers go through long long because the shortest form of a double may use an exponent:
  // 1000000 would come out as 1e+06. The bound lies below 2^53, so the cast is exact and cannot
  // overflow.
  if (v == std::trunc(v) && std::fabs(v) < 9.0e15)
    r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
  else
    r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

namespace {
// Plain ASCII ranges, so the result does not depend on the locale.
bool Alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool Digit(char c) {
  return c >= '0' && c <= '9';
}
}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || !(Alpha(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return Alpha(c) || Digit(c) || c == ':'; });
}

bool ValidLabelName(std::string_view name) {
  // Unlike metric names, label names may not contain a colon. Only a leading "__" is refused:
  // "a__b" passes.
  if (name.empty() || !Alpha(name[0]) || name.rfind("__", 0) == 0) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return Alpha(c) || Digit(c); });
}

}  // namespace prom

}  // namespace server

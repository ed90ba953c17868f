/*
 * Turns log records into single lines of text and hands them to a sink. Logger::Log drops records
 * below its minimum level, has Format build the line, adds the newline and makes one Write call.
 * The descriptor and memory sinks each guard their output with their own mutex, while a separate
 * mutex guards the process default logger.
 */
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/strings.h"

namespace base {
namespace {

std::string FormatDouble(double v) {
  char buf[64];
  // Fifteen significant digits keep 0.1 as "0.1" instead of showing its binary rounding error.
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negated as a double, since negating the smallest int64_t would overflow. The size then picks
  // the unit: 250000000 ns prints as "250ms" and 1500000000 ns as "1.5s". Seconds are the largest
  // unit, so 90 seconds stay "90s".
  double a = ns < 0 ? -static_cast<double>(ns) : static_cast<double>(ns);
  char buf[64];
  if (a < 1e3) {
    std::snprintf(buf, sizeof buf, "%.0fns", a);
  } else if (a < 1e6) {
    std::snprintf(buf, sizeof buf, "%.6gµs", a / 1e3);
  } else if (a < 1e9) {
    std::snprintf(buf, sizeof buf, "%.6gms", a / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.9gs", a / 1e9);
  }
  return sign + buf;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuote(v)) {
    out += Quote(v);
  } else {
    out.append(v);
  }
}

class FdSinkImpl final : public LogSink {
 public:
  FdSinkImpl(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSinkImpl() override {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  void Write(std::string_view line) override {
    // Held across the whole loop, so a line that takes several partial writes is not mixed with
    // lines other threads send through this sink.
    std::lock_guard<std::mutex> lk(mu_);
    const char* p = line.data();
    size_t n = line.size();
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        // Any other error gives up on the rest of the line without telling the caller.
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

 private:
  std::mutex mu_;
  int fd_;
  bool owned_;
};

std::mutex g_default_mu;
// Created on first use, writing to standard error without owning the descriptor. Callers must hold
// g_default_mu while they use the returned reference.
LoggerPtr& DefaultSlot() {
  static LoggerPtr l = std::make_shared<const Logger>(FdSink(2, false));
  return l;
}

}  // namespace

Attr::Attr(std::string k, double v) : key(std::move(k)), value(FormatDouble(v)) {}
Attr::Attr(std::string k, std::chrono::nanoseconds d) : key(std::move(k)), value(FormatDuration(d)) {}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // Rounds down for times before 1970, so the milliseconds stay between 0 and 999: -1 ms becomes
  // second -1 plus 999 ms.
  if (secs > t) secs -= seconds(1);
  auto ms = duration_cast<milliseconds>(t - secs).count();
  time_t tt = system_clock::to_time_t(secs);
  struct tm lt;
  localtime_r(&tt, &lt);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  std::string out(buf, n);
  std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ms));
  out += buf;
  long off = lt.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

Logger::Logger(std::shared_ptr<LogSink> sink, Level min) : sink_(std::move(sink)), min_(min) {}

std::string Logger::Format(std::chrono::system_clock::time_point t, Level level,
                           std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = "time=";
  line += FormatLogTime(t);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendValue(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    // Keys go through the same quoting test as values.
    AppendValue(line, a.key);
    line += '=';
    AppendValue(line, a.value);
  }
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Levels compare by number, so with the default minimum of 0 a debug record (-4) is dropped
  // before any formatting work.
  if (!sink_ || static_cast<int>(level) < static_cast<int>(min_)) return;
  std::string line = Format(std::chrono::system_clock::now(), level, msg, attrs);
  // Added before the call so that text and newline reach the sink together.
  line += '\n';
  sink_->Write(line);
}

LoggerPtr Default() {
  std::lock_guard<std::mutex> lk(g_default_mu);
  // Returns a copy of the shared pointer, so a logger in use outlives its replacement by
  // SetDefault.
  return DefaultSlot();
}

void SetDefault(LoggerPtr l) {
  std::lock_guard<std::mutex> lk(g_default_mu);
  DefaultSlot() = std::move(l);
}

std::shared_ptr<LogSink> FdSink(int fd, bool owned) {
  return std::make_shared<FdSinkImpl>(fd, owned);
}

void MemorySink::Write(std::string_view line) {
  std::lock_guard<std::mutex> lk(mu_);
  text_.append(line);
}

std::string MemorySink::Text() const {
  std::lock_guard<std::mutex> lk(mu_);
  // The copy is made under the lock, so later writes do not change it.
  return text_;
}

}  // namespace base

// Structured text logging: one line per record of key=value pairs,
//   time=2026-12-14T05:18:14.123+01:00 level=INFO msg="Corvane starting" version=...
// Records below INFO are dropped. Loggers are cheap shared handles; a module that is given
// none uses Default().
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One attribute of a record. The value is kept as text in its default form.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, double v);
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e ? e.Message() : "<nil>") {}
  // Durations print like "1.5s", "250ms".
  Attr(std::string k, std::chrono::nanoseconds d);
};

// Where records go. Thread-safe; one write per record.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

class Logger {
 public:
  // A logger writing to `sink` (nullptr discards everything).
  explicit Logger(std::shared_ptr<LogSink> sink, Level min = Level::kInfo);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  // The line a record would produce (without the trailing newline); for tests and sinks.
  static std::string Format(std::chrono::system_clock::time_point t, Level level,
                            std::string_view msg, std::initializer_list<Attr> attrs);

 private:
  std::shared_ptr<LogSink> sink_;
  Level min_;
};

using LoggerPtr = std::shared_ptr<const Logger>;

// The process default logger (standard error until SetDefault is called).
LoggerPtr Default();
void SetDefault(LoggerPtr l);
// `l` if set, else the default logger.
inline LoggerPtr OrDefault(LoggerPtr l) { return l ? l : Default(); }

// A sink appending to an open file descriptor (owned; closed with the sink).
std::shared_ptr<LogSink> FdSink(int fd, bool owned);
// A sink that keeps every line in memory (tests).
class MemorySink : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// "INFO", "WARN", ...
std::string_view LevelName(Level l);
// RFC 3339 local time with milliseconds and zone offset, "Z" in UTC.
std::string FormatLogTime(std::chrono::system_clock::time_point t);

}  // namespace base

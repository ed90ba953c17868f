// A logger whose records go nowhere: the targets log as the real code does (so formatting
// hostile values is exercised) without filling the fuzzer's output.
#pragma once

#include <memory>
#include <string_view>

#include "base/log.h"

namespace fuzz {

inline base::LoggerPtr QuietLogger() {
  struct Sink : base::LogSink {
    void Write(std::string_view) override {}
  };
  static auto log = std::make_shared<const base::Logger>(std::make_shared<Sink>(),
                                                         base::Level::kDebug);
  return log;
}

}  // namespace fuzz

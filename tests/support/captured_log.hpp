#pragma once
// Captures the log events of a test that `directives` admit (every level of
// every target by default) as "LEVEL target: message" (no time, no column
// padding), while the object lives.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace zyr::testing {

class CapturedLog {
 public:
  explicit CapturedLog(std::string_view directives = "trace") : scope_(options(directives)) {}

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The lines of one target as "LEVEL message".
  std::vector<std::string> lines_of(std::string_view target) const {
    const std::string marker = " " + std::string(target) + ": ";
    std::vector<std::string> found;
    for (const auto& line : lines()) {
      const auto at = line.find(marker);
      if (at != std::string::npos)
        found.push_back(line.substr(0, at) + " " + line.substr(at + marker.size()));
    }
    return found;
  }

 private:
  log::Options options(std::string_view directives) {
    log::Options options;
    options.filter = log::Filter::parse(directives).value();
    options.ansi = false;
    options.sink = [this](std::string_view line) {
      line.remove_prefix(line.find(' ') + 1);
      while (line.starts_with(' ')) line.remove_prefix(1);
      if (line.ends_with('\n')) line.remove_suffix(1);
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    return options;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  log::ScopedLoggerForTesting scope_;
};

}  // namespace zyr::testing

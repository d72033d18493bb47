// A logger that keeps every line at every level, as "<Level> <message>", for
// tests that check log texts.
#pragma once

#include "logging/logger.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class CapturingLogger final : public logging::LeveledLogger {
 public:
  bool Enabled(logging::LogLevel) const override { return true; }
  void Log(logging::LogLevel level, std::string_view message, const std::source_location&) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(logging::String(level)) + " " + std::string(message));
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Whether some line contains `text`.
  bool Has(std::string_view text) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // Whether some line is exactly `line`.
  bool HasLine(std::string_view line) const {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport

// The default leveled logger and its factory, configured per scope from the
// environment.
#pragma once

#include "logging/line_logger.h"
#include "logging/logger.h"
#include "logging/writer.h"

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace logging {

// The stream that one DefaultLeveledLogger's line loggers share. Writes take
// the shared side of the lock, so lines from several threads go out at the
// same time; only SetOutput takes the exclusive side.
class LoggerWriter final : public Writer {
 public:
  explicit LoggerWriter(std::shared_ptr<Writer> output) : output_(std::move(output)) {}

  common::Error Write(std::string_view data) override;
  void SetOutput(std::shared_ptr<Writer> output);

 private:
  std::shared_mutex mu_;
  std::shared_ptr<Writer> output_;
};

// Writes a message when its level is at most the logger's level. Trace and
// debug lines carry the time with microseconds and the caller's file:line;
// info, warning and error lines the local date and time:
//   "turn DEBUG: 10:04:05.123456 server.cpp:88: exit read loop on error: EOF"
//   "turn ERROR: 2024/03/01 10:04:05 error when handling datagram: ..."
class DefaultLeveledLogger final : public LeveledLogger {
 public:
  DefaultLeveledLogger(std::string_view scope, LogLevel level, std::shared_ptr<Writer> writer);

  bool Enabled(LogLevel level) const override { return level_ >= level; }
  void Log(LogLevel level, std::string_view message, const std::source_location& where) override;

  LogLevel level() const { return level_; }

 private:
  LineLogger& LoggerFor(LogLevel level);

  const LogLevel level_;
  std::shared_ptr<LoggerWriter> writer_;
  LineLogger trace_, debug_, info_, warn_, err_;
};

// Builds a logger for `scope` at `level`; a null writer means standard output.
std::shared_ptr<DefaultLeveledLogger> NewDefaultLeveledLoggerForScope(std::string_view scope, LogLevel level,
                                                                      std::shared_ptr<Writer> writer);

// Hands out loggers that all write to `Writer`: a scope named in `ScopeLevels`
// gets that level, any other scope `DefaultLogLevel`. Each NewLogger call
// builds a new, independent logger.
class DefaultLoggerFactory final : public LoggerFactory {
 public:
  std::shared_ptr<logging::Writer> Writer;  // null means standard output
  LogLevel DefaultLogLevel = LogLevel::kError;
  std::map<std::string, LogLevel, std::less<>> ScopeLevels;

  std::shared_ptr<LeveledLogger> NewLogger(std::string_view scope) override;

  // Reads the level variables through `getenv` (see NewDefaultLoggerFactory).
  static std::shared_ptr<DefaultLoggerFactory> FromEnvironment(
      const std::function<const char*(const char*)>& getenv);
};

// A factory writing to standard output, configured from the environment:
// BREK_LOG_<LEVEL> (or, when that is unset or empty, ZEDIV_LOG_<LEVEL>) for
// LEVEL in DISABLE, ERROR, WARN, INFO, DEBUG, TRACE holds either "all" (any
// case), which sets the default level, or a comma-separated list of scopes
// that get that level. Scope names are lower-cased and taken as they are
// (no trimming). Levels are visited from DISABLE to TRACE, so when two
// variables name the same scope (or both say "all") the more verbose wins.
std::shared_ptr<LoggerFactory> NewDefaultLoggerFactory();

}  // namespace logging

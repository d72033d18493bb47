// Leveled logging per scope. A suppressed level costs one comparison: nothing
// is formatted unless the logger's level admits the message.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace logging {

enum class LogLevel : int32_t {
  kDisabled = 0,
  kError = 1,
  kWarn = 2,
  kInfo = 3,
  kDebug = 4,
  kTrace = 5,
};

// "Disabled", "Error", "Warn", "Info", "Debug", "Trace"; "UNKNOWN" otherwise.
std::string_view String(LogLevel level);

// A format string that remembers the statement that passed it, so debug and
// trace lines can name the caller's file and line.
template <typename... Args>
struct FormatWithLocation {
  fmt::format_string<Args...> format;
  std::source_location location;

  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatWithLocation(const S& s, std::source_location loc = std::source_location::current())
      : format(s), location(loc) {}
};

template <typename... Args>
using LogFormat = FormatWithLocation<std::type_identity_t<Args>...>;

// A plain message (no formatting) with the caller's location.
struct MessageWithLocation {
  std::string_view message;
  std::source_location location;

  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  MessageWithLocation(const S& s, std::source_location loc = std::source_location::current())
      : message(s), location(loc) {}
};

// The interface every component logs through. Implementations provide
// `Enabled` and `Log`; the ten leveled operations are built on them:
//   log->Debugf("exit read loop on error: {}", err);
//   log->Error("message");
class LeveledLogger {
 public:
  virtual ~LeveledLogger() = default;

  virtual bool Enabled(LogLevel level) const = 0;
  // Writes one already formatted message at `level` (checked by the caller).
  virtual void Log(LogLevel level, std::string_view message, const std::source_location& where) = 0;

  void Trace(MessageWithLocation m) { Plain(LogLevel::kTrace, m); }
  void Debug(MessageWithLocation m) { Plain(LogLevel::kDebug, m); }
  void Info(MessageWithLocation m) { Plain(LogLevel::kInfo, m); }
  void Warn(MessageWithLocation m) { Plain(LogLevel::kWarn, m); }
  void Error(MessageWithLocation m) { Plain(LogLevel::kError, m); }

  template <typename... Args>
  void Tracef(LogFormat<Args...> f, Args&&... args) { Format(LogLevel::kTrace, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void Debugf(LogFormat<Args...> f, Args&&... args) { Format(LogLevel::kDebug, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void Infof(LogFormat<Args...> f, Args&&... args) { Format(LogLevel::kInfo, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void Warnf(LogFormat<Args...> f, Args&&... args) { Format(LogLevel::kWarn, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void Errorf(LogFormat<Args...> f, Args&&... args) { Format(LogLevel::kError, f, std::forward<Args>(args)...); }

 private:
  void Plain(LogLevel level, const MessageWithLocation& m) {
    if (!Enabled(level)) return;
    Log(level, m.message, m.location);
  }

  template <typename... Args>
  void Format(LogLevel level, const LogFormat<Args...>& f, Args&&... args) {
    if (!Enabled(level)) return;
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), f.format, std::forward<Args>(args)...);
    Log(level, std::string_view(buf.data(), buf.size()), f.location);
  }
};

class LoggerFactory {
 public:
  virtual ~LoggerFactory() = default;
  virtual std::shared_ptr<LeveledLogger> NewLogger(std::string_view scope) = 0;
};

}  // namespace logging

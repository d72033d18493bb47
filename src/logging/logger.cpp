/*
 * Turns a log level into a view of a string literal, so the result never dangles and nothing is
 * allocated.
 */
#include "logging/logger.h"

namespace logging {

std::string_view String(LogLevel level) {
  switch (level) {
    case LogLevel::kDisabled:
      return "Disabled";
    case LogLevel::kError:
      return "Error";
    case LogLevel::kWarn:
      return "Warn";
    case LogLevel::kInfo:
      return "Info";
    case LogLevel::kDebug:
      return "Debug";
    case LogLevel::kTrace:
      return "Trace";
  }
  return "UNKNOWN";
}

}  // namespace logging

// The program's own messages (refusals, fatal conditions, reload outcomes)
// go to standard error in the standard logger layout:
// "2024/03/01 10:04:05 message".
#pragma once

#include "logging/line_logger.h"
#include "logging/writer.h"

namespace app {

inline logging::LineLogger& StdLog() {
  static auto* log = new logging::LineLogger(logging::Stderr(), "", logging::LineLogger::kStdFlags);
  return *log;
}

}  // namespace app

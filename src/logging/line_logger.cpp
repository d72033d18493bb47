/*
 * Builds each log line in a local buffer as prefix, header and message, then hands it to the
 * writer in a single call. The flags choose the header's parts, which always come in the order
 * date, time, file and line.
 */
#include "logging/line_logger.h"

#include <ctime>
#include <iterator>

namespace logging {

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void AppendHeader(fmt::memory_buffer& buf, unsigned flags, std::chrono::system_clock::time_point now,
                  const std::source_location& where) {
  auto out = std::back_inserter(buf);
  if (flags & (LineLogger::kDate | LineLogger::kTime | LineLogger::kMicroseconds)) {
    using namespace std::chrono;
    std::time_t secs = system_clock::to_time_t(now);
    std::tm tm{};
    // Fills the local tm, unlike localtime, whose shared result could be overwritten by another
    // logger's thread, as each logger has its own mutex.
    localtime_r(&secs, &tm);
    if (flags & LineLogger::kDate) {
      fmt::format_to(out, "{:04d}/{:02d}/{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    }
    if (flags & (LineLogger::kTime | LineLogger::kMicroseconds)) {
      fmt::format_to(out, "{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
      if (flags & LineLogger::kMicroseconds) {
        auto us = duration_cast<microseconds>(now.time_since_epoch()) % seconds(1);
        // Before 1970 the remainder is negative: -250000 becomes 750000, which keeps a minus sign
        // out of the six digits.
        if (us.count() < 0) us += seconds(1);
        fmt::format_to(out, ".{:06d}", us.count());
      }
      buf.push_back(' ');
    }
  }
  if (flags & LineLogger::kShortFile) {
    fmt::format_to(out, "{}:{}: ", BaseName(where.file_name()), where.line());
  }
}

common::Error LineLogger::Output(std::string_view message, const std::source_location& where) {
  fmt::memory_buffer line;
  // Taken before the clock is read and held through Write, so a later stamp cannot overtake an
  // earlier one.
  std::lock_guard lock(mu_);
  line.append(prefix_);
  AppendHeader(line, flags_, std::chrono::system_clock::now(), where);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return out_->Write(std::string_view(line.data(), line.size()));
}

}  // namespace logging

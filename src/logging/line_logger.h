// A line-oriented logger: each message becomes one line, opened by a fixed
// prefix and a header of local date/time and, optionally, the caller's file
// and line. The whole line goes to the writer in one Write.
#pragma once

#include "common/error.h"
#include "logging/writer.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

namespace logging {

class LineLogger {
 public:
  enum Flags : unsigned {
    kDate = 1,          // 2009/01/23
    kTime = 2,          // 01:23:23
    kMicroseconds = 4,  // 01:23:23.123123 (implies kTime)
    kShortFile = 8,     // file.cpp:23 (base name of the caller's source file)
    kStdFlags = kDate | kTime,
  };

  LineLogger(std::shared_ptr<Writer> out, std::string prefix, unsigned flags)
      : out_(std::move(out)), prefix_(std::move(prefix)), flags_(flags) {}

  // Writes prefix, header and message, plus a line break unless the message
  // already ends with one. Returns the writer's error.
  common::Error Output(std::string_view message,
                       const std::source_location& where = std::source_location::current());

  const std::string& prefix() const { return prefix_; }
  unsigned flags() const { return flags_; }

 private:
  std::mutex mu_;  // keeps one logger's lines in the order they were stamped
  std::shared_ptr<Writer> out_;
  std::string prefix_;
  unsigned flags_;
};

// Appends the header that `flags` selects for a line stamped `now` and written
// by the statement at `where`: "2009/01/23 01:23:23.123123 file.cpp:23: ".
void AppendHeader(fmt::memory_buffer& buf, unsigned flags, std::chrono::system_clock::time_point now,
                  const std::source_location& where);

// The part of a path after its last slash.
std::string_view BaseName(std::string_view path);

}  // namespace logging

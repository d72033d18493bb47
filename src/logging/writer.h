// Byte sinks that log lines are written to.
#pragma once

#include "common/error.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

// A sink for whole lines. Write is called from many threads at once; each call
// carries one complete line that must reach the sink unsplit.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual common::Error Write(std::string_view data) = 0;
};

// Writes straight to a file descriptor, unbuffered: each Write is one write(2)
// call, so lines written by different threads never interleave (continued only
// if the kernel accepts part of a very long line).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  common::Error Write(std::string_view data) override;

 private:
  int fd_;
};

// Writes `data` to `fd` with as few write(2) calls as the kernel allows,
// retrying on EINTR. Usable where no Writer object is at hand.
common::Error WriteAll(int fd, std::string_view data);

// Process-wide writers on descriptors 1 and 2 (never destroyed).
std::shared_ptr<Writer> Stdout();
std::shared_ptr<Writer> Stderr();

// Keeps everything written, for tests and diagnostics.
class BufferWriter final : public Writer {
 public:
  common::Error Write(std::string_view data) override;

  std::string Contents() const;
  // The text split into lines (without their line breaks).
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string data_;
};

}  // namespace logging

/*
 * Implements the byte sinks: descriptor writers share one loop that pushes all bytes out or
 * returns the errno text, and an in-memory sink guards its string with a mutex.
 */
#include "logging/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace logging {

common::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Error::New(std::strerror(errno));
    }
    // A short write leaves a remainder, which the next round sends.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

common::Error FdWriter::Write(std::string_view data) { return WriteAll(fd_, data); }

std::shared_ptr<Writer> Stdout() {
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDOUT_FILENO));
  return *w;
}

std::shared_ptr<Writer> Stderr() {
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDERR_FILENO));
  return *w;
}

common::Error BufferWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  data_.append(data);
  return {};
}

std::string BufferWriter::Contents() const {
  std::lock_guard lock(mu_);
  return data_;
}

std::vector<std::string> BufferWriter::Lines() const {
  // Works on a copy, so the lock is not held while splitting. "a\n\nb" gives "a", "" and "b"; a
  // final line break adds no empty line.
  std::string text = Contents();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return lines;
}

void BufferWriter::Clear() {
  std::lock_guard lock(mu_);
  data_.clear();
}

}  // namespace logging

#include "common/regular_file.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace common {

namespace {

// Replaces `s` with an empty string after wiping its bytes.
void wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

Error systemError(int err) { return Error::New(std::strerror(err)); }

}  // namespace

Error ReadRegularFile(const std::string& path, size_t maxSize, std::string& out) {
  wipe(out);
  // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return systemError(errno);
  struct stat st {};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = systemError(errno);
  } else if (S_ISDIR(st.st_mode)) {
    err = systemError(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    err = errNotRegularFile;
  } else if (static_cast<uint64_t>(st.st_size) > maxSize) {
    err = Error::Wrapf(errFileTooLarge, "larger than {} bytes", maxSize);
  } else {
    // Sized from the file, with one byte to spare to see it grow; grown in
    // steps (the old buffer wiped) if it does, up to one byte past the bound.
    std::string buf(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    for (;;) {
      if (got == buf.size()) {
        if (buf.size() > maxSize) {
          err = Error::Wrapf(errFileTooLarge, "larger than {} bytes", maxSize);
          break;
        }
        std::string bigger(std::min(buf.size() * 2, maxSize + 1), '\0');
        std::copy(buf.begin(), buf.end(), bigger.begin());
        OPENSSL_cleanse(buf.data(), buf.size());
        buf.swap(bigger);
      }
      const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        err = systemError(errno);
        break;
      }
      got += static_cast<size_t>(n);
    }
    if (err) {
      wipe(buf);
    } else {
      // Shrinking in place keeps the bytes in the same buffer.
      OPENSSL_cleanse(buf.data() + got, buf.size() - got);
      buf.resize(got);
      out.swap(buf);
    }
  }
  ::close(fd);
  return err;
}

}  // namespace common

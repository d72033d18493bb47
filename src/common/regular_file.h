// Reading a settings file (users, secrets) that may hold secrets: only a
// regular file, never more than a given size, into a buffer that leaves no
// copy behind.
#pragma once

#include "common/error.h"

#include <cstddef>
#include <string>

namespace common {

// Wrapped by ReadRegularFile's error for a file larger than its bound.
inline const Error errFileTooLarge = Error::New("file too large");
// Wrapped by ReadRegularFile's error for a path that is no regular file.
inline const Error errNotRegularFile = Error::New("not a regular file");

// Reads the whole file at `path` into `out`. The file is opened without
// blocking and checked before a byte is read: a FIFO, a device or a
// directory is refused ("not a regular file"; a FIFO would block the
// reading thread until a writer came), as is a file larger than `maxSize`
// ("larger than N bytes"), also one that grows past it while being read.
// Other failures carry the system's text ("No such file or directory").
// Whatever `out` held is wiped first; buffers given up while reading are
// wiped, so the caller has only `out` to wipe.
Error ReadRegularFile(const std::string& path, size_t maxSize, std::string& out);

}  // namespace common

// The config file (-config FILE): one setting per line, "name = value", with
// the flag names without their dash. The value is the rest of the line after
// the first '=', blanks trimmed, taken as it is (no quoting): a password may
// hold '#', '=' or blanks inside. A line whose first non-blank character is
// '#' is a comment; blank lines are skipped. Booleans are "true" or "false".
// A flag given on the command line overrides the file.
#pragma once

#include "common/error.h"
#include "flags.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace app {

// A config file is small; a larger one is refused before it is read.
inline constexpr size_t kMaxConfigFileSize = 1 << 20;

// Applies the settings of `text` (the contents of `path`) to `flags`, each
// unless the command line set it. An unknown name, a line without '=', a
// name given twice, a setting that only the command line takes, or a value
// the flag refuses is an error "PATH:LINE: reason" that never shows a text
// value (it may be a password).
common::Error ApplyConfig(FlagSet& flags, std::string_view path, std::string_view text);

// Reads the file at `path` (a regular file of at most kMaxConfigFileSize
// bytes) and applies it as ApplyConfig does.
common::Error ApplyConfigFile(FlagSet& flags, const std::string& path);

}  // namespace app

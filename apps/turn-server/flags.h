// A small command-line flag parser with the conventions of Go's flag package:
// "-name value", "-name=value", one or two dashes, parsing stops at the first
// non-flag argument or after "--", integers in Go syntax (0x, 0o or a leading
// 0, 0b prefixes, underscores between digits), "-h"/"-help" ask for usage.
#pragma once

#include "common/error.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app {

// Returned by Parse when "-h" or "-help" was given (and not defined).
inline const common::Error errHelp = common::Error::New("flag: help requested");

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers a flag; the returned pointer stays valid as long as the set.
  std::string* String(std::string name, std::string def, std::string usage);
  int64_t* Int(std::string name, int64_t def, std::string usage);
  // A boolean flag: "-name" sets it, "-name=false" (any of Go's boolean
  // spellings) sets the value given; "-name false" does not.
  bool* Bool(std::string name, bool def, std::string usage);

  // Parses the arguments (without the program name). On failure returns the
  // error (errHelp for a help request); the caller prints it (except errHelp)
  // and Usage().
  common::Error Parse(std::span<const std::string> args);

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" followed by each flag, sorted by name, with its type,
  // help text and non-zero default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::variant<std::string, int64_t, bool> def;
    std::variant<std::string*, int64_t*, bool*> value;
  };

  common::Error Set(Flag& f, std::string_view value);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<int64_t>> ints_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::string> rest_;
};

// Parses a signed 64-bit integer in Go syntax with the base taken from its
// prefix. Fails with "parse error" or "value out of range".
common::Result<int64_t> ParseInt(std::string_view s);

// A port range "MIN-MAX" (decimal, 1 <= MIN <= MAX <= 65535, nothing
// else). The error says what is wrong without repeating the text.
struct PortRange {
  uint16_t min = 0;
  uint16_t max = 0;
};
common::Result<PortRange> ParsePortRange(std::string_view s);

// s in double quotes with Go-style escapes.
std::string Quote(std::string_view s);

}  // namespace app

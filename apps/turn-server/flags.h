// A small command-line flag parser with the conventions of Go's flag package:
// "-name value", "-name=value", one or two dashes, integers in Go syntax (0x,
// 0o or a leading 0, 0b prefixes, underscores between digits), "-h"/"-help"
// ask for usage. Unlike Go's, an argument that is not a flag is refused
// instead of ending the flags silently: the program takes no operands, and a
// list written with a blank for a comma would otherwise lose every flag
// after it.
#pragma once

#include "common/error.h"

#include <chrono>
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
  // A duration counted in `unit`: a plain integer counts units (as an Int
  // flag), or a whole duration with suffixes ("90s", "10m", "1h", "1h30m",
  // "500ms", "250us") that is a whole number of units.
  int64_t* Duration(std::string name, int64_t def, std::chrono::nanoseconds unit, std::string usage);

  // Parses the arguments (without the program name). On failure returns the
  // error (errHelp for a help request); the caller prints it (except errHelp)
  // and Usage().
  common::Error Parse(std::span<const std::string> args);

  // A flag whose value may be a password or secret: an argument that follows
  // it by mistake is refused without being shown.
  void MarkSecret(std::string_view name);

  // True for a defined flag, and for one that Parse set.
  bool Has(std::string_view name) const { return flags_.contains(name); }
  bool IsSet(std::string_view name) const;

  // Sets a flag from a config file's value: as on the command line, except
  // that a boolean takes only "true" or "false". The error names neither the
  // flag nor the file (the caller does), and shows the value only for
  // integers and durations, never for text, which may be a password.
  common::Error SetFromFile(std::string_view name, std::string_view value);

  // Every flag's value in one canonical text (decimal integers, true or
  // false), by name: two parses compare equal where their settings are.
  std::map<std::string, std::string, std::less<>> Values() const;

  // "Usage of <name>:" followed by each flag, sorted by name, with its type,
  // help text and non-zero default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::variant<std::string, int64_t, bool> def;
    std::variant<std::string*, int64_t*, bool*> value;
    std::chrono::nanoseconds unit{0};  // a duration flag's unit; 0 for the others
    bool set = false;                  // by Parse
    bool secret = false;
  };

  common::Error Set(Flag& f, std::string_view value);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<int64_t>> ints_;
  std::vector<std::unique_ptr<bool>> bools_;
};

// Parses a signed 64-bit integer in Go syntax with the base taken from its
// prefix. Fails with "parse error" or "value out of range".
common::Result<int64_t> ParseInt(std::string_view s);

// A duration as "1h30m", "90s", "500ms" (units h, m, s, ms, us, ns; decimal
// integers, no sign) converted to a whole number of `unit`s.
common::Result<int64_t> ParseDuration(std::string_view s, std::chrono::nanoseconds unit);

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

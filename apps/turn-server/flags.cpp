/*
 * Turns command-line arguments and config file values into typed settings. Registering a flag
 * allocates its value and hands out a pointer to it; Parse and SetFromFile later write through
 * that same pointer, so the flags must be registered before either runs. Both handle booleans
 * themselves and leave strings, integers and durations to Set, which relies on ParseInt and
 * ParseDuration. Parse alone marks a flag as set, and that mark lets the command line win over the
 * file. Values reports the current values, Usage the registered defaults.
 */
#include "flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace app {

namespace {

const common::Error errParse = common::Error::New("parse error");
const common::Error errRange = common::Error::New("value out of range");

// Sets the bit that tells 'A' (0x41) from 'a' (0x61). Other characters change too ('[' becomes
// '{'), so the result is only good for comparing with letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

bool IsDigitOfHex(char c) { return (c >= '0' && c <= '9') || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// Underscores may only separate digits (or follow a base prefix).
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    // The prefix counts as a digit, which lets "0x_1f" pass.
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  // "1_000" passes; "1__0" fails at its second underscore, and "1_" at the final return, where the
  // last thing seen is still an underscore.
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && IsDigitOfHex(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Reads digits without a sign, in the base the prefix names. ParseInt takes the sign off first;
// one left here is a parse error.
common::Result<uint64_t> ParseUint(std::string_view s) {
  if (s.empty()) return common::Fail(errParse);
  // The underscore check needs the prefix that is cut off below: "0x_1f" is fine, "_1f" is not.
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least three characters, so a bare "0x" falls through to octal, where 'x' is refused as a
    // digit.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // "010" is 8 and "09" is refused. For "0" nothing is left to read and the result stays 0.
      base = 8, s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits in 64 bits; in base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return common::Fail(errParse);
    }
    if (d >= base) return common::Fail(errParse);
    if (n >= cutoff) return common::Fail(errRange);
    n *= base;
    // The product fits, but adding the digit may still wrap around, which shows as a sum smaller
    // than n.
    uint64_t next = n + d;
    if (next < n) return common::Fail(errRange);
    n = next;
  }
  if (underscores && !UnderscoreOK(whole)) return common::Fail(errParse);
  return n;
}

}  // namespace

common::Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return common::Fail(errParse);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto un = ParseUint(s);
  if (!un) return common::Fail(un.error());
  // 2^63, the size of the minimum value: "-9223372036854775808" is accepted, the same number
  // without the minus is out of range.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && *un >= kCutoff) return common::Fail(errRange);
  if (neg && *un > kCutoff) return common::Fail(errRange);
  // Two's complement negation also covers the minimum value.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

// Adds up number and unit pairs in nanoseconds, then converts the sum. "1h30m" with a unit of one
// second gives 3600 + 1800 = 5400. Pairs may come in any order, and a unit may repeat.
common::Result<int64_t> ParseDuration(std::string_view s, std::chrono::nanoseconds unit) {
  const common::Error bad =
      common::Error::New("want a whole number with units h, m, s, ms, us or ns, e.g. 90s, 10m, 1h30m");
  // A unit of zero or less is refused here because the sum is divided by it at the end.
  if (s.empty() || unit.count() <= 0) return common::Fail(bad);
  struct Unit {
    std::string_view suffix;
    int64_t ns;
  };
  // Longer suffixes first, so that "ms" is not read as "m".
  constexpr Unit kUnits[] = {{"ns", 1},           {"us", 1'000},          {"ms", 1'000'000},
                             {"h", 3'600'000'000'000}, {"m", 60'000'000'000}, {"s", 1'000'000'000}};
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t total = 0;  // nanoseconds
  while (!s.empty()) {
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    // Eighteen digits always fit in an int64_t, so the loop below cannot overflow. Leading zeros
    // count toward the limit.
    if (digits == 0 || digits > 18) return common::Fail(digits == 0 ? bad : errRange);
    int64_t n = 0;
    for (size_t k = 0; k < digits; ++k) n = n * 10 + (s[k] - '0');
    s.remove_prefix(digits);
    const Unit* u = nullptr;
    for (const Unit& candidate : kUnits) {
      if (s.starts_with(candidate.suffix)) {
        u = &candidate;
        break;
      }
    }
    if (!u) return common::Fail(bad);
    s.remove_prefix(u->suffix.size());
    // Divides instead of multiplying, so the check itself cannot overflow. "2562047h" still fits,
    // "2562048h" does not.
    if (n > (kMax - total) / u->ns) return common::Fail(errRange);
    total += n * u->ns;
  }
  // Nothing is rounded: "1500ms" is refused for a flag counted in seconds.
  if (total % unit.count() != 0) {
    const int64_t u = unit.count();
    const char* name = u == 1'000 ? "microseconds" : u == 1'000'000 ? "milliseconds" : u == 1'000'000'000 ? "seconds" : "";
    if (*name) return common::Fail(common::Error::Newf("not a whole number of {}", name));
    return common::Fail(common::Error::Newf("not a whole multiple of {}ns", u));
  }
  return total / unit.count();
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up are not taken for control characters where char is signed;
  // they are copied as they are, which keeps UTF-8 text readable.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  // Each value has its own heap allocation: when the vector grows only the unique_ptrs move, and
  // pointers already handed out stay valid.
  auto& value = strings_.emplace_back(std::make_unique<std::string>(def));
  // A separate copy, because the name itself is moved into the Flag within the same call.
  // Registering a name again replaces its entry, and the earlier pointer is no longer written to.
  std::string key = name;
  flags_.insert_or_assign(std::move(key), Flag{std::move(name), std::move(usage), std::move(def), value.get()});
  return value.get();
}

int64_t* FlagSet::Duration(std::string name, int64_t def, std::chrono::nanoseconds unit, std::string usage) {
  int64_t* value = Int(name, def, std::move(usage));
  // Stored as an Int; the unit above zero is what makes Set accept suffixes and Usage print
  // "duration".
  flags_.find(name)->second.unit = unit;
  return value;
}

void FlagSet::MarkSecret(std::string_view name) {
  // Call it after registering the flag: an unknown name is ignored, and registering again clears
  // the mark.
  if (auto it = flags_.find(name); it != flags_.end()) it->second.secret = true;
}

bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  auto& value = ints_.emplace_back(std::make_unique<int64_t>(def));
  std::string key = name;
  flags_.insert_or_assign(std::move(key), Flag{std::move(name), std::move(usage), def, value.get()});
  return value.get();
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto& value = bools_.emplace_back(std::make_unique<bool>(def));
  std::string key = name;
  flags_.insert_or_assign(std::move(key), Flag{std::move(name), std::move(usage), def, value.get()});
  return value.get();
}

// Stores a value for any flag but a boolean, which both callers handle before they get here. A
// string is taken as it is and never fails. A refused number leaves the old value in place.
common::Error FlagSet::Set(Flag& f, std::string_view value) {
  if (auto* s = std::get_if<std::string*>(&f.value)) {
    **s = std::string(value);
    return {};
  }
  // Tried first, so "0x1f" is a plain count although it ends in a letter. A text ending in a digit
  // keeps the error of this attempt, so a count that is too large is reported as out of range.
  auto v = ParseInt(value);
  // A duration flag takes a plain count of its unit, as it always has, or a
  // duration with units.
  if (!v && f.unit.count() > 0 && !value.empty() && (value.back() < '0' || value.back() > '9')) {
    v = ParseDuration(value, f.unit);
  }
  if (!v) return v.error();
  *std::get<int64_t*>(f.value) = *v;
  return {};
}

// Leaves the set mark alone, so IsSet goes on meaning "given on the command line".
common::Error FlagSet::SetFromFile(std::string_view name, std::string_view value) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return common::Error::New("unknown setting");
  Flag& f = it->second;
  if (auto* b = std::get_if<bool*>(&f.value)) {
    if (value == "true") {
      **b = true;
    } else if (value == "false") {
      **b = false;
    } else {
      return common::Error::Newf("invalid value {}: want true or false", Quote(value));
    }
    return {};
  }
  // Set cannot fail for a string flag, so the value quoted here belongs to an integer or a
  // duration.
  if (common::Error err = Set(f, value)) return common::Error::Newf("invalid value {}: {}", Quote(value), err.Text());
  return {};
}

std::map<std::string, std::string, std::less<>> FlagSet::Values() const {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [name, f] : flags_) {
    if (auto* s = std::get_if<std::string*>(&f.value)) {
      out.emplace(name, **s);
    } else if (auto* i = std::get_if<int64_t*>(&f.value)) {
      // The spelling is gone by now: "0x10" and "16" both give "16".
      out.emplace(name, std::to_string(**i));
    } else {
      out.emplace(name, *std::get<bool*>(f.value) ? "true" : "false");
    }
  }
  return out;
}

// Stops at the first error, with the flags before it already changed. When a flag is given twice,
// the last value wins.
common::Error FlagSet::Parse(std::span<const std::string> args) {
  const Flag* last = nullptr;  // the flag before the argument at hand
  // An operand, which the program never takes: most likely the second item
  // of a list written with a blank for its comma, or the value of a boolean
  // flag given without "=".
  auto unexpected = [&](size_t at) {
    const std::string after = last ? fmt::format(" after -{}", last->name) : "";
    if (last && last->secret) {
      return common::Error::Newf("unexpected argument {}{} (not shown: it may hold a password): every setting is "
                                 "a flag, and a list takes commas, not blanks",
                                 at + 1, after);
    }
    return common::Error::Newf("unexpected argument {}{}: every setting is a flag, a list takes commas, not blanks, "
                               "and a boolean takes its value after '=' (-tcp=false)",
                               Quote(args[at]), after);
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" and an empty argument count as operands too.
    if (s.size() < 2 || s[0] != '-') return unexpected(i);
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags, and nothing may follow
        if (i + 1 < args.size()) return unexpected(i + 1);
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return common::Error::Newf("bad flag syntax: {}", s);
    }
    ++i;

    bool has_value = false;
    std::string_view value;
    // Splits at the first '=', so "-users=a=b" gives the value "a=b". "-name=" gives an empty
    // value, which a string flag accepts and an integer refuses.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Looked up only after the defined flags, so a program may register its own "help" or "h".
      if (name == "help" || name == "h") return errHelp;
      return common::Error::Newf("flag provided but not defined: -{}", name);
    }
    it->second.set = true;
    last = &it->second;
    if (auto* b = std::get_if<bool*>(&it->second.value)) {
      // A boolean flag takes its value only after "=".
      if (!has_value) {
        **b = true;
        continue;
      }
      if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
        **b = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                 value == "False") {
        **b = false;
      } else {
        return common::Error::Newf("invalid boolean value {} for -{}: {}", Quote(value), name, errParse.Text());
      }
      continue;
    }
    // The next argument is taken whatever it looks like: "-n -5" passes -5, and a flag name in
    // that place becomes the value.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return common::Error::Newf("flag needs an argument: -{}", name);
    if (common::Error err = Set(it->second, value)) {
      return common::Error::Newf("invalid value {} for flag -{}: {}", Quote(value), name, err.Text());
    }
  }
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    const bool is_string = std::holds_alternative<std::string>(f.def);
    const bool is_bool = std::holds_alternative<bool>(f.def);
    const char* type = is_string ? "string" : f.unit.count() > 0 ? "duration" : "int";
    out += is_bool ? fmt::format("  -{}", name) : fmt::format("  -{} {}", name, type);
    out += "\n    \t";
    // Indents the further lines of a help text like its first.
    for (char c : f.usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (is_string) {
      if (const auto& d = std::get<std::string>(f.def); !d.empty()) out += fmt::format(" (default {})", Quote(d));
    } else if (is_bool) {
      if (std::get<bool>(f.def)) out += " (default true)";
    } else if (int64_t d = std::get<int64_t>(f.def); d != 0) {
      // A duration's default is printed as a count of its unit, without a suffix.
      out += fmt::format(" (default {})", d);
    }
    out += '\n';
  }
  return out;
}

namespace {

// A decimal port: digits only (no sign or blank), 1 to 65535.
common::Result<uint16_t> parsePort(std::string_view s) {
  // At most five digits, so the number stays below 100000 and cannot overflow.
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return common::Fail(common::Error::New("want MIN-MAX, two decimal ports, e.g. 49152-65535"));
  }
  uint32_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint32_t>(c - '0');
  if (v < 1 || v > 65535) return common::Fail(common::Error::New("ports lie between 1 and 65535"));
  return static_cast<uint16_t>(v);
}

}  // namespace

common::Result<PortRange> ParsePortRange(std::string_view s) {
  // Splits at the first dash. In "1-2-3" the second part is "2-3", which parsePort refuses for its
  // dash; "-5" fails on its empty first part.
  const size_t dash = s.find('-');
  if (dash == std::string_view::npos) {
    return common::Fail(common::Error::New("want MIN-MAX, two decimal ports, e.g. 49152-65535"));
  }
  auto min = parsePort(s.substr(0, dash));
  if (!min) return common::Fail(min.error());
  auto max = parsePort(s.substr(dash + 1));
  if (!max) return common::Fail(max.error());
  // Equal ends are allowed and give a range of one port.
  if (*min > *max) return common::Fail(common::Error::New("MIN is above MAX"));
  return PortRange{*min, *max};
}

}  // namespace app

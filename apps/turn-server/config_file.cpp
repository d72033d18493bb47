/*
 * Fills a FlagSet from a text of "name = value" lines. ApplyConfigFile reads the file into memory
 * and hands it to ApplyConfig, which walks it line by line and stops at the first line it refuses;
 * the lines before that one have then already been applied. The command line must be parsed first,
 * because ApplyConfig asks IsSet to tell which flags it may not overwrite.
 */
#include "config_file.h"

#include "common/regular_file.h"
#include "logging/escape.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <map>

namespace app {

namespace {

std::string_view trim(std::string_view s) {
  // '\r' is among the blanks so that files with CRLF line ends work; '\n' is not needed, as lines
  // are already split there.
  constexpr std::string_view kBlanks = " \t\r\f\v";
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Settings that say what the program does with its settings, not settings
// themselves.
bool commandLineOnly(std::string_view name) {
  return name == "config" || name == "check-config" || name == "version" || name == "help" || name == "h";
}

}  // namespace

common::Error ApplyConfig(FlagSet& flags, std::string_view path, std::string_view text) {
  std::map<std::string, size_t, std::less<>> seen;  // name -> line
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    // Cut off before the checks, so that the "continue" below moves on to the next line. A last
    // line without '\n' empties the text.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;

    auto fail = [&](std::string_view reason) {
      return common::Error::Newf("{}:{}: {}", logging::Escaped(path), lineNo, reason);
    };
    const size_t eq = line.find('=');
    // The line is not shown: without '=' it may be a stray password.
    if (eq == std::string_view::npos) return fail("no '=' between name and value (want name = value)");
    const std::string_view name = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (name.empty()) return fail("no name before '='");
    if (commandLineOnly(name)) return fail(fmt::format("-{} is taken on the command line only", logging::Escaped(name)));
    if (!flags.Has(name)) return fail(fmt::format("unknown setting {}", logging::Quoted(name)));
    // Checked before IsSet, so a repeated name is an error even where the command line overrides
    // it.
    if (auto it = seen.find(name); it != seen.end()) {
      return fail(fmt::format("{} given again (first on line {})", it->first, it->second));
    }
    seen.emplace(std::string(name), lineNo);
    if (flags.IsSet(name)) continue;  // the command line wins
    if (common::Error err = flags.SetFromFile(name, value)) return fail(fmt::format("{}: {}", name, err.Text()));
  }
  return {};
}

common::Error ApplyConfigFile(FlagSet& flags, const std::string& path) {
  std::string text;
  if (common::Error err = common::ReadRegularFile(path, kMaxConfigFileSize, text)) {
    return common::Error::Newf("cannot read config file {}: {}", logging::Quoted(path), err.Text());
  }
  // Kept instead of returned at once: the buffer is wiped first, whether the settings were taken
  // or refused.
  common::Error err = ApplyConfig(flags, path, text);
  // It may hold passwords or a shared secret.
  OPENSSL_cleanse(text.data(), text.size());
  return err;
}

}  // namespace app

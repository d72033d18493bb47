// A strict reader of the Prometheus text exposition format (0.0.4), for tests
// that check what a scrape returns: it reports every line that breaks the
// format, and gives the samples by series.
#pragma once

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Parses Prometheus exposition text line by line into samples, labels and family metadata, noting
// format faults in `errors` and reading on past them. ParsePromText eats each line from the front:
// TakeName removes the names, ParseValue checks the numbers. What earlier lines held decides
// whether a line is in order, since metadata has to precede its family's samples and those samples
// have to stand together. A faulty line can still leave an entry, so look at `errors` before
// relying on the maps.
struct PromText {
  // "name{label=\"value\",...}" exactly as written (or "name") -> value.
  std::map<std::string, double> samples;
  // Series key -> its labels, unescaped.
  std::map<std::string, std::map<std::string, std::string>> labels;
  std::map<std::string, std::string> types;  // family -> type
  std::map<std::string, std::string> help;   // family -> help text
  std::vector<std::string> errors;           // "line N: what"

  // An absent series reads as -1e300, not 0, so a test can tell it from a series that is present
  // with the value 0.
  double Value(const std::string& series) const {
    auto it = samples.find(series);
    return it == samples.end() ? -1e300 : it->second;
  }
};

namespace promtext_detail {

inline bool IsNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
inline bool IsNameChar(char c, bool colon) { return IsNameStart(c, colon) || (c >= '0' && c <= '9'); }

// Takes a metric name (colon allowed) or label name off the front of `s`.
inline std::string TakeName(std::string_view& s, bool colon) {
  size_t n = 0;
  // An empty result leaves `s` untouched; callers treat it as a bad name.
  if (s.empty() || !IsNameStart(s[0], colon)) return {};
  while (n < s.size() && IsNameChar(s[n], colon)) ++n;
  std::string out(s.substr(0, n));
  s.remove_prefix(n);
  return out;
}

// The three special values are accepted but all stored as 0, so a sample cannot tell them from a
// real zero.
inline bool ParseValue(std::string_view v, double& out) {
  if (v == "+Inf" || v == "-Inf" || v == "NaN") {
    out = 0;
    return true;
  }
  std::string text(v);
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  // Demands that strtod used every character: "12x" stops at the x and is refused.
  return end == text.c_str() + text.size();
}

}  // namespace promtext_detail

inline PromText ParsePromText(std::string_view text) {
  using namespace promtext_detail;
  PromText out;
  std::set<std::string> closedFamilies;  // families whose samples have ended
  std::string current;                   // family of the samples being read
  if (text.empty() || text.back() != '\n') out.errors.push_back("text does not end with a line feed");

  size_t lineNo = 0;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A last line without a line feed takes all that is left, so the loop still ends.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    ++lineNo;
    auto error = [&](const std::string& what) {
      out.errors.push_back("line " + std::to_string(lineNo) + ": " + what + ": " + std::string(line));
    };
    if (line.empty()) continue;

    if (line[0] == '#') {
      std::string_view rest = line.substr(1);
      bool isHelp = rest.starts_with(" HELP ");
      bool isType = rest.starts_with(" TYPE ");
      if (!isHelp && !isType) continue;  // a comment
      rest.remove_prefix(6);
      std::string name = TakeName(rest, true);
      if (name.empty() || !rest.starts_with(' ')) {
        error("bad metric name");
        continue;
      }
      rest.remove_prefix(1);
      if (closedFamilies.contains(name) || current == name) {
        error("HELP or TYPE after the family's samples");
      }
      if (isHelp) {
        if (!out.help.emplace(name, std::string(rest)).second) error("second HELP");
      } else {
        static const std::set<std::string_view> kTypes{"counter", "gauge", "histogram", "summary", "untyped"};
        if (!kTypes.contains(rest)) error("unknown type");
        // An unknown type is stored all the same, so its samples do not also fail the TYPE check
        // below.
        if (!out.types.emplace(name, std::string(rest)).second) error("second TYPE");
      }
      continue;
    }

    std::string_view rest = line;
    std::string name = TakeName(rest, true);
    if (name.empty()) {
      error("bad metric name");
      continue;
    }
    std::string key = name;
    std::map<std::string, std::string> labels;
    if (rest.starts_with('{')) {
      rest.remove_prefix(1);
      bool ok = true;
      // Each pass takes one label="value" pair and the comma after it; a comma right before the
      // closing brace is accepted.
      while (ok && !rest.starts_with('}')) {
        std::string label = TakeName(rest, false);
        if (label.empty() || !rest.starts_with("=\"")) {
          ok = false;
          break;
        }
        rest.remove_prefix(2);
        std::string value;
        while (!rest.empty() && rest[0] != '"') {
          if (rest[0] == '\n') ok = false;
          if (rest[0] == '\\') {
            if (rest.size() < 2) {
              ok = false;
              break;
            }
            char e = rest[1];
            if (e == '\\') value += '\\';
            else if (e == '"') value += '"';
            else if (e == 'n') value += '\n';
            else ok = false;
            rest.remove_prefix(2);
          } else {
            value += rest[0];
            rest.remove_prefix(1);
          }
        }
        if (!rest.starts_with('"')) ok = false;
        if (!ok) break;
        rest.remove_prefix(1);
        if (!labels.emplace(label, value).second) error("label given twice");
        if (rest.starts_with(',')) rest.remove_prefix(1);
        else if (!rest.starts_with('}')) ok = false;
      }
      if (!ok || !rest.starts_with('}')) {
        error("bad label set");
        continue;
      }
      rest.remove_prefix(1);
      // What is left in `rest` shows where the labels end: for up{a="b"} 1 the 11 characters less
      // the 2 still unread give a 9-character key. The same labels in another order make another
      // key.
      key = std::string(line.substr(0, line.size() - rest.size()));
    }
    if (!rest.starts_with(' ')) {
      error("no space before the value");
      continue;
    }
    rest.remove_prefix(1);
    // In "5 1700" the value is "5" and the timestamp "1700"; with no space after the value the
    // timestamp stays empty and unchecked.
    std::string_view value = rest.substr(0, rest.find(' '));
    std::string_view timestamp = value.size() < rest.size() ? rest.substr(value.size() + 1) : std::string_view{};
    double v = 0;
    if (!ParseValue(value, v)) error("bad value");
    if (!timestamp.empty()) {
      double ts = 0;
      if (!ParseValue(timestamp, ts)) error("bad timestamp");
    }

    if (!out.types.contains(name)) error("sample without a TYPE before it");
    // With samples of a, b, a the third line is reported, because b closed a. Making a current
    // again keeps its next lines from repeating the error.
    if (name != current) {
      if (closedFamilies.contains(name)) error("family's samples are not together");
      if (!current.empty()) closedFamilies.insert(current);
      current = name;
    }
    // When a series repeats, emplace keeps its first value and labels.
    if (!out.samples.emplace(key, v).second) error("series given twice");
    out.labels.emplace(key, std::move(labels));
  }
  return out;
}

}  // namespace testsupport

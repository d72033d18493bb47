/*
 * Finds the end of a request head and turns the head into a routing decision, without copying or
 * allocating: the pieces are views into the caller's buffer. A caller first repeats FindHeadEnd as
 * bytes arrive, then passes that prefix to RouteRequest, which checks the syntax of every line
 * before it looks at version, method and path. Both skip the same leading empty lines, so they
 * agree on where the request starts.
 */
#include "metrics/http_request.h"

#include <algorithm>
#include <cctype>

namespace metrics {

namespace {

// RFC 9110 section 5.6.2.
bool IsTokenChar(char c) {
  // The cast matters: a negative char passed to the cctype functions is undefined behavior.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Visible ASCII, space, tab, or obs-text (RFC 9110 section 5.5).
bool IsFieldValue(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c >= 0x80) continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Stricter than IsFieldValue: space, tab and bytes from 0x7f up are refused too.
bool IsVisible(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// RFC 9112 section 2.2: empty lines before the request line are ignored.
size_t SkipLeadingEmptyLines(std::string_view data) {
  size_t i = 0;
  for (;;) {
    // At the end of the data substr yields an empty view, which matches neither case, so the loop
    // stops there.
    if (data.substr(i, 2) == "\r\n") {
      i += 2;
    } else if (data.substr(i, 1) == "\n") {
      i += 1;
    } else {
      return i;
    }
  }
}

// Takes one line off the front of `rest`, without its CRLF or LF.
std::string_view NextLine(std::string_view& rest) {
  size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  // Only one CR is removed; a second one stays in the line and fails the later checks.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The path of an origin-form ("/p?q") or absolute-form ("http://h/p?q")
// target, "*" for the asterisk form, or empty when the target is neither.
std::string_view TargetPath(std::string_view target) {
  if (target == "*") return target;
  // front() needs a non-empty target, which RouteRequest has checked before calling.
  if (target.front() != '/') {
    size_t sep = target.find("://");
    if (sep == std::string_view::npos) return {};
    std::string_view scheme = target.substr(0, sep);
    if (!EqualsIgnoreCase(scheme, "http") && !EqualsIgnoreCase(scheme, "https")) return {};
    std::string_view afterScheme = target.substr(sep + 3);
    size_t slash = afterScheme.find_first_of("/?");
    if (slash == std::string_view::npos) return "/";
    target = afterScheme.substr(slash);
    if (target.front() == '?') return "/";
  }
  return target.substr(0, target.find('?'));
}

}  // namespace

size_t FindHeadEnd(std::string_view data, size_t scanned) {
  // An end found now may begin up to two bytes before the new data ("\n\r" + "\n").
  size_t from = std::max(SkipLeadingEmptyLines(data), scanned >= 2 ? scanned - 2 : 0);
  // Looks for a line break directly followed by an empty line. In "GET / HTTP/1.1\r\n\r\n" the LF
  // at index 15 is followed by CR and LF, so the result is 18.
  for (size_t j = from; j < data.size(); ++j) {
    if (data[j] != '\n') continue;
    if (j + 1 < data.size() && data[j + 1] == '\n') return j + 2;
    if (j + 2 < data.size() && data[j + 1] == '\r' && data[j + 2] == '\n') return j + 3;
  }
  return 0;
}

// The order of the checks decides the answer: a malformed field line gives kBadRequest even if the
// version is also unsupported, and a bad version wins over an unknown method.
Routed RouteRequest(std::string_view head, std::span<const std::string_view> paths) {
  std::string_view rest = head.substr(SkipLeadingEmptyLines(head));

  std::string_view line = NextLine(rest);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return {Route::kBadRequest};
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return {Route::kBadRequest};
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Takes everything after the second space, so an extra space in the request line ends up here
  // and fails the exact length check of 8.
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty() || !IsVisible(target)) return {Route::kBadRequest};
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !std::isdigit(static_cast<unsigned char>(version[5])) ||
      version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7]))) {
    return {Route::kBadRequest};
  }

  for (;;) {
    if (rest.empty()) break;  // the head ended without its empty line: still complete for us
    line = NextLine(rest);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return {Route::kBadRequest};  // obs-fold
    size_t colon = line.find(':');
    // IsToken also refuses an empty name and a space before the colon.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return {Route::kBadRequest};
    if (!IsFieldValue(line.substr(colon + 1))) return {Route::kBadRequest};
  }

  // Only the major digit counts, so any 1.x is accepted.
  if (version[5] != '1') return {Route::kBadVersion};
  std::string_view targetPath = TargetPath(target);
  if (targetPath.empty()) return {Route::kBadRequest};

  bool get = method == "GET";
  // Methods are compared case-sensitively, and before the path, so POST to an unserved path gives
  // kMethodNotAllowed, not kNotFound.
  if (!get && method != "HEAD") return {Route::kMethodNotAllowed};
  for (size_t i = 0; i < paths.size(); ++i) {
    // The first match wins, and its index tells the caller which path was asked for.
    if (targetPath == paths[i]) return {get ? Route::kGet : Route::kHead, i};
  }
  return {Route::kNotFound};
}

}  // namespace metrics

// Escaping of untrusted text (USERNAME, REALM, NONCE, SOFTWARE, reason
// phrases, names from a file) for log lines and error texts, so that such a
// text can neither start a forged line nor garble the terminal:
//
//   log->Errorf("no user exists for {}", logging::Escaped(username));
//   common::Error::Newf("user {} is unknown", logging::Quoted(username));
//
// Printable ASCII and valid UTF-8 of printable characters pass unchanged.
// Written escaped: the backslash as \\, line feed, carriage return and tab as
// \n, \r, \t, every other control character (C0, DEL) and every byte that is
// not part of valid UTF-8 as \xHH, and the bytes of code points that are
// invisible or reorder text (C1 controls, U+2028/U+2029, the bidirectional
// marks and overrides, U+FEFF) as \xHH each. Quoted adds double quotes around
// the text and escapes " inside it as \".
//
// A text that needs no escaping (the common case) is passed to the output as
// it is; an escaped one is built in fmt's stack buffer first (on the heap only
// beyond a few hundred bytes).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace logging {

struct Escaped {
  explicit Escaped(std::string_view t) : text(t) {}
  explicit Escaped(std::span<const uint8_t> b) : text(reinterpret_cast<const char*>(b.data()), b.size()) {}
  std::string_view text;
};

struct Quoted {
  explicit Quoted(std::string_view t) : text(t) {}
  explicit Quoted(std::span<const uint8_t> b) : text(reinterpret_cast<const char*>(b.data()), b.size()) {}
  std::string_view text;
};

namespace escape_detail {

// Index of the first byte that needs escaping (with `quote`, '"' counts too),
// or text.size() when there is none.
size_t FirstUnsafe(std::string_view text, bool quote);

// Appends text[from..] escaped.
void AppendEscapedTail(fmt::memory_buffer& out, std::string_view text, size_t from, bool quote);

}  // namespace escape_detail

// Appends `text` in its escaped form (no quotes).
inline void AppendEscaped(fmt::memory_buffer& out, std::string_view text) {
  size_t safe = escape_detail::FirstUnsafe(text, false);
  out.append(text.substr(0, safe));
  if (safe < text.size()) escape_detail::AppendEscapedTail(out, text, safe, false);
}

}  // namespace logging

template <>
struct fmt::formatter<logging::Escaped> : fmt::formatter<fmt::string_view> {
  template <typename Context>
  auto format(const logging::Escaped& e, Context& ctx) const -> decltype(ctx.out()) {
    const size_t safe = logging::escape_detail::FirstUnsafe(e.text, false);
    if (safe == e.text.size()) return fmt::formatter<fmt::string_view>::format(e.text, ctx);
    fmt::memory_buffer buf;
    buf.append(e.text.substr(0, safe));
    logging::escape_detail::AppendEscapedTail(buf, e.text, safe, false);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(buf.data(), buf.size()), ctx);
  }
};

template <>
struct fmt::formatter<logging::Quoted> : fmt::formatter<fmt::string_view> {
  template <typename Context>
  auto format(const logging::Quoted& q, Context& ctx) const -> decltype(ctx.out()) {
    fmt::memory_buffer buf;
    buf.push_back('"');
    const size_t safe = logging::escape_detail::FirstUnsafe(q.text, true);
    buf.append(q.text.substr(0, safe));
    if (safe < q.text.size()) logging::escape_detail::AppendEscapedTail(buf, q.text, safe, true);
    buf.push_back('"');
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(buf.data(), buf.size()), ctx);
  }
};

#include "logging/escape.h"

namespace logging::escape_detail {

namespace {

// Length of the valid UTF-8 sequence of a printable code point starting at
// text[i] (a byte >= 0x80), or 0 when its bytes are to be escaped: not UTF-8
// (bad lead or continuation byte, cut short, overlong, a surrogate, beyond
// U+10FFFF), or a code point that is invisible or reorders text.
size_t PrintableSequence(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  size_t len;
  uint32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, cp = lead & 0x07;
  } else {
    return 0;  // a continuation byte, an overlong lead (C0, C1) or beyond F4
  }
  if (text.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;  // overlong, too big
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;                                              // surrogate
  if (cp <= 0x9F) return 0;                                                                 // C1 controls
  if (cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
      cp == 0xFEFF) {
    return 0;  // line and paragraph separators, bidirectional marks, embeddings, overrides, isolates; BOM
  }
  return len;
}

bool SafeASCII(char c, bool quote) { return c >= 0x20 && c < 0x7F && c != '\\' && !(quote && c == '"'); }

void AppendHex(fmt::memory_buffer& out, uint8_t b) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
  out.append(std::string_view(esc, 4));
}

}  // namespace

size_t FirstUnsafe(std::string_view text, bool quote) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (SafeASCII(c, quote)) {
      ++i;
      continue;
    }
    if (static_cast<uint8_t>(c) < 0x80) return i;
    const size_t len = PrintableSequence(text, i);
    if (len == 0) return i;
    i += len;
  }
  return i;
}

void AppendEscapedTail(fmt::memory_buffer& out, std::string_view text, size_t from, bool quote) {
  size_t i = from;
  while (i < text.size()) {
    const char c = text[i];
    const auto b = static_cast<uint8_t>(c);
    if (SafeASCII(c, quote)) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (b >= 0x80) {
      if (size_t len = PrintableSequence(text, i); len > 0) {
        out.append(text.substr(i, len));
        i += len;
        continue;
      }
      // The bytes of a valid but unprintable sequence are escaped one by one
      // like stray bytes: each step escapes one byte and looks again.
      AppendHex(out, b);
      ++i;
      continue;
    }
    switch (c) {
      case '\\': out.append(std::string_view("\\\\")); break;
      case '"': out.append(std::string_view("\\\"")); break;
      case '\n': out.append(std::string_view("\\n")); break;
      case '\r': out.append(std::string_view("\\r")); break;
      case '\t': out.append(std::string_view("\\t")); break;
      default: AppendHex(out, b);
    }
    ++i;
  }
}

}  // namespace logging::escape_detail

/*
 * Turns arbitrary bytes into a quoted, printable string. QuoteText walks the text one code point
 * at a time with DecodeRune, then copies the character or writes an escape chosen by its value. A
 * byte that does not start a valid sequence is escaped alone, and decoding resumes at the next
 * byte, so damaged text never stops the walk.
 */
#include "common/quote.h"

#include <cstdint>
#include <cstdio>

namespace ruxo {

namespace {

// Decodes the UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t len;
  char32_t r;
  char32_t min;
  if (c < 0x80) {
    *rune = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    // min is the smallest value that needs this length. It exposes overlong forms: the bytes C0 80
    // decode to 0, below 0x80, and are refused.
    len = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Surrogates and values above 0x10FFFF are not valid characters even when their bytes are well
  // formed.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

// Printable outside ASCII: everything but the C1 controls, the line and
// paragraph separators, the byte order mark and the non-characters.
bool PrintableWide(char32_t r) {
  if (r < 0xA0 || r == 0xAD) return false;
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  // The mask ignores the plane, so it catches the last two code points of each one, such as 0xFFFE
  // and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  return true;
}

void AppendEscape(std::string& out, const char* fmt, uint32_t value) {
  // The longest escape used here is \U with eight digits: 10 characters and the NUL, which fits.
  char buf[16];
  std::snprintf(buf, sizeof buf, fmt, value);
  out += buf;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    const size_t len = DecodeRune(text, i, &r);
    if (len == 0) {
      AppendEscape(out, "\\x%02x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (r) {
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
        if (r >= 0x20 && r < 0x7F) {
          out += static_cast<char>(r);
        } else if (r < 0x80) {
          AppendEscape(out, "\\x%02x", static_cast<uint32_t>(r));
        } else if (PrintableWide(r)) {
          // Copies the original bytes, which are already valid UTF-8, instead of encoding the rune
          // again.
          out.append(text.substr(i, len));
        } else if (r < 0x10000) {
          AppendEscape(out, "\\u%04x", static_cast<uint32_t>(r));
        } else {
          AppendEscape(out, "\\U%08x", static_cast<uint32_t>(r));
        }
    }
    i += len;
  }
  return out + "\"";
}

}  // namespace ruxo

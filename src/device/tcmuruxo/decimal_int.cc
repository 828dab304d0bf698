#include "device/tcmuruxo/decimal_int.h"

#include <limits>
#include <string>

namespace ruxo::tcmuruxo {

namespace {

// The text in double quotes with quotes, backslashes and control bytes escaped.
std::string Quote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

Error ParseError(std::string_view text, const char* reason) {
  return Error::New("strconv.ParseInt: parsing " + Quote(text) + ": " + reason);
}

}  // namespace

Result<int64_t> ParseDecimalInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return ParseError(text, "invalid syntax");

  // Magnitude limit: 2^63 - 1, or 2^63 for a negative value.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return ParseError(text, "invalid syntax");
    auto digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return ParseError(text, "value out of range");
    magnitude = magnitude * 10 + digit;
  }
  // Unsigned negation, then a modular conversion: exact for -2^63 as well.
  return static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
}

}  // namespace ruxo::tcmuruxo

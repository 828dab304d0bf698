/*
 * Converts between bytes and hex text; decoding reports no error, so a caller detects bad input by
 * comparing the decoded length with the text's.
 */
#include "vardolin/hex.h"

namespace ruxo::vardolin {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

void AppendHex(const uint8_t* data, size_t len, std::string* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t at = out->size();
  out->resize(at + 2 * len);
  for (size_t i = 0; i < len; ++i) {
    (*out)[at + 2 * i] = kDigits[data[i] >> 4];
    (*out)[at + 2 * i + 1] = kDigits[data[i] & 0xf];
  }
}

// "4a1G07" gives the single byte 0x4a: the G ends decoding, and the valid pair after it is not
// looked at.
std::vector<uint8_t> DecodeHexPrefix(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace ruxo::vardolin

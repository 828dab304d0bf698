/*
 * Checks that hex decoding keeps the bytes before the first bad pair or lone digit, so "0a1g22"
 * gives just 0x0a, and that encoding writes two lower-case digits per byte.
 */
#include "vardolin/hex.h"

#include <gtest/gtest.h>

namespace ruxo::vardolin {
namespace {

TEST(HexTest, DecodingStopsAtTheFirstBadPairOrALoneDigit) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"", {}},
      {"00ff7A", {0x00, 0xff, 0x7a}},
      {"0a1", {0x0a}},
      {"0a1g22", {0x0a}},
      {"0ag122", {0x0a}},
      {"abcd\r\n", {0xab, 0xcd}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeHexPrefix(c.text), c.bytes) << c.text;
}

TEST(HexTest, EncodesLowerCase) {
  const uint8_t data[] = {0x00, 0xab, 0x7f};
  // Starting from "x" shows that AppendHex adds to the string and does not replace it.
  std::string out = "x";
  AppendHex(data, sizeof data, &out);
  EXPECT_EQ(out, "x00ab7f");
}

}  // namespace
}  // namespace ruxo::vardolin

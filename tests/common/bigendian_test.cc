#include "common/bigendian.h"

#include <gtest/gtest.h>

namespace ruxo {
namespace {

TEST(BigEndianTest, WidthsRoundTrip) {
  uint8_t buf[8];
  for (unsigned w = 1; w <= 8; ++w) {
    uint64_t v = 0x0102030405060708ULL & (w == 8 ? ~0ULL : ((1ULL << (8 * w)) - 1));
    be::PutUint(buf, v, w);
    EXPECT_EQ(buf[0], static_cast<uint8_t>(v >> (8 * (w - 1)))) << w;
    EXPECT_EQ(be::GetUint(buf, w), v) << w;
  }
  be::PutU32(buf, 0xDEADBEEF);
  EXPECT_EQ(buf[0], 0xDE);
  EXPECT_EQ(buf[3], 0xEF);
}

}  // namespace
}  // namespace ruxo

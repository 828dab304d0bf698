#include "common/uuid.h"

#include <gtest/gtest.h>

namespace ruxo {
namespace {

TEST(UuidTest, TextRoundTrip) {
  Uuid a = Uuid::NewRandom();
  Uuid b = Uuid::NewRandom();
  EXPECT_NE(a, b);
  std::string text = a.String();
  ASSERT_EQ(text.size(), 36u);
  for (char c : text) EXPECT_TRUE(c == '-' || isdigit(c) || (c >= 'a' && c <= 'f')) << text;
  auto parsed = Uuid::Parse(text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value, a);
  EXPECT_EQ(a.bytes[6] >> 4, 4);  // version 4
}

TEST(UuidTest, ParseRejects) {
  EXPECT_FALSE(Uuid::Parse("").ok());
  EXPECT_FALSE(Uuid::Parse("00000000-0000-0000-0000-00000000000").ok());
  EXPECT_FALSE(Uuid::Parse("0000000g-0000-0000-0000-000000000000").ok());
  auto upper = Uuid::Parse("0123ABCD-0000-0000-0000-000000000001");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper.value.String(), "0123abcd-0000-0000-0000-000000000001");
}

}  // namespace
}  // namespace ruxo

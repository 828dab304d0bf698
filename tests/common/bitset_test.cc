#include "common/bitset.h"

#include <gtest/gtest.h>

namespace ruxo {
namespace {

TEST(BitSetTest, SetTestCountNext) {
  BitSet b;
  b.Set(3);
  b.Set(64);
  b.Set(200);
  EXPECT_TRUE(b.Test(3));
  EXPECT_FALSE(b.Test(4));
  EXPECT_FALSE(b.Test(100000));
  EXPECT_EQ(b.Count(), 3u);
  EXPECT_EQ(b.Len(), 201u);
  EXPECT_EQ(*b.NextSet(0), 3u);
  EXPECT_EQ(*b.NextSet(4), 64u);
  EXPECT_EQ(*b.NextSet(65), 200u);
  EXPECT_FALSE(b.NextSet(201).has_value());
  b.Clear(200);
  EXPECT_EQ(b.Len(), 65u);
}

TEST(BitSetTest, FillAndEquality) {
  BitSet a;
  a.Fill(70);
  EXPECT_EQ(a.Count(), 70u);
  EXPECT_FALSE(a.Test(70));
  BitSet b(1000);
  for (size_t i = 0; i < 70; ++i) b.Set(i);
  EXPECT_EQ(a, b);
  b.Set(999);
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace ruxo

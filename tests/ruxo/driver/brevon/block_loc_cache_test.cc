/*
 * Walks one cache of block locations, kept as runs of consecutive blocks, from empty through
 * filled, forgotten and refilled to cleared. The steps share that one instance, so each relies on
 * what the earlier ones left. Find separates a block without a cached answer (null) from one
 * cached as absent (an entry with exists false), while NextRunStart looks at the places runs
 * cover.
 */
#include "ruxo/driver/brevon/block_loc_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace ruxo::brevon {
namespace {

BlockLocationInfo At(uint32_t offset) {
  BlockLocationInfo info;
  info.loc.object_dir = "dev";
  info.loc.offset = offset;
  info.exists = true;
  return info;
}

TEST(BlockLocCacheTest, RunsAnswerForgetAndRefill) {
  BlockLocCache c;
  EXPECT_EQ(c.Find(10), nullptr);
  EXPECT_EQ(c.NextRunStart(10), std::numeric_limits<uint64_t>::max());

  c.AddRun(10, {At(0), BlockLocationInfo{}, At(8192)});  // blocks 10..12
  c.AddRun(20, {At(4096)});
  EXPECT_EQ(c.Size(), 4u);
  struct Case {
    uint64_t block;
    bool found;
    bool exists;
    uint64_t nextRun;
  };
  // A covered block is its own next start (11 gives 11), a gap gives the following run (13 gives
  // 20), and past the last run the maximum comes back.
  const Case cases[] = {
      {9, false, false, 10}, {10, true, true, 10},  {11, true, false, 11},
      {12, true, true, 12},  {13, false, false, 20}, {20, true, true, 20},
      {21, false, false, std::numeric_limits<uint64_t>::max()},
  };
  for (const Case& k : cases) {
    const BlockLocationInfo* got = c.Find(k.block);
    EXPECT_EQ(got != nullptr, k.found) << "block " << k.block;
    if (got != nullptr) {
      EXPECT_EQ(got->exists, k.exists) << "block " << k.block;
    }
    EXPECT_EQ(c.NextRunStart(k.block), k.nextRun) << "block " << k.block;
  }
  EXPECT_EQ(c.Find(12)->loc.offset, 8192u);

  c.Forget(11);
  EXPECT_EQ(c.Find(11), nullptr);
  EXPECT_EQ(c.NextRunStart(11), 11u) << "a forgotten block keeps its place";
  c.Refill(11, At(4096));
  ASSERT_NE(c.Find(11), nullptr);
  EXPECT_TRUE(c.Find(11)->exists);
  c.Forget(500);  // outside every run: nothing to forget

  c.Clear();
  EXPECT_EQ(c.Size(), 0u);
  EXPECT_EQ(c.Find(10), nullptr);
}

}  // namespace
}  // namespace ruxo::brevon

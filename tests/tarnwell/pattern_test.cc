/*
 * Checks the arithmetic, random draws and block generator behind tarnwell's randlow, randmed and
 * randhigh inputs. Limbs hold a 64-bit number in pieces, DrawBelow and generaterandomvalue draw
 * bounded values from a Prng, and genPseudoRand uses a Prng to copy pieces of a source buffer into
 * an output block. Each Prng has a fixed seed, so the loops that expect certain values to turn up
 * give the same result on each run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "tarnwell/limbs.h"
#include "tarnwell/pattern.h"
#include "tarnwell/prng.h"

namespace ruxo::tarnwell {
namespace {

// 5 - 7 wraps to 2^64 - 2, which counts as negative; adding 3 carries out of the top limb and
// leaves 1. The last check fixes the layout: four 16-bit limbs, lowest first.
TEST(LimbsTest, Arithmetic) {
  Limbs a = ToLimbs(5);
  subcomponents(a, ToLimbs(7));
  EXPECT_EQ(FromLimbs(a), UINT64_MAX - 1);
  EXPECT_TRUE(IsNegative(a));
  addcomponents(a, ToLimbs(3));
  EXPECT_EQ(FromLimbs(a), 1u);
  EXPECT_FALSE(IsNegative(a));
  EXPECT_EQ(ToLimbs(0x123456789abcdef0ULL), (Limbs{0xdef0, 0x9abc, 0x5678, 0x1234}));
}

// A bound of 0 gives 0. The bound 0x10000 has a zero low limb, so the draw must still cover that
// whole limb; saw_high shows that its upper half is reached.
TEST(LimbsTest, DrawStaysBelowTheBound) {
  Prng prng(1);
  EXPECT_EQ(FromLimbs(DrawBelow(prng, ToLimbs(0))), 0u);
  bool saw_high = false;
  for (int i = 0; i < 2000; ++i) {
    uint64_t v = FromLimbs(DrawBelow(prng, ToLimbs(0x10000)));
    EXPECT_LE(v, 0xffffu);
    saw_high |= v > 0x8000;
  }
  EXPECT_TRUE(saw_high);
  for (uint64_t bound : {1ULL, 3ULL, 0x10001ULL, 0x123456789ULL, 0x7fffffffffffffffULL}) {
    for (int i = 0; i < 500; ++i) EXPECT_LT(FromLimbs(DrawBelow(prng, ToLimbs(bound))), bound);
  }
}

TEST(PrngTest, BoundedValues) {
  Prng prng(42);
  int32_t max_seen = 0;
  for (int i = 0; i < 5000; ++i) {
    int32_t v = generaterandomvalue(prng, 65536);
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 65535);
    max_seen = std::max(max_seen, v);
    EXPECT_EQ(generaterandomvalue(prng, 1), 0);
    EXPECT_EQ(generaterandomvalue(prng, 0), 0);
    EXPECT_GE(prng.Next(), 0);
  }
  // A generator limited to 15 bits would stop at 32767 and fail here.
  EXPECT_GT(max_seen, 40000);
}

// An empty refusal means the size is accepted. Type 2 needs at least 56 bytes and refuses the
// multiples of 24000 tried here; type 5 takes odd sizes below 75000 but not above.
TEST(PatternTest, RefusedBlockSizes) {
  struct Case {
    int type;
    uint64_t b;
    bool refused;
  } cases[] = {
      {2, 55, true},    {2, 56, false},     {2, 24000, true},    {2, 48000, true},
      {5, 1, true},     {5, 2, false},      {5, 75000, true},    {5, 75001, true},
      {5, 74999, false}, {5, 75002, false}, {10, 1, false},      {10, 100000, true},
      {10, 1 << 29, false}, {10, 1 << 30, true}, {2, 512, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!PatternRefusal(c.type, c.b).empty(), c.refused) << c.type << " " << c.b;
  }
}

// Below its period a block is b - 1 consecutive source bytes (wrapping at
// the end of the source) from a piece start, then a zero byte.
TEST(PatternTest, SmallBlocksAreSourceRunsFromPieceStarts) {
  constexpr int32_t b = 512;
  std::vector<uint8_t> source(2 * b);
  // The source has no zero byte, so a zero in the output did not come from it. Its period of 251
  // keeps the runs from the listed starts distinct: starts 256 apart differ by 5 in phase.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i % 251 + 1);
  struct Case {
    int type;
    std::set<int32_t> starts;
  } cases[] = {
      {2, {}},  // every multiple of 9 below 505
      {5, {0, 256, 512, 768}},
      {10, {0, 512}},
  };
  // The last start is 504, whose run of 511 bytes ends inside the 1024-byte source.
  for (int32_t s = 0; s < 505; s += 9) cases[0].starts.insert(s);
  Prng prng(7);
  for (const Case& c : cases) {
    std::set<int32_t> seen;
    for (int rec = 0; rec < 400; ++rec) {
      // The 0xee fill makes a final byte that was not written fail the zero check.
      std::vector<uint8_t> out(b, 0xee);
      genPseudoRand(rec, c.type, source.data(), out.data(), b, prng);
      ASSERT_EQ(out[b - 1], 0);
      int32_t found = -1;
      for (int32_t start : c.starts) {
        bool match = true;
        for (int32_t i = 0; i < b - 1 && match; ++i) {
          match = out[i] == source[(start + i) % (2 * b)];
        }
        if (match) found = start;
      }
      ASSERT_GE(found, 0) << "type " << c.type << " record " << rec;
      seen.insert(found);
    }
    // Equality also demands that each listed start turned up within the 400 records.
    EXPECT_EQ(seen, c.starts) << "type " << c.type;
  }
}

// This record repeats one piece of 8768 bytes taken from source offset 17536, which is 2 * 8768.
// The three copies checked cover the first 26304 of the 32768 bytes.
TEST(PatternTest, RepeatedRecordOfRandLow) {
  constexpr int32_t b = 32768;
  std::vector<uint8_t> source(2 * b);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i % 255 + 1);
  source[17536 + 100] = 0;  // a zero byte cuts the piece short and pads it
  std::vector<uint8_t> out(b);
  Prng prng(3);
  genPseudoRand(5, 2, source.data(), out.data(), b, prng);
  for (int copy = 0; copy < 3; ++copy) {
    const uint8_t* piece = out.data() + copy * 8768;
    EXPECT_EQ(std::memcmp(piece, source.data() + 17536, 100), 0);
    EXPECT_TRUE(std::all_of(piece + 100, piece + 8768, [](uint8_t v) { return v == 0; }));
  }
  EXPECT_EQ(out[b - 1], 0);
}

}  // namespace
}  // namespace ruxo::tarnwell

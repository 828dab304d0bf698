/*
 * Checks how ProcessSpacemapRange turns an allocated or freed byte range of a spacemap dump into
 * bits of a metaslab bitmap. Bitmaps start zeroed and ranges are applied in order, so a later
 * range acts on what earlier ones left. Accepted ranges are checked by the block counts they
 * return and by the bits themselves; refused ones by their message and a bitmap that stays zero.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korbel/spacemap_parser.h"

namespace ruxo::korbel {
namespace {

constexpr uint64_t kBs = 4096;
constexpr uint64_t kStart = 3073;  // block of dump offset 0

// The lowest bit of byte 0 stands for kStart: block 3082 gives i = 9, which is bit 1 of byte 1.
// The block must not be below kStart, or the unsigned difference wraps.
bool Bit(const std::vector<uint8_t>& bitmap, uint64_t block) {
  uint64_t i = block - kStart;
  return (bitmap[i / 8] >> (i % 8)) & 1;
}

TEST(ProcessSpacemapRangeTest, LaterFreedRangeClearsPartOfAnAllocatedOne) {
  std::vector<uint8_t> bitmap(8, 0);
  uint64_t end = kStart + 64;
  // 0x10000 bytes are 16 blocks, 3073 to 3088; the 0x4000 bytes freed next are blocks 3077 to
  // 3080. Counts are per call, so freeing does not lower the 16 reported here.
  auto a = ProcessSpacemapRange(bitmap, 1, 0, 0x10000, kBs, kStart, end);
  ASSERT_TRUE(a.ok()) << a.err.message();
  auto f = ProcessSpacemapRange(bitmap, 0, 0x4000, 0x4000, kBs, kStart, end);
  ASSERT_TRUE(f.ok()) << f.err.message();
  EXPECT_EQ(a.value.allocated, 16u);
  EXPECT_EQ(a.value.freed, 0u);
  EXPECT_EQ(f.value.allocated, 0u);
  EXPECT_EQ(f.value.freed, 4u);
  for (uint64_t b = kStart; b < end; ++b) {
    bool want = (b >= 3073 && b <= 3076) || (b >= 3081 && b <= 3088);
    EXPECT_EQ(Bit(bitmap, b), want) << "block " << b;
  }
}

// Ranges that start and end inside bytes or cover whole bytes mark exactly
// their own bits, compared with a bit-by-bit model.
TEST(ProcessSpacemapRangeTest, MarksExactlyTheRangesBits) {
  std::vector<uint8_t> bitmap(64, 0);
  std::vector<bool> model(bitmap.size() * 8, false);
  struct Step {
    // 0 frees; 1 and 2 both mark as allocated.
    uint8_t type;
    uint64_t firstBit, count;
  };
  // Bits 3-202 start and end inside bytes, 9-13 stay within byte 1, 16-79 are bytes 2 to 9 whole,
  // 70-72 cross from byte 8 to byte 9, and 300-511 run to the bitmap's last bit.
  const Step steps[] = {{1, 3, 200}, {0, 9, 5}, {0, 16, 64}, {2, 70, 3},
                        {1, 300, 212}, {0, 301, 1}, {0, 500, 12}, {1, 0, 1}};
  for (const Step& s : steps) {
    auto r = ProcessSpacemapRange(bitmap, s.type, s.firstBit * kBs, s.count * kBs, kBs, kStart,
                                  kStart + model.size());
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value.allocated + r.value.freed, s.count);
    for (uint64_t i = s.firstBit; i < s.firstBit + s.count; ++i) model[i] = s.type != 0;
  }
  for (uint64_t i = 0; i < model.size(); ++i) {
    EXPECT_EQ(Bit(bitmap, kStart + i), model[i]) << "bit " << i;
  }
}

TEST(ProcessSpacemapRangeTest, RefusedRangesMarkNothing) {
  struct Case {
    const char* name;
    uint64_t offset, size, startBlock, endBlock;
    size_t bitmapBytes;
    std::string want;  // empty: accepted
  };
  // endBlock is exclusive: 8 blocks from 3073 end at 3080 and fit. Window and bitmap size are
  // separate limits: the 9-block range has room in its 2 bytes but not in the window, while block
  // 3081 is inside the last case's window but past its 1 byte.
  const Case cases[] = {
      {"last block endBlock-1 fits", 0, 8 * kBs, kStart, kStart + 8, 1, ""},
      {"one block further", 0, 9 * kBs, kStart, kStart + 8, 2,
       "Block range 3073-3081 doesn't fit in the bitmap, last block in bitmap: 3080\n"},
      {"offset unaligned", 100, kBs, kStart, kStart + 8, 1,
       "Range offset (100) is not multiple of block size"},
      {"size unaligned", 0, kBs + 1, kStart, kStart + 8, 1,
       "Range size (4097) is not multiple of block size"},
      {"size 0", 0, 0, kStart, kStart + 8, 1, ""},
      {"before startBlock", 0, kBs, kStart + 1, kStart + 9, 1,
       "Block range 3073-3073 starts before the bitmap, first block in bitmap: 3074\n"},
      {"window larger than bitmap", 8 * kBs, kBs, kStart, kStart + 64, 1,
       "Block range 3081-3081 lies past the bitmap's 1 bytes, which end at block 3080\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bitmap(c.bitmapBytes, 0);
    auto r = ProcessSpacemapRange(bitmap, 1, c.offset, c.size, kBs, c.startBlock, c.endBlock);
    EXPECT_EQ(r.err.message(), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(bitmap, std::vector<uint8_t>(c.bitmapBytes, 0));
    }
  }
  // With 1-byte blocks the last block can wrap past 2^64 - 1 to below the first.
  std::vector<uint8_t> bitmap(8, 0);
  // The first block is 2^64 - 9, and 20 blocks from there end at 2^64 + 10, which wraps to 10.
  // Comparing only that 10 with endBlock would let the range through.
  auto wrapped = ProcessSpacemapRange(bitmap, 1, UINT64_MAX - kDumpOffsetBase - 9, 20, 1, 1,
                                      UINT64_MAX);
  EXPECT_EQ(wrapped.err.message(),
            "Block range 18446744073709551607-10 doesn't fit in the bitmap, last block in "
            "bitmap: 18446744073709551614\n");
}

}  // namespace
}  // namespace ruxo::korbel

#include "ruxo/blockrecord/record_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ruxo/blockrecord/record_codec.h"

namespace ruxo::blockrecord {

// For comparing and printing in tests.
bool operator==(const Run& a, const Run& b) {
  return a.first == b.first && a.length == b.length && a.loc == b.loc;
}

void PrintTo(const Run& r, std::ostream* os) {
  *os << "(" << r.first << ", " << r.length << ", " << r.loc.object_dir_pointer << ", "
      << r.loc.object_id_pointer << ", " << r.loc.offset << ")";
}

namespace {

constexpr uint32_t kBs = 4096;
using Runs = std::vector<::ruxo::blockrecord::Run>;

std::vector<uint8_t> Image(const Runs& runs) {
  std::vector<uint8_t> out(kRunCountBytes + runs.size() * kRunEntryBytes);
  int n = static_cast<int>(kRunCountBytes);
  // writeRange returns the position after the entry it wrote, which is where the next run goes.
  for (const auto& r : runs) n = writeRange(out.data(), n, r.first, r.length, r.loc);
  be::PutU32(out.data(), static_cast<uint32_t>(runs.size()));
  return out;
}

// Takes the size apart from the buffer, which may be longer than the record in it. Size 0 means
// that no record was written, so the count must not be read from the filler bytes.
Runs DecodeRuns(const std::vector<uint8_t>& image, size_t size) {
  Runs out;
  if (size == 0) return out;
  uint32_t count = be::GetU32(image.data());
  EXPECT_EQ(size, kRunCountBytes + count * kRunEntryBytes);
  for (uint32_t k = 0; k < count; ++k) {
    out.push_back(ReadRun(image.data() + kRunCountBytes + k * kRunEntryBytes));
  }
  return out;
}

// Rebuilds image without `removed`, the list as GetBlocksForRecord gives it.
Runs Rebuild(const Runs& runs, const std::vector<uint64_t>& removed,
                         size_t* size = nullptr) {
  std::vector<uint8_t> image = Image(runs);
  std::vector<uint64_t> blocks(64);
  RecordBlocks listed = GetBlocksForRecord(image, blocks);
  EXPECT_EQ(listed.image_size, image.size());
  blocks.resize(listed.num_blocks);
  for (uint64_t& b : blocks) {
    if (std::find(removed.begin(), removed.end(), b) != removed.end()) b = 0;
  }
  std::vector<uint8_t> out(RecordSizeFor(blocks.size()), 0xAA);
  auto n = SerializeRecord(image, out, blocks, kBs);
  EXPECT_TRUE(n.ok()) << n.err.message();
  if (size != nullptr) *size = n.value;
  if (n.value == 0) {  // nothing written
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xAA));
  }
  return DecodeRuns(out, n.value);
}

TEST(SerializeRecordTest, RemovedBlockSplitsItsRun) {
  size_t size = 0;
  // Blocks 100 to 103 lie at offsets 0 to 12288. Without 101, block 102 starts a new run at 2 *
  // 4096 = 8192, and two runs take 4 + 2 * 24 = 52 bytes.
  EXPECT_EQ(Rebuild({{100, 4, {1, 2, 0}}}, {101}, &size),
            (Runs{{100, 1, {1, 2, 0}}, {102, 2, {1, 2, 8192}}}));
  EXPECT_EQ(size, 52u);
}

// A block extends the current run only if its number is one higher, its offset is one block size
// further and both object pointers match; the cases break these one at a time. In the wrap case
// block 11 lies at 0xFFFFF000 + 4096, which is 0 in 32 bits, and block 12 at 4096, so they still
// form one run.
TEST(SerializeRecordTest, RunsFormWhereBlocksOffsetsAndObjectsFollowOn) {
  struct Case {
    const char* name;
    Runs runs;
    std::vector<uint64_t> removed;
    Runs want;
  };
  const Case cases[] = {
      {"neighbouring runs are joined", {{10, 2, {1, 2, 0}}, {12, 2, {1, 2, 2 * kBs}}}, {},
       {{10, 4, {1, 2, 0}}}},
      {"a gap in block numbers", {{10, 2, {1, 2, 0}}, {13, 1, {1, 2, 2 * kBs}}}, {},
       {{10, 2, {1, 2, 0}}, {13, 1, {1, 2, 2 * kBs}}}},
      {"offsets not one block apart", {{10, 1, {1, 2, 0}}, {11, 1, {1, 2, 3 * kBs}}}, {},
       {{10, 1, {1, 2, 0}}, {11, 1, {1, 2, 3 * kBs}}}},
      {"another directory", {{10, 1, {1, 2, 0}}, {11, 1, {3, 2, kBs}}}, {},
       {{10, 1, {1, 2, 0}}, {11, 1, {3, 2, kBs}}}},
      {"another object", {{10, 1, {1, 2, 0}}, {11, 1, {1, 4, kBs}}}, {},
       {{10, 1, {1, 2, 0}}, {11, 1, {1, 4, kBs}}}},
      {"first and last removed", {{10, 5, {1, 2, 0}}}, {10, 14}, {{11, 3, {1, 2, kBs}}}},
      {"removal joins nothing across the gap", {{10, 3, {1, 2, 0}}}, {11},
       {{10, 1, {1, 2, 0}}, {12, 1, {1, 2, 2 * kBs}}}},
      {"offsets wrap at 2^32", {{10, 3, {1, 2, 0xFFFFF000}}}, {10}, {{11, 2, {1, 2, 0}}}},
      {"every block removed", {{10, 2, {1, 2, 0}}, {20, 1, {5, 6, 0}}}, {10, 11, 20}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rebuild(c.runs, c.removed), c.want) << c.name;
  }
}

TEST(RecordImageTest, ListsBlocksInStoredOrder) {
  std::vector<uint8_t> image = Image({{5, 2, {1, 1, 0}}, {9, 0, {1, 1, 0}}, {12, 1, {1, 1, 0}}});
  std::vector<uint64_t> blocks(8, 99);
  RecordBlocks listed = GetBlocksForRecord(image, blocks);
  EXPECT_EQ(listed.image_size, 4u + 3 * 24);
  EXPECT_EQ(listed.num_blocks, 3u);
  EXPECT_EQ(blocks, (std::vector<uint64_t>{5, 6, 12, 99, 99, 99, 99, 99}));
  EXPECT_EQ(GetBlocksForRecord(std::vector<uint8_t>(28, 0), blocks).image_size, 0u);
  // A buffer that is too small is filled, not overrun.
  std::vector<uint64_t> two(2);
  EXPECT_EQ(GetBlocksForRecord(image, two).num_blocks, 2u);
}

TEST(RecordImageTest, DamagedImagesAreRefused) {
  constexpr uint64_t kN = 16;  // record 2 holds blocks 32..47
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    std::string want;  // empty: accepted
  };
  // One run would need 4 + 24 = 28 bytes, but only the count is there.
  std::vector<uint8_t> countOnly(4);
  be::PutU32(countOnly.data(), 1);
  // The buffer has room for 17 runs, so it is the limit of one run per block that refuses it.
  std::vector<uint8_t> tooManyRuns(RecordSizeFor(kN + 1));
  be::PutU32(tooManyRuns.data(), kN + 1);
  // Runs must ascend without overlap and stay within 32 to 47: (40, 9) would end at 48. The huge
  // length shows that the end needs 64-bit arithmetic, since 40 + 4294967295 wraps to 39 in 32
  // bits and would seem to fit.
  const Case cases[] = {
      {"whole record", Image({{32, 16, {1, 1, 0}}}), ""},
      {"empty", {}, ""},
      {"zeros", std::vector<uint8_t>(3, 0), ""},
      {"short count", {0, 1}, "corrupt record 2: no room for its run count"},
      {"run past the bytes", countOnly, "corrupt record 2: 1 runs do not fit in 4 bytes"},
      {"more runs than blocks", tooManyRuns,
       "corrupt record 2: run count 17 exceeds 16 blocks per record"},
      {"run below the record", Image({{31, 1, {1, 1, 0}}}),
       "corrupt record 2: run 0 (31, 1) overlaps its predecessor or leaves [32, 47]"},
      {"run past the record", Image({{40, 9, {1, 1, 0}}}),
       "corrupt record 2: run 0 (40, 9) overlaps its predecessor or leaves [32, 47]"},
      {"huge length", Image({{40, 0xFFFFFFFF, {1, 1, 0}}}),
       "corrupt record 2: run 0 (40, 4294967295) overlaps its predecessor or leaves [32, 47]"},
      {"overlapping runs", Image({{32, 4, {1, 1, 0}}, {35, 1, {1, 1, 0}}}),
       "corrupt record 2: run 1 (35, 1) overlaps its predecessor or leaves [32, 47]"},
      {"descending runs", Image({{40, 1, {1, 1, 0}}, {33, 1, {1, 1, 0}}}),
       "corrupt record 2: run 1 (33, 1) overlaps its predecessor or leaves [32, 47]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckRecordImage(c.image, 2, kN).message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ruxo::blockrecord

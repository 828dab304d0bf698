// Restore devices: writes go into the clone data file, and reads alternate
// between the clone data file and the offloaded objects.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_fixture.h"

namespace ruxo::brevon {
namespace {

using testing::BlockBytes;
using testing::DeviceImage;
using testing::DriverFixture;
using testing::FirstDifference;
using testing::kBlockSize;

// These tests offload 40 blocks to a closed device, then read and write through a restore device
// opened over the result. Each change made through the device is mirrored in image_, so a later
// ExpectImage compares the device with what it should hold. SetUp must close the offload device
// before it opens the restore device, and every test ends by closing the latter. Block numbers
// start at 1, so block b begins at byte (b - 1) × 4096.
class DriverRestoreTest : public DriverFixture {
 protected:
  // Offloads blocks 1..40 and opens a restore device over them.
  void SetUp() override {
    DriverFixture::SetUp();
    std::shared_ptr<Driver> dev = MustOpen(OffloadSpec());
    ASSERT_NE(dev, nullptr);
    for (uint64_t b = 1; b <= 40; ++b) Put(*dev, image_, b, 1);
    ASSERT_TRUE(dev->Close(false).ok());
    // Kept as a member because CloneFileBytes takes the clone data file's path from it.
    restoreSpec_ = RestoreSpec();
    restore_ = MustOpen(restoreSpec_);
    ASSERT_NE(restore_, nullptr);
  }

  // Reads the file directly instead of through the device, so a match shows where a write landed.
  // Callers pass the device offset unchanged as the file offset.
  std::vector<uint8_t> CloneFileBytes(uint64_t offset, size_t n) {
    Result<UniqueFd> f = OpenFile(restoreSpec_.clonedatafile, O_RDONLY);
    EXPECT_TRUE(f.ok()) << f.err.message();
    std::vector<uint8_t> out(n);
    Result<size_t> got = PreadFull(f.value.get(), out.data(), n, static_cast<off_t>(offset));
    EXPECT_TRUE(got.ok() && got.value == n);
    return out;
  }

  DeviceImage image_{128 * kBlockSize};
  OpSpec restoreSpec_;
  std::shared_ptr<Driver> restore_;
};

TEST_F(DriverRestoreTest, WritesLandInTheCloneFileAndReadsSplitAroundThem) {
  // Blocks 22 and 23 at byte 21 × 4096 of the clone data file.
  std::vector<uint8_t> two = BlockBytes(22, 2);
  const std::vector<uint8_t> b23 = BlockBytes(23, 2);
  two.insert(two.end(), b23.begin(), b23.end());
  ASSERT_TRUE(Write(*restore_, 21 * kBlockSize, two).ok());
  image_.Put(21 * kBlockSize, two);
  EXPECT_EQ(FirstDifference(CloneFileBytes(21 * kBlockSize, two.size()), two, 21 * kBlockSize),
            "equal");
  // Never offloaded, written now.
  Put(*restore_, image_, 100, 1);

  const DriverStats& s = *restore_->GetCacheState().stats;
  struct ReadCase {
    const char* name;
    uint64_t first;
    uint32_t blocks;
    uint64_t splits;
  };
  // The last number is the expected growth of the split counter. Reading 8 blocks from 20 covers
  // 20-21 from objects, 22-23 from the clone file and 24-27 from objects again, yet counts as one
  // split, not two.
  const std::vector<ReadCase> cases = {
      {"objects, clone, objects", 20, 8, 1},
      {"clone only", 22, 2, 0},
      {"objects only", 1, 16, 0},
      {"clone, then never written", 100, 4, 1},
      {"never written", 110, 8, 0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across cases, so each case compares only its own increase.
    const uint64_t before = s.num_read_split_requests.load();
    ASSERT_NO_FATAL_FAILURE(ExpectImage(*restore_, image_, (c.first - 1) * kBlockSize,
                                        uint64_t{c.blocks} * kBlockSize));
    EXPECT_EQ(s.num_read_split_requests.load() - before, c.splits);
  }
  // Counted in blocks, not calls: 22 and 23 from the one two-block write, plus block 100.
  EXPECT_EQ(s.num_write_block_requests.load(), 3u);
  ASSERT_TRUE(restore_->Close(false).ok());
}

TEST_F(DriverRestoreTest, ReadsWithReadAheadAnnouncedMatchTheOffload) {
  // Starts at 1, 9, 17, 25 and 33. The last round announces runs from 41 and 49 too, past the 40
  // offloaded blocks, and ReadAhead must still succeed.
  for (uint64_t first = 1; first <= 40; first += 8) {
    // As the plug-in announces it: the read itself, then the next runs.
    ASSERT_TRUE(restore_->ReadAhead({first, first + 8, first + 16}, {8, 8, 8}).ok());
    ASSERT_NO_FATAL_FAILURE(ExpectImage(*restore_, image_, (first - 1) * kBlockSize, 8 * kBlockSize));
  }
  const DriverStats& s = *restore_->GetCacheState().stats;
  EXPECT_EQ(s.num_readahead_requests.load(), 5u);
  // Five rounds of three 8-block runs make 120 blocks.
  EXPECT_EQ(s.num_readahead_req_blocks.load(), 5u * 24);
  ASSERT_TRUE(restore_->Close(false).ok());
}

TEST_F(DriverRestoreTest, MisalignedWritesAreRefusedWithTheirMessages) {
  const std::vector<uint8_t> block = BlockBytes(1, 9);
  struct Refusal {
    uint64_t offset;
    uint32_t count;
    size_t bufSize;
    const char* message;
  };
  // Each case breaks one rule and satisfies the other two, so the message identifies the check
  // that refused it.
  const std::vector<Refusal> cases = {
      {100, 4096, 4096,
       "ERR: WriteRestoreBlocks: offset (100) doesn't fall on block size (4096) boundary \n"},
      {4096, 100, 100, "ERR: WriteRestoreBlocks: size (100) is not multiple of block size (4096)\n"},
      {4096, 4096, 100, "ERR: WriteRestoreBlocks: buf size (100) is not same as count (4096)\n"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.message);
    SharedBytes buf = SharedBytes::CopyOf(block.data(), c.bufSize);
    EXPECT_EQ(restore_->Pwrite(std::move(buf), c.count, c.offset).message(), c.message);
  }
  // 64 blocks take in the 40 offloaded ones and 24 never written, so a refused write that still
  // changed data there would show.
  ASSERT_NO_FATAL_FAILURE(ExpectImage(*restore_, image_, 0, 64 * kBlockSize));
  ASSERT_TRUE(restore_->Close(false).ok());
}

}  // namespace
}  // namespace ruxo::brevon

// Offload devices on real files: what is written is read back while the
// device runs (from queued copies, object files and the record index) and,
// after the close, by a restore device over the same index.
#include <filesystem>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block_map_objects.h"
#include "driver_fixture.h"

namespace ruxo::brevon {
namespace {

using testing::BlockBytes;
using testing::BlockMapObjects;
using testing::DeviceImage;
using testing::DriverFixture;
using testing::FileNames;
using testing::kBlockSize;
using testing::kObjectBlocks;
using testing::WaitFor;

class DriverOffloadTest : public DriverFixture {};

TEST_F(DriverOffloadTest, RoundTripServesNewestDataWhileRunningAndAfterRestore) {
  constexpr uint64_t kRange = 1000;  // blocks 1 .. kRange
  constexpr int kWrites = 9000;      // two full objects and a partial one
  DeviceImage image((kRange + 64) * kBlockSize);
  std::shared_ptr<Driver> dev = MustOpen(OffloadSpec());
  ASSERT_NE(dev, nullptr);

  std::mt19937_64 rng(7);
  std::vector<uint32_t> version(kRange + 1, 0);
  for (int i = 0; i < kWrites; ++i) {
    const uint64_t b = 1 + rng() % kRange;
    ASSERT_NO_FATAL_FAILURE(Put(*dev, image, b, ++version[b]));
    if (i % 700 == 0) {
      // A random aligned range, read while objects fill, close and index.
      const uint64_t first = 1 + rng() % (kRange - 64);
      const uint32_t blocks = 1 + static_cast<uint32_t>(rng() % 64);
      ASSERT_NO_FATAL_FAILURE(
          ExpectImage(*dev, image, (first - 1) * kBlockSize, uint64_t{blocks} * kBlockSize));
    }
  }
  // The full objects are written and indexed while the device runs; every
  // block, wherever it now lies, reads as its newest version.
  ASSERT_TRUE(WaitFor([&] { return dev->GetCacheState().num_created_objects >= 2; }));
  ASSERT_NO_FATAL_FAILURE(ExpectImage(*dev, image, 0, image.size(), 64 * kBlockSize));
  for (uint64_t b = 1; b <= kRange; b += 97) {
    // Single blocks, through the merge read of a partial write.
    std::vector<uint8_t> bytes(image.Block(b).begin(), image.Block(b).end());
    bytes[100] ^= 0xFF;
    ASSERT_TRUE(Write(*dev, (b - 1) * kBlockSize + 100, {&bytes[100], 1}).ok());
    image.PutBlock(b, bytes);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectImage(*dev, image, 0, image.size(), 64 * kBlockSize));

  ASSERT_TRUE(dev->Close(false).ok());
  const uint64_t written = kWrites + (kRange + 96) / 97;
  CacheState state = dev->GetCacheState();
  EXPECT_EQ(state.num_created_objects, (written + kObjectBlocks - 1) / kObjectBlocks);
  EXPECT_EQ(state.processed_data, written * kBlockSize);
  EXPECT_EQ(state.num_uploaded_objects, 0u);  // local objects stay where they are
  EXPECT_EQ(state.flush_errors, 0u) << state.first_flush_error;

  std::shared_ptr<Driver> restore = MustOpen(RestoreSpec());
  ASSERT_NE(restore, nullptr);
  // Unwritten blocks past the range read as zeros, without an error.
  ASSERT_NO_FATAL_FAILURE(ExpectImage(*restore, image, 0, image.size(), 256 * 1024));
  EXPECT_EQ(restore->GetCacheState().stats->num_read_zerodata_returns.load(), 0u);
  EXPECT_TRUE(restore->Close(false).ok());
}

TEST_F(DriverOffloadTest, NewestVersionWinsAcrossObjectsAndDevices) {
  constexpr uint64_t kFiller = 2000;
  DeviceImage image((kFiller + kObjectBlocks + 8) * kBlockSize);
  {
    std::shared_ptr<Driver> dev = MustOpen(OffloadSpec());
    ASSERT_NE(dev, nullptr);
    // First object: 7 and 8 once, 9 twice (it stands twice in the object),
    // then fillers up to the object's size.
    Put(*dev, image, 7, 1);
    Put(*dev, image, 8, 1);
    Put(*dev, image, 9, 1);
    Put(*dev, image, 9, 2);
    for (uint64_t b = kFiller; b < kFiller + kObjectBlocks - 4; ++b) Put(*dev, image, b, 1);
    // Second object: a newer 7.
    Put(*dev, image, 7, 2);
    ASSERT_TRUE(WaitFor([&] { return dev->GetCacheState().num_created_objects >= 1; }));
    ASSERT_NO_FATAL_FAILURE(ExpectImage(*dev, image, 0, 16 * kBlockSize));
    ASSERT_TRUE(dev->Close(false).ok());
  }
  {
    // An incremental offload over the same index: newer 7 and 8.
    std::shared_ptr<Driver> dev = MustOpen(OffloadSpec());
    ASSERT_NE(dev, nullptr);
    ASSERT_NO_FATAL_FAILURE(ExpectImage(*dev, image, 0, 16 * kBlockSize));
    Put(*dev, image, 7, 3);
    Put(*dev, image, 8, 2);
    ASSERT_TRUE(dev->Close(false).ok());
  }
  ASSERT_NO_FATAL_FAILURE(ExpectRestoredImage(image));
}

TEST_F(DriverOffloadTest, ObjectsWrittenTogetherAreIndexedInTheOrderTheyFilled) {
  // Every object holds a newer version of block 1. However many of them are
  // written at once, only indexing them in turn leaves the last one newest.
  constexpr uint32_t kObjects = 6;
  const uint64_t bytes = uint64_t{kObjects} * kObjectBlocks * kBlockSize;
  DeviceImage image(bytes);
  OpSpec offload = OffloadSpec();
  offload.size = bytes;
  std::shared_ptr<Driver> dev = MustOpen(std::move(offload));
  ASSERT_NE(dev, nullptr);
  uint64_t filler = 2;
  for (uint32_t v = 1; v <= kObjects; ++v) {
    Put(*dev, image, 1, v);
    std::vector<uint8_t> run;
    for (uint32_t i = 1; i < kObjectBlocks && filler <= bytes / kBlockSize; ++i, ++filler) {
      const std::vector<uint8_t> b = BlockBytes(filler, v);
      run.insert(run.end(), b.begin(), b.end());
    }
    const uint64_t at = (filler - run.size() / kBlockSize - 1) * kBlockSize;
    ASSERT_TRUE(Write(*dev, at, run).ok());
    image.Put(at, run);
  }
  ASSERT_TRUE(WaitFor([&] { return dev->GetCacheState().num_created_objects >= kObjects - 1; }));
  ASSERT_NO_FATAL_FAILURE(ExpectImage(*dev, image, 0, image.size(), 1 << 20));
  ASSERT_TRUE(dev->Close(false).ok());
  EXPECT_EQ(dev->GetCacheState().flush_errors, 0u);

  OpSpec restoreSpec = RestoreSpec();
  restoreSpec.size = bytes;
  std::shared_ptr<Driver> restore = MustOpen(std::move(restoreSpec));
  ASSERT_NE(restore, nullptr);
  ASSERT_NO_FATAL_FAILURE(ExpectImage(*restore, image, 0, image.size(), 1 << 20));
  EXPECT_TRUE(restore->Close(false).ok());
}

// Local objects are made ahead of need in the object directory, where
// nothing tells an empty one from a real one: a close or an abort leaves
// there exactly the objects the block map names, each holding its blocks.
TEST_F(DriverOffloadTest, ACloseLeavesOnlyTheObjectsTheBlockMapNames) {
  constexpr uint64_t kBlocks = 2 * kObjectBlocks + 100;  // two full objects and a partial one
  DeviceImage image(kBlocks * kBlockSize);
  uint32_t version = 0;
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "close");
    OpSpec spec = OffloadSpec();
    spec.backend.objectdir = abort ? "aborted" : "closed";
    const std::string objects = PathJoin({objectRoot_, spec.backend.objectdir});
    std::filesystem::create_directories(objects);
    const std::string blockmap_file = spec.metadata.blockmap_file;
    std::shared_ptr<Driver> dev = MustOpen(std::move(spec));
    ASSERT_NE(dev, nullptr);
    // Eight ready and one more waiting to be queued.
    ASSERT_TRUE(WaitFor([&] { return FileNames(objects).size() >= 9; }));
    ASSERT_TRUE(PutBlocks(*dev, &image, 1, kBlocks, ++version).ok());
    ASSERT_TRUE(dev->Close(abort).ok());
    EXPECT_EQ(dev->GetCacheState().num_created_objects, 3u);
    const std::set<std::string> named = BlockMapObjects(blockmap_file);
    EXPECT_EQ(named.size(), 3u);
    EXPECT_EQ(FileNames(objects), named);
  }
  // The objects kept are the ones the blocks went into.
  ASSERT_NO_FATAL_FAILURE(ExpectRestoredImage(image));
}

TEST_F(DriverOffloadTest, UnmapForgetsWholeBlocksOfTheRange) {
  DeviceImage image(32 * kBlockSize);
  {
    std::shared_ptr<Driver> dev = MustOpen(OffloadSpec());
    ASSERT_NE(dev, nullptr);
    for (uint64_t b = 1; b <= 10; ++b) Put(*dev, image, b, 1);
    ASSERT_TRUE(dev->Close(false).ok());
  }
  {
    std::shared_ptr<Driver> dev = MustOpen(OffloadSpec());
    ASSERT_NE(dev, nullptr);
    // 10000 bytes are two whole blocks: 2 and 3.
    ASSERT_TRUE(dev->Unmap(4096, 10000).ok());
    // Less than a block removes nothing.
    ASSERT_TRUE(dev->Unmap(5 * 4096, 4095).ok());
    // An unaligned start counts from the block holding it: block 7.
    ASSERT_TRUE(dev->Unmap(6 * 4096 + 100, 4096).ok());
    const std::vector<uint8_t> zeros(kBlockSize, 0);
    for (uint64_t b : {2, 3, 7}) image.PutBlock(b, zeros);
    ASSERT_NO_FATAL_FAILURE(ExpectImage(*dev, image, 0, image.size()));
    const DriverStats& s = *dev->GetCacheState().stats;
    EXPECT_EQ(s.num_unmap_requests.load(), 3u);
    EXPECT_EQ(s.num_unmap_block_requests.load(), 3u);
    EXPECT_EQ(s.num_unmap_errors.load(), 0u);
    ASSERT_TRUE(dev->Close(false).ok());
  }
  ASSERT_NO_FATAL_FAILURE(ExpectRestoredImage(image));
}

struct SpecialCase {
  const char* name;
  bool abort;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.name; }

class DriverSpecialBlockTest : public DriverFixture,
                               public ::testing::WithParamInterface<SpecialCase> {};

TEST_P(DriverSpecialBlockTest, DirtySpecialBlocksReachTheIndexOnlyOnAPlainClose) {
  const bool abort = GetParam().abort;
  DeviceImage image(16 * kBlockSize);
  {
    OpSpec spec = OffloadSpec();
    spec.special_blocks = {{5, 2}, {6, 1}};  // 5 and 6
    std::shared_ptr<Driver> dev = MustOpen(spec);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->GetCacheState().stats->num_special_cache_entries.load(), 2u);
    Put(*dev, image, 1, 1);
    Put(*dev, image, 5, 1);  // held in memory, dirty
    Put(*dev, image, 5, 2);
    ASSERT_NO_FATAL_FAILURE(ExpectImage(*dev, image, 0, image.size()));  // 6 is held clean
    const DriverStats& s = *dev->GetCacheState().stats;
    EXPECT_EQ(s.num_special_cache_writes.load(), 1u);
    EXPECT_EQ(s.num_special_cache_write_hits.load(), 1u);
    EXPECT_EQ(s.num_special_cache_reads.load(), 1u);  // 6, read as zeros
    EXPECT_EQ(s.num_special_cache_read_hits.load(), 1u);
    ASSERT_TRUE(dev->Close(abort).ok());
    EXPECT_EQ(s.num_special_cache_entries.load(), 2u);  // the held ones now
    const std::string log = DeviceLogs();
    if (abort) {
      EXPECT_NE(log.find("INFO: Will not flush special blocks\n"), std::string::npos);
      image.PutBlock(5, std::vector<uint8_t>(kBlockSize, 0));
    } else {
      EXPECT_NE(log.find("INFO: Number of dirty special blocks: 1\n"), std::string::npos);
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectRestoredImage(image));
}

INSTANTIATE_TEST_SUITE_P(CloseKinds, DriverSpecialBlockTest,
                         ::testing::Values(SpecialCase{"close", false}, SpecialCase{"abort", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ruxo::brevon

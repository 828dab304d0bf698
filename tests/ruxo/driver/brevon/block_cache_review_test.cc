// Block cache behaviour at the edges: a construction that fails after its
// worker threads are running, a read-ahead answer that goes stale once the
// announced block reaches the record index, and mismatched read-ahead lists.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "block_cache_fixture.h"
#include "common/logger.h"
#include "driver_fixture.h"
#include "logutil/log_util.h"
#include "ruxo/driver/brevon/block_cache.h"
#include "support/process_threads.h"

namespace ruxo::brevon {
namespace {

using testing::BlockBytes;
using testing::DriverFixture;
using testing::kBlockSize;
using testing::kObjectBlocks;
using ruxo::testing::ThreadCount;
using testing::WaitFor;

class BlockCacheReviewTest : public DriverFixture {};

// The download handler is built after the flush and statistics threads are
// running; its failure must end them and free the index store again.
TEST_F(BlockCacheReviewTest, ConstructionFailingAfterItsThreadsStartedEndsThem) {
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "offload");
    if (restore) {
      // A restore needs an index store that an offload started.
      std::shared_ptr<Driver> first = MustOpen(OffloadSpec());
      ASSERT_NE(first, nullptr);
      ASSERT_TRUE(first->Close(false).ok());
    }
    OpSpec spec = restore ? RestoreSpec() : OffloadSpec();
    parseConfig(spec);
    ASSERT_TRUE(validate(spec).ok());
    // Validation made the object cache file; without it the download
    // handler cannot map its cache.
    ASSERT_EQ(::unlink(spec.metadata.object_cache_file.c_str()), 0);

    Result<std::unique_ptr<LineLogger>> log =
        LineLogger::OpenFile(dir_.File(restore ? "restore.log" : "offload.log"), 0600, true);
    ASSERT_TRUE(log.ok()) << log.err.message();
    Result<std::unique_ptr<logutil::LogUtil>> started = logutil::NewLogUtil(*log.value, 100, 1);
    ASSERT_TRUE(started.ok()) << started.err.message();
    std::unique_ptr<logutil::LogUtil> mlog = std::move(started.value);
    const size_t threads = ThreadCount();
    Result<std::unique_ptr<BlockCache>> bc = NewBlockCache(log.value.get(), mlog.get(), nullptr, spec);
    ASSERT_FALSE(bc.ok());
    EXPECT_EQ(ThreadCount(), threads);
    mlog->Close();

    // The index store's lock is free: the next device opens it at once.
    std::shared_ptr<Driver> next = MustOpen(restore ? RestoreSpec() : OffloadSpec());
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->Close(false).ok());
  }
}

// The close thread is the last one a construction starts, after the
// pre-creation thread: when it cannot be had, the pipeline is stopped
// without a drain, and the object files made ahead of need, which no block
// reached, are removed with it.
TEST_F(BlockCacheReviewTest, APipelineStoppedWithoutADrainRemovesItsPreCreatedFiles) {
  OpSpec spec = OffloadSpec();
  parseConfig(spec);
  ASSERT_TRUE(validate(spec).ok());
  Result<std::unique_ptr<LineLogger>> log = LineLogger::OpenFile(dir_.File("pipeline.log"), 0600, true);
  ASSERT_TRUE(log.ok()) << log.err.message();
  Result<std::unique_ptr<logutil::LogUtil>> started = logutil::NewLogUtil(*log.value, 100, 1);
  ASSERT_TRUE(started.ok()) << started.err.message();
  std::unique_ptr<logutil::LogUtil> mlog = std::move(started.value);
  BlockLedger ledger(spec.options.blocksize_bytes, spec.options.objectsize_num_blocks);
  CloneFile clone(spec.options.blocksize_bytes, mlog.get());
  DeviceIndex index;
  BlockCacheCounters counters;
  const std::string objects = PathJoin({objectRoot_, kObjectDir});
  {
    OffloadPipeline pipeline(spec, log.value.get(), mlog.get(), ledger, clone, index, counters);
    ASSERT_TRUE(pipeline.StartOffloadThreads().ok());
    // Eight ready and one more waiting to be queued.
    ASSERT_TRUE(WaitFor([&] { return testing::FileNames(objects).size() >= 9; }));
    pipeline.Stop();
    EXPECT_EQ(testing::FileNames(objects), std::set<std::string>{});
  }
  mlog->Close();
  std::ifstream in(dir_.File("pipeline.log"));
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("INFO: Removed 9 pre-created object files that no block went into\n"),
            std::string::npos)
      << logged;
}

// A block announced for read-ahead while it is only queued is remembered as
// absent from the index; once its object is recorded (and, with local object
// files, its staged location dropped) a read must still return its data.
TEST_F(BlockCacheReviewTest, ReadAheadBeforeTheBlockIsIndexedDoesNotHideItsData) {
  std::shared_ptr<Driver> dev = MustOpen(OffloadSpec());
  ASSERT_NE(dev, nullptr);
  const std::vector<uint8_t> first = BlockBytes(1, 7);
  ASSERT_TRUE(WriteBlock(*dev, 1, first).ok());
  ASSERT_TRUE(dev->ReadAhead({1}, {1}).ok());
  // Fill the rest of the object so that the close step records it.
  std::vector<uint8_t> rest(size_t{kObjectBlocks - 1} * kBlockSize);
  for (uint64_t b = 2; b <= kObjectBlocks; ++b) {
    const std::vector<uint8_t> one = BlockBytes(b, 1);
    std::copy(one.begin(), one.end(), rest.begin() + static_cast<long>((b - 2) * kBlockSize));
  }
  ASSERT_TRUE(Write(*dev, kBlockSize, rest).ok());
  ASSERT_TRUE(WaitFor([&] { return dev->GetCacheState().num_created_objects >= 1; }));
  // The index update and the drop of the staged locations follow the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  Result<MallocBuffer> got = dev->Pread(kBlockSize, 0);
  ASSERT_TRUE(got.ok()) << got.err.message();
  ASSERT_EQ(got.value.size(), kBlockSize);
  EXPECT_EQ(testing::FirstDifference({got.value.data(), kBlockSize}, first, 0), "equal");
  // A run of blocks through the same path.
  Result<MallocBuffer> run = dev->Pread(4 * kBlockSize, 0);
  ASSERT_TRUE(run.ok()) << run.err.message();
  EXPECT_EQ(testing::FirstDifference({run.value.data(), kBlockSize}, first, 0), "equal");
  EXPECT_TRUE(dev->Close(false).ok());
}

// The download handler refuses lists of different lengths; the driver hands
// both over as they are instead of silently dropping entries.
TEST_F(BlockCacheReviewTest, MismatchedReadAheadListsAreRefused) {
  std::shared_ptr<Driver> dev = MustOpen(OffloadSpec());
  ASSERT_NE(dev, nullptr);
  EXPECT_FALSE(dev->ReadAhead({1, 9}, {8}).ok());
  const DriverStats& s = *dev->GetCacheState().stats;
  EXPECT_EQ(s.num_readahead_requests.load(), 1u);
  EXPECT_EQ(s.num_readahead_req_blocks.load(), 8u);
  EXPECT_TRUE(dev->ReadAhead({1, 9}, {8, 8}).ok());
  EXPECT_TRUE(dev->Close(false).ok());
}

// A run of blocks handed over at once counts like block-by-block writes:
// the first refused block ends it and the blocks after it are not requested.
TEST_F(BlockCacheReviewTest, RefusedRunCountsOnlyTheBlocksItReached) {
  OpSpec spec = OffloadSpec();
  spec.special_blocks = {BlockRange{.start = 20, .count = 1}};
  parseConfig(spec);
  ASSERT_TRUE(validate(spec).ok());
  testing::OpenedBlockCache opened(spec, dir_.File("run.log"));
  ASSERT_NE(opened.cache(), nullptr);
  BlockCache& bc = *opened.cache();

  SharedBytes data = SharedBytes::CopyOf(BlockBytes(20, 1).data(), kBlockSize);
  const std::vector<BytesView> three = {data.View(), data.View(), data.View()};
  // Once an object file could not be written: the special block 20 is
  // still held, block 21 is refused, block 22 is never reached.
  bc.counters().set_disk_cache_errors(1);
  Error refused = bc.WriteRun(20, three);
  EXPECT_EQ(refused.message(), "Returning error because there are already flush errors...\n");
  EXPECT_EQ(bc.Stats().num_write_block_requests.load(), 2u);
  EXPECT_EQ(bc.Stats().num_special_cache_writes.load(), 1u);
  bc.counters().set_disk_cache_errors(0);

  ASSERT_TRUE(bc.Close(false).ok());
  Error check = bc.ledger().CheckInvariants();
  EXPECT_TRUE(check.ok()) << check.message();
  Error after = bc.WriteRun(30, three);
  EXPECT_EQ(after.message(), "Write(30) called after gateway instance is closed");
  EXPECT_EQ(bc.Stats().num_write_block_requests.load(), 3u);
  EXPECT_EQ(bc.Stats().num_device_writes_after_close.load(), 1u);
  // A second close does not run the shutdown again.
  EXPECT_FALSE(bc.Close(false).ok());
}

// Dropping a closed driver writes nothing more to its device log.
TEST_F(BlockCacheReviewTest, DroppingAClosedDriverLogsNothingMore) {
  std::shared_ptr<Driver> dev = MustOpen(OffloadSpec());
  ASSERT_NE(dev, nullptr);
  ASSERT_TRUE(dev->Close(false).ok());
  dev.reset();
  EXPECT_EQ(Count(DeviceLogs(), "INFO: Driver is already closed"), 0u);
}

}  // namespace
}  // namespace ruxo::brevon

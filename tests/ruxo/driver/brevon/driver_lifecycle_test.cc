// The life of a device: what it refuses after its close, the refusal of
// ordinary writes once an object file could not be written, and a
// construction that fails and leaves nothing behind that would stop the same
// specification from being posted again.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "support/process_threads.h"
#include "support/resource_limit.h"
#include "support/subprocess.h"

namespace ruxo::brevon {
namespace {

using testing::BlockBytes;
using testing::DeviceImage;
using testing::DriverFixture;
using testing::kBlockSize;
using testing::kObjectBlocks;
using ruxo::testing::OpenDescriptors;
using ruxo::testing::SettledThreadCount;
using testing::WaitFor;

class DriverLifecycleTest : public DriverFixture {};

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

constexpr const char* kAfterClose = "called after gateway instance is closed";

TEST_F(DriverLifecycleTest, IoAfterCloseIsRefusedInBothDirections) {
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "offload");
    OpSpec spec = restore ? RestoreSpec() : OffloadSpec();
    std::shared_ptr<Driver> dev = MustOpen(spec);
    ASSERT_NE(dev, nullptr);
    const std::vector<uint8_t> block = BlockBytes(3, 1);
    ASSERT_TRUE(WriteBlock(*dev, 3, block).ok());
    ASSERT_TRUE(dev->Close(false).ok());

    Result<MallocBuffer> read = dev->Pread(2 * kBlockSize, 2 * kBlockSize);
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(EndsWith(read.err.message(), kAfterClose)) << read.err.message();
    Error write = WriteBlock(*dev, 3, block);
    ASSERT_FALSE(write.ok());
    EXPECT_TRUE(EndsWith(write.message(), kAfterClose)) << write.message();
    if (!restore) {
      // A partial block needs a merge read first; that is refused too.
      Error partial = Write(*dev, 100, {block.data(), 10});
      EXPECT_TRUE(EndsWith(partial.message(), kAfterClose)) << partial.message();
    }
    // Read-ahead and unmap pass the same gate: nothing reaches the closed
    // download handler or index.
    Error readAhead = dev->ReadAhead({1, 9}, {8, 8});
    EXPECT_TRUE(EndsWith(readAhead.message(), kAfterClose)) << readAhead.message();
    Error unmap = dev->Unmap(0, 4 * kBlockSize);
    EXPECT_TRUE(EndsWith(unmap.message(), kAfterClose)) << unmap.message();

    const DriverStats& s = *dev->GetCacheState().stats;
    EXPECT_GE(s.num_device_reads_after_close.load(), 1u);
    EXPECT_GE(s.num_device_writes_after_close.load(), 1u);
    // A second close only notes that the device is closed.
    EXPECT_TRUE(dev->Close(false).ok());
    EXPECT_TRUE(dev->Close(true).ok());
    EXPECT_NE(DeviceLogs().find("INFO: Driver is already closed\n"), std::string::npos);
  }
}

TEST_F(DriverLifecycleTest, ReadsAfterCloseAnswerZerosWithoutPropagation) {
  OpSpec spec = OffloadSpec();
  spec.options.propagate_device_read_errors = false;
  std::shared_ptr<Driver> dev = MustOpen(spec);
  ASSERT_NE(dev, nullptr);
  ASSERT_TRUE(WriteBlock(*dev, 1, BlockBytes(1, 1)).ok());
  ASSERT_TRUE(dev->Close(false).ok());
  Result<MallocBuffer> read = dev->Pread(kBlockSize, 0);
  ASSERT_TRUE(read.ok()) << read.err.message();
  ASSERT_EQ(read.value.size(), kBlockSize);
  EXPECT_EQ(std::count(read.value.data(), read.value.data() + kBlockSize, 0), kBlockSize);
  EXPECT_EQ(dev->GetCacheState().stats->num_read_zerodata_returns.load(), 1u);
}

TEST_F(DriverLifecycleTest, AFailedObjectFileWriteRefusesOrdinaryWritesForGood) {
  OpSpec spec = OffloadSpec();
  spec.special_blocks = {{100000, 1}};
  std::shared_ptr<Driver> dev = MustOpen(spec);
  ASSERT_NE(dev, nullptr);
  DeviceImage image((kObjectBlocks + 1) * kBlockSize);
  {
    // Object data lies past the first MiB of its file, so writing the first
    // full object fails.
    ruxo::testing::FileSizeLimit limit(1 << 20);
    ASSERT_TRUE(limit.ok());
    for (uint64_t b = 1; b <= kObjectBlocks; ++b) Put(*dev, image, b, 1);
    ASSERT_TRUE(WaitFor([&] { return dev->GetCacheState().flush_errors >= 1; }));
  }
  CacheState state = dev->GetCacheState();
  EXPECT_NE(state.first_flush_error, "");
  EXPECT_EQ(state.num_created_objects, 0u);

  // The latch outlives the cause.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Error refused = WriteBlock(*dev, kObjectBlocks + 1, BlockBytes(kObjectBlocks + 1, 1));
    EXPECT_EQ(refused.message(), "Returning error because there are already flush errors...\n");
  }
  // Special blocks are held whatever the flush errors say.
  EXPECT_TRUE(WriteBlock(*dev, 100000, BlockBytes(100000, 1)).ok());
  // The blocks whose object could not be written are still served.
  ASSERT_NO_FATAL_FAILURE(ExpectImage(*dev, image, 0, image.size()));
  // The close does not pass the lost object off as success.
  Error closed = dev->Close(false);
  EXPECT_NE(closed.message().find("1 failures of the offload pipeline were counted (first: "),
            std::string::npos)
      << closed.message();
}

// The lowest descriptor number not in use.
int LowestFreeDescriptor() {
  int fd = 0;
  while (::fcntl(fd, F_GETFD) != -1) ++fd;
  return fd;
}

TEST_F(DriverLifecycleTest, APreCreationFailingForLackOfDescriptorsNamesTheCause) {
  // UBSan's checks open a pipe to probe memory, and report every probe that
  // finds no descriptor as a fault of the code under test.
  if (ruxo::testing::kSanitizedBuild) GTEST_SKIP() << "the sanitizers need descriptors the limit takes away";
  std::shared_ptr<Driver> dev = MustOpen(OffloadSpec());
  ASSERT_NE(dev, nullptr);
  // Nine object files are ready (eight queued, one waiting to be); from
  // now on no descriptor is to be had.
  const auto objects = PathJoin({objectRoot_, kObjectDir});
  auto files = [&] {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(objects), {}));
  };
  ASSERT_TRUE(WaitFor([&] { return files() >= 9; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    ruxo::testing::ResourceLimit no_more_files(RLIMIT_NOFILE, LowestFreeDescriptor());
    ASSERT_TRUE(no_more_files.ok());
    // One block more than the ready files hold.
    ASSERT_TRUE(PutBlocks(*dev, nullptr, 1, 9 * kObjectBlocks + 1, 1).ok());
    ASSERT_TRUE(WaitFor([&] { return dev->GetCacheState().flush_errors >= 1; }));
  }
  const std::string cause = "Error in creating new object file data: open " + objects + "/";
  CacheState state = dev->GetCacheState();
  EXPECT_EQ(state.first_flush_error.rfind(cause, 0), 0u) << state.first_flush_error;
  EXPECT_NE(state.first_flush_error.find("Too many open files"), std::string::npos)
      << state.first_flush_error;
  Error closed = dev->Close(false);
  EXPECT_NE(closed.message().find("(first: " + cause), std::string::npos) << closed.message();
  EXPECT_NE(closed.message().find("Too many open files"), std::string::npos) << closed.message();
}

TEST_F(DriverLifecycleTest, AnAbortReachesUploadsThatHoldUpAWaitingWriter) {
  // Nothing listens on the endpoint: every upload attempt fails and waits a
  // second before the next. One upload thread and room for one object in
  // each queue, so a writer soon waits on a full dirty-block queue.
  OpSpec spec = OffloadSpec();
  spec.backend.offloadfmt = std::string(kFormatCloudObjects);
  spec.backend.endpoint = "http://127.0.0.1:1";
  spec.backend.accesskey = "key";
  spec.backend.secretkey = "secret";
  spec.backend.bucketname = "bucket";
  spec.backend.provider = "s3";
  spec.backend.objectroot = "root";
  spec.options.offload_num_threads = 1;
  spec.options.diskcache_num_objects = 1;
  spec.options.cloud_num_write_attempts = 30;
  spec.options.cloud_write_retry_interval_secs = 1;
  std::shared_ptr<Driver> dev = MustOpen(spec);
  ASSERT_NE(dev, nullptr);

  std::atomic<uint64_t> written{0};
  Error refused;
  std::thread writer([&] {
    const std::vector<uint8_t> block = BlockBytes(1, 1);
    for (uint64_t b = 1; (refused = WriteBlock(*dev, b, block)).ok(); ++b) written.fetch_add(1);
  });
  // The writer is stuck once its count stops moving.
  uint64_t seen = 0;
  ASSERT_TRUE(WaitFor([&] {
    const uint64_t now = written.load();
    const bool stuck = now > 4 * kObjectBlocks && now == seen;
    seen = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return stuck;
  }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(dev->Close(true).ok());
  const auto took = std::chrono::steady_clock::now() - start;
  writer.join();
  // The writer went on until the close refused it.
  EXPECT_TRUE(EndsWith(refused.message(), kAfterClose)) << refused.message();
  // Each upload gives up at its next attempt; without the abort the uploads
  // would take their 30 attempts each.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(dev->GetCacheState().num_uploaded_objects, 0u);
}

struct BrokenSpec {
  const char* name;
  void (*breakIt)(OpSpec& spec, const std::string& missingDir);
};

TEST_F(DriverLifecycleTest, AFailedConstructionReleasesWhatItMade) {
  const std::string missing = dir_.File("no-such-dir");
  const std::vector<BrokenSpec> cases = {
      {"no offload chunk size", [](OpSpec& s, const std::string&) { s.options.offload_chunk_size = 0; }},
      {"no room for a cache chunk",
       [](OpSpec& s, const std::string&) { s.options.offload_cache_blocks = 8; }},
      // Fails after the index is open and the object directory registered.
      {"block map file in a missing directory",
       [](OpSpec& s, const std::string& d) { s.metadata.blockmap_file = d + "/bmap"; }},
  };
  // A first device starts the index store, so the later ones share it.
  std::shared_ptr<Driver> first = MustOpen(OffloadSpec());
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->Close(false).ok());
  first.reset();

  for (const BrokenSpec& c : cases) {
    SCOPED_TRACE(c.name);
    OpSpec spec = OffloadSpec();
    c.breakIt(spec, missing);
    const size_t fds = OpenDescriptors();
    const size_t threads = SettledThreadCount();
    Result<std::shared_ptr<Driver>> failed = Driver::NewDriver(spec);
    ASSERT_FALSE(failed.ok());
    // The log file, the message log's thread and every worker are gone.
    EXPECT_EQ(OpenDescriptors(), fds);
    EXPECT_EQ(SettledThreadCount(), threads);
    // Posting the same specification again meets the same refusal, not a
    // file left behind or the index store's lock.
    Result<std::shared_ptr<Driver>> again = Driver::NewDriver(spec);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.err.message(), failed.err.message());
  }
  // The index store is free for the next device.
  std::shared_ptr<Driver> next = MustOpen(OffloadSpec());
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->Close(false).ok());
}

// A thread dump tells the device's workers apart by their job.
TEST_F(DriverLifecycleTest, WorkerThreadsAreNamedByTheirJob) {
  const std::vector<std::pair<std::string, size_t>> jobs = {
      {"ruxo-flush", 1},      {"ruxo-statistics", 1}, {"ruxo-upload", 2},
      {"ruxo-pre-create", 1}, {"ruxo-close", 1},      {"ruxo-download", 3},
  };
  std::vector<size_t> before;
  for (const auto& [name, count] : jobs) before.push_back(ruxo::testing::ThreadsNamed(name));
  OpSpec spec = OffloadSpec();
  ASSERT_EQ(spec.options.offload_num_threads, 2);
  ASSERT_EQ(spec.options.download_num_threads, 3);
  std::shared_ptr<Driver> dev = MustOpen(spec);
  ASSERT_NE(dev, nullptr);
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(ruxo::testing::ThreadsNamed(jobs[i].first), before[i] + jobs[i].second) << jobs[i].first;
  }
  EXPECT_TRUE(dev->Close(false).ok());
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(ruxo::testing::ThreadsNamed(jobs[i].first), before[i]) << jobs[i].first;
  }
}

// The object cache file is allocated whole while a device specification is
// checked; a refusal after that removes the file it made, and leaves alone
// one that an earlier device left for reuse.
TEST_F(DriverLifecycleTest, ARefusedCreationRemovesTheObjectCacheFileItMade) {
  const std::vector<BrokenSpec> cases = {
      {"no room for a cache chunk",
       [](OpSpec& s, const std::string&) { s.options.offload_cache_blocks = 8; }},
      {"block map file already there", [](OpSpec& s, const std::string& existing) {
         s.metadata.blockmap_file = existing;
       }},
  };
  const std::string existing = dir_.File("existing");
  std::ofstream(existing) << "x";
  for (const BrokenSpec& c : cases) {
    SCOPED_TRACE(c.name);
    OpSpec fresh = OffloadSpec();
    fresh.metadata.object_cache_file = dir_.File("fresh.objcache");
    c.breakIt(fresh, existing);
    ASSERT_FALSE(Driver::NewDriver(fresh).ok());
    EXPECT_FALSE(std::filesystem::exists(fresh.metadata.object_cache_file));

    OpSpec reused = OffloadSpec();
    c.breakIt(reused, existing);
    reused.metadata.object_cache_file = dir_.File("reused.objcache");
    std::ofstream(reused.metadata.object_cache_file).close();
    std::filesystem::resize_file(reused.metadata.object_cache_file,
                                 uint64_t{reused.options.offload_cache_blocks} * kBlockSize);
    ASSERT_FALSE(Driver::NewDriver(reused).ok());
    EXPECT_TRUE(std::filesystem::exists(reused.metadata.object_cache_file));
  }
}

}  // namespace
}  // namespace ruxo::brevon

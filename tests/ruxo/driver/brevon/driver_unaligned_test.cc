// Byte-addressed requests that do not fall on block boundaries: partial
// blocks of a write are merged with the block's current data wherever it
// lies, the caller's buffer stays as it was, and misaligned reads fail (or
// answer zeros) with the driver's messages.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_fixture.h"

namespace ruxo::brevon {
namespace {

using testing::BlockBytes;
using testing::DeviceImage;
using testing::DriverFixture;
using testing::kBlockSize;

struct WriteCase {
  const char* name;
  uint64_t offset;
  uint32_t count;
  uint64_t mergeReads;   // blocks read to merge a partial block
  uint64_t blockWrites;  // blocks handed to the block cache
};

const std::vector<WriteCase> kWriteCases = {
    {"inside one block", 5000, 100, 1, 1},
    {"partial head and tail", 2048, 8192, 2, 3},
    {"three whole blocks", 0, 12288, 0, 3},
    {"one whole block", 8192, 4096, 0, 1},
    {"aligned start, short", 4096, 1000, 1, 1},
    {"partial head, aligned end", 2048, 6144, 1, 2},
    {"aligned start, partial tail", 4096, 4106, 1, 2},
    {"partial head, many middle blocks", 4000, 5 * 4096, 2, 6},
};

std::vector<uint8_t> Pattern(uint32_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

class DriverUnalignedTest : public DriverFixture {
 protected:
  // Runs every case on `dev`, over blocks 1..8 holding `image`.
  static void RunWriteCases(Driver& dev, DeviceImage& image);
};

void DriverUnalignedTest::RunWriteCases(Driver& dev, DeviceImage& image) {
  uint8_t seed = 1;
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> data = Pattern(c.count, seed++);
    SharedBytes buf = SharedBytes::CopyOf(data.data(), data.size());
    const SharedBytes kept = buf;  // the same allocation, to look at afterwards
    const DriverStats& s = *dev.GetCacheState().stats;
    const uint64_t reads = s.num_read_block_requests.load();
    const uint64_t writes = s.num_write_block_requests.load();
    ASSERT_TRUE(dev.Pwrite(std::move(buf), c.count, c.offset).ok());
    EXPECT_EQ(s.num_read_block_requests.load() - reads, c.mergeReads);
    EXPECT_EQ(s.num_write_block_requests.load() - writes, c.blockWrites);
    EXPECT_EQ(std::vector<uint8_t>(kept.data(), kept.data() + kept.size()), data);
    image.Put(c.offset, data);
    ASSERT_NO_FATAL_FAILURE(ExpectImage(dev, image, 0, image.size()));
  }
}

TEST_F(DriverUnalignedTest, PartialBlocksMergeWithQueuedCopies) {
  DeviceImage image(8 * kBlockSize);
  std::shared_ptr<Driver> dev = MustOpen(OffloadSpec());
  ASSERT_NE(dev, nullptr);
  for (uint64_t b = 1; b <= 8; ++b) Put(*dev, image, b, 1);
  RunWriteCases(*dev, image);
  ASSERT_TRUE(dev->Close(false).ok());
}

TEST_F(DriverUnalignedTest, PartialBlocksMergeWithIndexedObjectsAndSurviveTheClose) {
  DeviceImage image(8 * kBlockSize);
  {
    std::shared_ptr<Driver> dev = MustOpen(OffloadSpec());
    ASSERT_NE(dev, nullptr);
    for (uint64_t b = 1; b <= 6; ++b) Put(*dev, image, b, 1);  // 7 and 8 stay zeros
    ASSERT_TRUE(dev->Close(false).ok());
  }
  {
    // Every merge now reads the block from the previous device's object.
    std::shared_ptr<Driver> dev = MustOpen(OffloadSpec());
    ASSERT_NE(dev, nullptr);
    ASSERT_NO_FATAL_FAILURE(ExpectImage(*dev, image, 0, image.size()));
    RunWriteCases(*dev, image);
    ASSERT_TRUE(dev->Close(false).ok());
  }
  ASSERT_NO_FATAL_FAILURE(ExpectRestoredImage(image));
}

struct MisalignedRead {
  const char* name;
  uint32_t count;
  uint64_t offset;
  std::string message;
};

TEST_F(DriverUnalignedTest, MisalignedReadsFailOrAnswerZeros) {
  const std::vector<MisalignedRead> cases = {
      {"offset", 4096, 100,
       "ERR: ReadOffloadBlocks: offset (100) doesn't fall on block size (4096) boundary \n"},
      {"size", 100, 4096, "ERR: ReadOffloadBlocks: size (100) is not multiple of block size (4096)\n"},
  };
  for (bool propagate : {true, false}) {
    OpSpec spec = OffloadSpec();
    spec.options.propagate_device_read_errors = propagate;
    std::shared_ptr<Driver> dev = MustOpen(spec);
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(WriteBlock(*dev, 1, BlockBytes(1, 1)).ok());
    uint64_t zeroAnswers = 0;
    for (const MisalignedRead& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (propagate ? ", propagated" : ", zeros"));
      Result<MallocBuffer> got = dev->Pread(c.count, c.offset);
      if (propagate) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.err.message(), c.message);
      } else {
        ASSERT_TRUE(got.ok());
        ASSERT_EQ(got.value.size(), c.count);
        EXPECT_EQ(std::count(got.value.data(), got.value.data() + c.count, 0), c.count);
        ++zeroAnswers;
      }
    }
    EXPECT_EQ(dev->GetCacheState().stats->num_read_zerodata_returns.load(), zeroAnswers);
    // A buffer whose length is not the count is refused and writes nothing.
    SharedBytes shortBuf = SharedBytes::CopyOf(BlockBytes(2, 1).data(), 100);
    EXPECT_EQ(dev->Pwrite(std::move(shortBuf), 4096, 4096).message(),
              "ERR: Pwrite: buf size (100) is not same as count (4096)\n");
    ASSERT_TRUE(dev->Close(false).ok());
  }
}

}  // namespace
}  // namespace ruxo::brevon

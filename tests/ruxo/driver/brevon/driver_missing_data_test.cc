// Restores over damaged stores: an object file cut short of the blocks the
// index places in it, a record file cut short, an empty index store. The
// device answers such reads with the error, or with zeros counted as such,
// as propagate_device_read_errors says; it never serves them as data.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloudio/cloudio_stats.h"
#include "driver_fixture.h"
#include "korbel/korbel_program.h"
#include "ruxo/blockmap/record_index.h"
#include "ruxo/blockobject/object_header.h"
#include "ruxo/blockrecord/record_codec.h"

namespace ruxo::brevon {
namespace {

using testing::DeviceImage;
using testing::DriverFixture;
using testing::kBlockSize;
using testing::kDeviceBytes;
using testing::kObjectBlocks;

class DriverMissingDataTest : public DriverFixture {
 protected:
  // Offloads `runs` of blocks (first, count) and closes the device.
  void Offload(const std::vector<std::pair<uint64_t, uint64_t>>& runs) {
    std::shared_ptr<Driver> dev = MustOpen(OffloadSpec());
    ASSERT_NE(dev, nullptr);
    for (const auto& [first, count] : runs) ASSERT_TRUE(PutBlocks(*dev, &image_, first, count, 1).ok());
    ASSERT_TRUE(dev->Close(false).ok());
  }

  // The object file that holds `blocknum`, as the index names it.
  std::string ObjectFileOf(uint64_t blocknum) {
    auto index = blockmap::OpenRecordIndex(dir_.File("index.db"), dir_.File("records"), true,
                                           kBlockSize, kObjectBlocks, 16, 4);
    EXPECT_TRUE(index.ok()) << index.err.message();
    Lookup<blockmap::BlockLocation> loc = index.value->Get(blocknum);
    EXPECT_TRUE(loc.found) << loc.err.message();
    EXPECT_TRUE(index.value->Close().ok());
    return loc.value.ComputeObjectPath(objectRoot_);
  }

  std::shared_ptr<Driver> Restore(bool propagate) {
    OpSpec spec = RestoreSpec();
    spec.options.propagate_device_read_errors = propagate;
    return MustOpen(spec);
  }

  // Reads `blocks` blocks at `blocknum` that cannot be read: with
  // propagation the error (holding `text`), without it zeros that the
  // device counts; either way a failed read of the store is counted.
  static void ExpectMissing(Driver& d, bool propagate, uint64_t blocknum, uint32_t blocks,
                            const std::string& text) {
    const DriverStats& s = *d.GetCacheState().stats;
    const uint64_t zeros = s.num_read_zerodata_returns.load();
    Result<MallocBuffer> got = d.Pread(blocks * kBlockSize, (blocknum - 1) * kBlockSize);
    if (propagate) {
      ASSERT_FALSE(got.ok()) << "block " << blocknum;
      EXPECT_NE(got.err.message().find(text), std::string::npos) << got.err.message();
      EXPECT_EQ(s.num_read_zerodata_returns.load(), zeros);
    } else {
      ASSERT_TRUE(got.ok()) << got.err.message();
      EXPECT_EQ(std::count(got.value.data(), got.value.data() + got.value.size(), 0),
                static_cast<long>(got.value.size()));
      EXPECT_EQ(s.num_read_zerodata_returns.load(), zeros + 1);
    }
  }

  DeviceImage image_{kDeviceBytes};
};

TEST_F(DriverMissingDataTest, ObjectCutShortOfItsBlocks) {
  // 40 blocks: a partly filled last object, whose chunks run past its end.
  Offload({{1, 40}});
  {
    std::shared_ptr<Driver> whole = Restore(true);
    ASSERT_NE(whole, nullptr);
    ASSERT_NO_FATAL_FAILURE(ExpectImage(*whole, image_, 0, 48 * kBlockSize));
    ASSERT_TRUE(whole->Close(false).ok());
  }
  const std::string object = ObjectFileOf(1);
  const auto header = static_cast<off_t>(blockobject::GetHeaderSize(kObjectBlocks));
  struct Cut {
    const char* name;
    off_t size;
    uint64_t missing;   // the first block the object lacks (in part)
    uint64_t readable;  // blocks 1.. still whole
  };
  const std::vector<Cut> cuts = {
      {"torn block", header + 20 * kBlockSize + 3072, 21, 20},
      {"no bytes at all", 0, 1, 0},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::truncate(object.c_str(), c.size), 0);
    for (bool propagate : {true, false}) {
      SCOPED_TRACE(propagate ? "propagated" : "zeros");
      std::shared_ptr<Driver> dev = Restore(propagate);
      ASSERT_NE(dev, nullptr);
      ASSERT_NO_FATAL_FAILURE(ExpectMissing(*dev, propagate, c.missing, 8, "must be there"));
      const cloudio::Stats& cloud = *dev->GetCacheState().stats->cloud_stats.load();
      EXPECT_EQ(cloud.num_cloud_read_errors.load(), 1u);
      if (c.readable > 0) {
        ASSERT_NO_FATAL_FAILURE(ExpectImage(*dev, image_, 0, c.readable * kBlockSize));
      }
      ASSERT_TRUE(dev->Close(false).ok());
    }
  }
}

TEST_F(DriverMissingDataTest, RecordFileCutShortAndEmptyIndexStore) {
  // Records 0 and 3 of the five that cover the device's 16384 blocks.
  Offload({{1, 8}, {3 * kObjectBlocks + 1, 8}});
  const std::string records = dir_.File("records");
  const uint64_t slot = blockrecord::RecordSizeFor(kObjectBlocks);
  ASSERT_EQ(std::filesystem::file_size(records), 5 * slot) << "a new record file covers the device";
  const std::string whole = dir_.File("records.whole");
  std::filesystem::copy_file(records, whole);
  {
    // A never written block inside the file reads as zeros, as it should.
    std::shared_ptr<Driver> dev = Restore(true);
    ASSERT_NE(dev, nullptr);
    ASSERT_NO_FATAL_FAILURE(ExpectImage(*dev, image_, 0, kDeviceBytes));
    ASSERT_TRUE(dev->Close(false).ok());
  }
  struct Cut {
    const char* name;
    uint64_t size;
    uint64_t missing;  // a block whose record the file lacks
  };
  const std::vector<Cut> cuts = {
      {"cut to half", 5 * slot / 2, 3 * kObjectBlocks + 1},
      {"empty", 0, 1},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    std::filesystem::copy_file(whole, records, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(records, c.size);
    for (bool propagate : {true, false}) {
      SCOPED_TRACE(propagate ? "propagated" : "zeros");
      std::shared_ptr<Driver> dev = Restore(propagate);
      ASSERT_NE(dev, nullptr);
      ASSERT_NO_FATAL_FAILURE(ExpectMissing(*dev, propagate, c.missing, 8, "record file was cut"));
      if (c.size > 0) {
        ASSERT_NO_FATAL_FAILURE(ExpectImage(*dev, image_, 0, 8 * kBlockSize));
      }
      ASSERT_TRUE(dev->Close(false).ok());
    }
  }

  // A whole file from a build that did not size it ends with its last
  // written record: the log names it with the command that makes it cover
  // the device, and after that command every block reads back.
  std::filesystem::copy_file(whole, records, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::resize_file(records, 4 * slot);
  {
    std::shared_ptr<Driver> dev = Restore(true);
    ASSERT_NE(dev, nullptr);
    ASSERT_NO_FATAL_FAILURE(ExpectMissing(*dev, true, 4 * kObjectBlocks + 1, 8, "was cut"));
    ASSERT_TRUE(dev->Close(false).ok());
  }
  const std::string remedy = "truncate -s " + std::to_string(5 * slot) + " " + records;
  EXPECT_NE(DeviceLogs().find("holds 4 of the device's 5 records"), std::string::npos);
  EXPECT_NE(DeviceLogs().find(remedy), std::string::npos) << DeviceLogs();
  std::filesystem::resize_file(records, 5 * slot);
  {
    std::shared_ptr<Driver> dev = Restore(true);
    ASSERT_NE(dev, nullptr);
    ASSERT_NO_FATAL_FAILURE(ExpectImage(*dev, image_, 0, kDeviceBytes));
    ASSERT_TRUE(dev->Close(false).ok());
  }

  const std::string db = dir_.File("index.db");
  std::filesystem::resize_file(db, 0);
  Result<std::shared_ptr<Driver>> refused = Driver::NewDriver(RestoreSpec());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err.message(),
            "ERR: 'db_blockmap_file' (" + db + ") is an empty file, not an index store");
}

// The index that korbel createsparse rebuilds from the block map file (the
// way back after a crash) covers the map's device as well: a restore reads
// its never written records as zeros, not as records cut off.
TEST_F(DriverMissingDataTest, IndexRebuiltByCreatesparseCoversTheDevice) {
  const std::string why = korbel::testing::KorbelProgram::Unavailable();
  if (!why.empty()) {
    if (::geteuid() == 0) FAIL() << why;
    GTEST_SKIP() << why;
  }
  Offload({{1, 8}});
  const std::string db = dir_.File("index.db");
  const std::string records = dir_.File("records");
  std::filesystem::remove(db);
  std::filesystem::remove(records);
  korbel::testing::KorbelProgram korbel;
  korbel::testing::KorbelResult rebuilt =
      korbel.Run({"createsparse", "-dbBlockmap", db, "-sparseBlockmap", records, "-blockSize",
                  "4096", "-numBlocksInRecord", "4096", dir_.File("bmap-1")});
  ASSERT_EQ(rebuilt.process.status, 0) << rebuilt.Log();
  EXPECT_EQ(std::filesystem::file_size(records), 5 * blockrecord::RecordSizeFor(kObjectBlocks));
  std::shared_ptr<Driver> dev = Restore(true);
  ASSERT_NE(dev, nullptr);
  ASSERT_NO_FATAL_FAILURE(ExpectImage(*dev, image_, 0, kDeviceBytes));
  ASSERT_TRUE(dev->Close(false).ok());
}

}  // namespace
}  // namespace ruxo::brevon

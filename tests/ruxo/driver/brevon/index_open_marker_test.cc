// The open marker of a record index on real files: claimed, refused while
// present, released; a marker of unknown content still refuses; the
// refusal names the staged object files that a real binary block map file
// holds, with their keys.
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/uuid.h"
#include "ruxo/blockmap/block_map.h"
#include "ruxo/driver/brevon/index_open_marker.h"
#include "support/tempdir.h"

namespace ruxo::brevon {
namespace {

class IndexOpenMarkerTest : public ::testing::Test {
 protected:
  ruxo::testing::TempDir dir_;
  const std::string db_ = dir_.File("index.db");
  const std::string records_ = dir_.File("records");
  const std::string marker_ = IndexOpenMarker::PathFor(db_);
};

TEST_F(IndexOpenMarkerTest, AClaimedIndexIsRefusedUntilReleased) {
  Result<IndexOpenMarker> held =
      IndexOpenMarker::Claim(db_, records_, {dir_.File("bmap"), 4096, 4096, ""});
  ASSERT_TRUE(held.ok()) << held.err.message();
  EXPECT_TRUE(held.value.held());
  EXPECT_TRUE(std::filesystem::exists(marker_));

  Error refused = IndexOpenMarker::RefuseLeftOpen(db_, records_);
  const std::string& msg = refused.message();
  EXPECT_EQ(msg.rfind("ERR: record index (" + db_ + ", " + records_ +
                          ") was left open by a device that never closed it (marker " + marker_ +
                          "): it may lack blocks that the device's binary block map file " +
                          dir_.File("bmap") +
                          " holds. Keep that file; rebuild the index into new files with 'korbel "
                          "createsparse -dbBlockmap NEW_DB -sparseBlockmap NEW_RECORDS -blockSize "
                          "4096 -numBlocksInRecord 4096 " +
                          dir_.File("bmap") + "', put NEW_DB in place of " + db_ +
                          " and NEW_RECORDS in place of " + records_ + ", then remove " + marker_ +
                          ". ",
                      0),
            0u)
      << msg;
  EXPECT_NE(msg.find("check them with 'korbel verifydb -dbBlockmap NEW_DB -sparseBlockmap "
                     "NEW_RECORDS -blockSize 4096 -numBlocksInRecord 4096 -binBlockmap " +
                     dir_.File("bmap") + "'"),
            std::string::npos)
      << msg;
  // A marker that names no staging directory still says what to upload.
  EXPECT_NE(msg.find("Any object file of the device's object_staging_dir that its binary block "
                     "map file names must be uploaded to the device's bucket under the key "
                     "objectroot/objectdir/<its file name> before a restore."),
            std::string::npos)
      << msg;
  EXPECT_FALSE(IndexOpenMarker::Claim(db_, records_, {dir_.File("other"), 4096, 4096, ""}).ok());

  ASSERT_TRUE(held.value.Release().ok());
  EXPECT_FALSE(held.value.held());
  EXPECT_FALSE(std::filesystem::exists(marker_));
  EXPECT_TRUE(IndexOpenMarker::RefuseLeftOpen(db_, records_).ok());
  // Released twice: nothing more to do.
  EXPECT_TRUE(held.value.Release().ok());
}

TEST_F(IndexOpenMarkerTest, AMarkerOfUnknownContentStillRefuses) {
  for (const std::string& content : {std::string(), std::string("garbage\nno=fields\n")}) {
    std::ofstream(marker_, std::ios::trunc) << content;
    Error refused = IndexOpenMarker::RefuseLeftOpen(db_, records_);
    EXPECT_NE(refused.message().find("-blockSize <block size> -numBlocksInRecord "
                                     "<objectsize_num_blocks> <its binary block map file>"),
              std::string::npos)
        << refused.message();
  }
  std::filesystem::remove(marker_);
  std::filesystem::create_directory(marker_);
  EXPECT_FALSE(IndexOpenMarker::RefuseLeftOpen(db_, records_).ok());
}

// A device's binary block map file of `objects` records (4 blocks each),
// the last one cut off as a crash mid-record leaves it, with each object's
// file in `staging` when `staged(i)`; beside them a staged file that no
// record names and a file that is no object's.
class StagedObjectsTest : public IndexOpenMarkerTest {
 protected:
  std::vector<Uuid> WriteDevice(size_t objects, bool (*staged)(size_t)) {
    std::filesystem::create_directory(staging_);
    Result<blockmap::BlockMap> map =
        blockmap::New(uint64_t{1} << 30, 4096, 4096 * 4096, "/backups", "dev7", 2);
    EXPECT_TRUE(map.ok());
    Result<blockmap::BlockMapWriter> writer = map.value.CreateWriter(bmap_);
    EXPECT_TRUE(writer.ok());
    std::vector<Uuid> ids;
    for (size_t i = 0; i <= objects; ++i) {
      blockmap::ObjectInfo o;
      o.object_id = Uuid::NewRandom();
      o.object_dir = "dev7";
      o.owned = true;
      o.total_num_blocks = o.used_num_blocks = 4;
      o.FillBitmap(4, 1);
      for (uint64_t b = 1; b <= 4; ++b) o.used_blocks.push_back(i * 4 + b);
      EXPECT_TRUE(writer.value.WriteObject(o).ok());
      if (i < objects) ids.push_back(o.object_id);
      if (i == objects || staged(i)) std::ofstream(staging_ + "/" + o.object_id.String()) << "data";
    }
    EXPECT_TRUE(writer.value.Close().ok());
    std::filesystem::resize_file(bmap_, std::filesystem::file_size(bmap_) - 3);
    std::ofstream(staging_ + "/" + Uuid::NewRandom().String()) << "never recorded";
    std::ofstream(staging_ + "/notes.txt") << "not an object";
    return ids;
  }

  std::string Listed(const Uuid& id) const {
    return "'" + staging_ + "/" + id.String() + "' as 'backups/dev7/" + id.String() + "'";
  }

  const std::string bmap_ = dir_.File("bmap");
  const std::string staging_ = dir_.File("staging");
};

TEST_F(StagedObjectsTest, TheRefusalNamesTheStagedObjectsOfTheBlockMapWithTheirKeys) {
  const std::vector<Uuid> ids = WriteDevice(4, [](size_t i) { return i != 1; });
  Result<IndexOpenMarker> held =
      IndexOpenMarker::Claim(db_, records_, {bmap_, 4096, 4096, staging_});
  ASSERT_TRUE(held.ok()) << held.err.message();
  const std::string msg = IndexOpenMarker::RefuseLeftOpen(db_, records_).message();
  EXPECT_NE(msg.find(" Before a restore, upload to the device's bucket, under these keys, the 3 "
                     "object files of " + staging_ + " that " + bmap_ +
                     " names, whose upload may not have finished: " + Listed(ids[0]) + ", " +
                     Listed(ids[2]) + ", " + Listed(ids[3]) + "."),
            std::string::npos)
      << msg;
  EXPECT_TRUE(msg.ends_with(Listed(ids[3]) + ".")) << msg;
}

TEST_F(StagedObjectsTest, ManyStagedObjectsAreCountedInTheMessageAndListedInTheLog) {
  const size_t n = IndexOpenMarker::kStagedObjectsNamed + 2;
  const std::vector<Uuid> ids = WriteDevice(n, [](size_t) { return true; });
  Result<IndexOpenMarker> held =
      IndexOpenMarker::Claim(db_, records_, {bmap_, 4096, 4096, staging_});
  ASSERT_TRUE(held.ok()) << held.err.message();
  const std::string log_file = dir_.File("device.log");
  std::string msg;
  {
    Result<UniqueFd> fd = OpenFile(log_file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(fd.ok());
    LineLogger log(fd.value.get(), false);
    msg = IndexOpenMarker::RefuseLeftOpen(db_, records_, &log).message();
  }
  EXPECT_NE(msg.find("the " + std::to_string(n) + " object files of"), std::string::npos) << msg;
  EXPECT_NE(msg.find(Listed(ids[IndexOpenMarker::kStagedObjectsNamed - 1]) +
                     ", and 2 more, which the device log lists."),
            std::string::npos)
      << msg;
  EXPECT_EQ(msg.find(Listed(ids[IndexOpenMarker::kStagedObjectsNamed])), std::string::npos) << msg;
  std::ifstream in(log_file);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const Uuid& id : ids) {
    EXPECT_NE(log.find("ERR: staged object file to upload before a restore: " + Listed(id) + "\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(StagedObjectsTest, WithNothingStagedOrAnUnreadableMapTheRefusalSaysSo) {
  WriteDevice(2, [](size_t) { return false; });
  Result<IndexOpenMarker> held =
      IndexOpenMarker::Claim(db_, records_, {bmap_, 4096, 4096, staging_});
  ASSERT_TRUE(held.ok()) << held.err.message();
  std::string msg = IndexOpenMarker::RefuseLeftOpen(db_, records_).message();
  EXPECT_TRUE(msg.ends_with(" No object file of " + staging_ + " is named by " + bmap_ +
                            ": every object it names reached the object store."))
      << msg;

  // A map cut inside its header, and one whose first record counts more
  // blocks than an object holds.
  for (bool stub : {true, false}) {
    WriteDevice(1, [](size_t) { return true; });
    if (stub) {
      std::filesystem::resize_file(bmap_, 100);
    } else {
      std::fstream map(bmap_, std::ios::in | std::ios::out | std::ios::binary);
      map.seekp(543 + 16);  // the first record's total block count
      map.write("\xff\xff\xff\xff", 4);
    }
    msg = IndexOpenMarker::RefuseLeftOpen(db_, records_).message();
    EXPECT_NE(msg.find(" The object files of " + staging_ + " that " + bmap_ +
                       " names could not be listed ("),
              std::string::npos)
        << msg;
    EXPECT_TRUE(msg.ends_with("must be uploaded to the device's bucket under the key "
                              "objectroot/objectdir/<its file name> before a restore."))
        << msg;
  }
}

}  // namespace
}  // namespace ruxo::brevon

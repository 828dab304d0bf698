// The open marker of a record index on real files: claimed, refused while
// present, released; a marker of unknown content still refuses.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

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
  Result<IndexOpenMarker> held = IndexOpenMarker::Claim(db_, records_, {dir_.File("bmap"), 4096, 4096});
  ASSERT_TRUE(held.ok()) << held.err.message();
  EXPECT_TRUE(held.value.held());
  EXPECT_TRUE(std::filesystem::exists(marker_));

  Error refused = IndexOpenMarker::RefuseLeftOpen(db_, records_);
  EXPECT_EQ(refused.message(),
            "ERR: record index (" + db_ + ", " + records_ +
                ") was left open by a device that never closed it (marker " + marker_ +
                "): it may lack blocks that the device's binary block map file " + dir_.File("bmap") +
                " holds. Keep that file; rebuild the index into new files with 'korbel createsparse "
                "-dbBlockmap NEW_DB -sparseBlockmap NEW_RECORDS -blockSize 4096 -numBlocksInRecord "
                "4096 " +
                dir_.File("bmap") + "', put NEW_DB in place of " + db_ + " and NEW_RECORDS in place of " +
                records_ + ", then remove " + marker_);
  EXPECT_FALSE(IndexOpenMarker::Claim(db_, records_, {dir_.File("other"), 4096, 4096}).ok());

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

}  // namespace
}  // namespace ruxo::brevon

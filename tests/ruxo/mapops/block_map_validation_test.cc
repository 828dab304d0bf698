/*
 * Checks a block map file in two ways: ValidateBlockmap compares it with the record index, and
 * ValidateObjectmap compares it with a spacemap file. The first fixture writes a map, indexes it
 * and then usually alters either the index or the map's bytes, so that the error which comes back
 * has one known cause. Failures are mostly matched by their full message, because validation stops
 * at the first disagreement in map order. The second fixture needs no index and reads its results
 * from standard output and the run log.
 */
#include "ruxo/mapops/block_map_validation.h"

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "objectio/file_io.h"
#include "ruxo/blockmap/block_map_files.h"
#include "ruxo/blockmap/errors.h"
#include "ruxo/blockmap/index_test_support.h"
#include "ruxo/blockmap/spacemap_files.h"
#include "ruxo/mapops/map_pipeline_support.h"

namespace ruxo::blockmap {
namespace {

using mapfiles::ReadBytes;
using mapfiles::Record;
using mapfiles::WriteBytes;
using mapfiles::WriteMap;
using testing::IndexFiles;
using testing::kBlockSize;
using testing::RunLog;

constexpr uint64_t kObjectSize = 16 * kBlockSize;
// With 4096-byte blocks this is 2^52 / 2^12 = 2^40 blocks, the number from which the tail range in
// ObjectmapTest is worked out.
constexpr uint64_t kDevice = uint64_t{1} << 52;

bool Logged(const RunLog& log, const std::string& text) { return log.Count(text) > 0; }

class ValidationTest : public ::testing::Test {
 protected:
  // Call DropIndex before a second call in the same test: the new index opens the same files, and
  // the object pointers expected in messages (1 for the first record, 2 for the second) hold only
  // for a fresh index.
  void MapAndIndex(const std::vector<ObjectInfo>& records, uint8_t version = 2) {
    WriteMap(map_, version, records, kDevice, kBlockSize, kObjectSize);
    index_ = files_.MustOpen();
    testing::IndexMap(*index_, map_);
  }

  // Places `block` by hand in the record file, in its own directory.
  void Place(uint64_t block, uint32_t idPointer, uint32_t offset) {
    // The directory pointer comes from the block's present location, so the block must already be
    // indexed. Keeping it leaves the object pointer and the offset as the only values a test
    // varies.
    const uint32_t dir = Where(block).object_dir_pointer;
    auto rec = index_->recordManager().OpenRecordForBlock(block, false);
    ASSERT_TRUE(rec.ok()) << rec.err.message();
    ASSERT_TRUE(rec.value->Put(block, {dir, idPointer, offset}).ok());
  }

  // Closes the index and removes its files, for a fresh one.
  void DropIndex() {
    // The index is closed before its files are removed, and the reset pointer tells TearDown that
    // nothing is left to close.
    ASSERT_TRUE(index_->Close().ok());
    index_.reset();
    std::filesystem::remove(files_.db);
    std::filesystem::remove(files_.records);
  }

  BlockLocationIndirect Where(uint64_t block) {
    auto loc = index_->GetIndirect(block);
    EXPECT_TRUE(loc.found) << block;
    return loc.value;
  }

  // Opens the map anew each time, so a repeated call starts at the first record and sees bytes
  // rewritten since the last one.
  Error Validate() {
    objectio::FileIO file(map_);
    return ValidateBlockmap(*index_, file, 1024, log_.logger());
  }

  void TearDown() override {
    if (index_) {
      EXPECT_TRUE(index_->Close().ok());
    }
  }

  // files_ must stay first: the initializers of map_ and log_ use its directory. Members are
  // destroyed in reverse order, so the index goes before the directory that holds its files.
  IndexFiles files_;
  std::string map_ = files_.dir.File("map");
  RunLog log_{files_.dir.File("run.log")};
  std::unique_ptr<RecordIndex> index_;
};

TEST_F(ValidationTest, MapAndIndexThatAgree) {
  for (uint8_t version : {1, 2}) {
    SCOPED_TRACE(version);
    // Contiguous, sparse (position 5 must be at offset 20480), and empty.
    MapAndIndex({Record({10, 11, 12}), Record({40, 41, 90}, 16, {0, 5, 15}), Record({}, 16)},
                version);
    EXPECT_EQ(Where(41).offset, 20480u);
    Error err = Validate();
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(Logged(log_, "In blockmap.ValidateBlockmap\n"));
    EXPECT_TRUE(Logged(log_, "blockmap.ValidateBlockmap done, processed 3 objects\n"));
    DropIndex();
  }

  // No records at all.
  MapAndIndex({});
  EXPECT_TRUE(Validate().ok());
  EXPECT_TRUE(Logged(log_, "blockmap.ValidateBlockmap done, processed 0 objects\n"));
}

TEST_F(ValidationTest, FirstDisagreementIsTheError) {
  const ObjectInfo first = Record({10, 11, 12});
  const ObjectInfo second = Record({20, 21, 22, 23});
  struct Case {
    std::string name;
    // Runs after MapAndIndex. The lambdas reach index_ through the fixture when called, so each
    // works on the index of its own case.
    std::function<void()> spoil;
    std::string want;
  };
  // Blocks 20 to 23 sit at positions 0 to 3 of the second record, so block 22 belongs at 2 * 4096
  // = 8192. Each case spoils one property and leaves the others right; the later-block case, for
  // example, keeps offset 8192 so that only the pointer differs.
  const std::vector<Case> cases = {
      {"block missing",
       [&] { ASSERT_EQ(index_->DeleteBlockRange(21, 1, nullptr).value, 1); },
       "Block 21 does not exist in the provider db"},
      {"offset",
       [&] { Place(22, Where(22).object_id_pointer, 0); },
       "Block 22 has offset 0 in provided db, value 8192 in blockmap"},
      // The first block decides the object; later ones are compared by pointer.
      {"object of the first block",
       [&] { Place(20, Where(10).object_id_pointer, 0); },
       "Block 20 has object id " + first.object_id.String() + " in provided db, value " +
           second.object_id.String() + " in blockmap"},
      {"pointer of a later block",
       [&] { Place(22, Where(10).object_id_pointer, 8192); },
       "Block 22 has object id pointer 1 in provided db, value 2 in blockmap"},
      {"pointer the store lacks",
       [&] { Place(20, 99, 0); },
       "Invalid object id pointer 99\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapAndIndex({first, second});
    c.spoil();
    EXPECT_EQ(Validate().message(), c.want);
    DropIndex();
  }
}

TEST_F(ValidationTest, BlockInTwoObjectsFailsWhereTheIndexDoesNotPointTo) {
  // Block 30 at offset 4096 in the first object and at 0 in the second: the
  // index keeps the later one.
  const ObjectInfo a = Record({29, 30});
  const ObjectInfo b = Record({30, 31});
  MapAndIndex({a, b});
  // The first record is read first and puts block 30 at position 1, offset 4096, while the index
  // holds offset 0 from the second. The object pointers differ as well, so the message also shows
  // that the offset is compared before the pointer.
  EXPECT_EQ(Validate().message(), "Block 30 has offset 0 in provided db, value 4096 in blockmap");
}

TEST_F(ValidationTest, RecordsTheWritersNeverMake) {
  // Block number 0.
  const ObjectInfo zero = Record({5, 0});
  MapAndIndex({zero});
  EXPECT_EQ(Validate().message(),
            "Object " + zero.object_id.String() + " contains a block with id 0");
  DropIndex();

  // A bitmap with one used position more than the block list: the first
  // record's bitmap follows the header and the 313-byte fixed part.
  const ObjectInfo extra = Record({11, 12}, 8);
  MapAndIndex({extra}, 1);
  std::vector<uint8_t> bytes = ReadBytes(map_);
  // Byte 543 + 313 = 856 holds positions 0 to 7. 0x03 marks positions 0 and 1, and 0x07 adds
  // position 2, for which the list has no block. The assertion stops the test if the layout moves,
  // before some other byte is changed.
  ASSERT_EQ(bytes[543 + 313], 0x03);
  bytes[543 + 313] = 0x07;
  WriteBytes(map_, bytes);
  EXPECT_EQ(Validate().message(),
            "Object " + extra.object_id.String() + " has more used positions than its 2 blocks");
}

TEST_F(ValidationTest, MapEndingInsideARecord) {
  MapAndIndex({Record({10, 11}), Record({20, 21})});
  std::vector<uint8_t> bytes = ReadBytes(map_);
  // The index was built from the whole map, so the records still agree and the missing last byte
  // is the only cause of failure.
  bytes.resize(bytes.size() - 1);
  WriteBytes(map_, bytes);
  EXPECT_TRUE(Validate().Is(PARTIAL_OBJECT_ERR));
  EXPECT_FALSE(Logged(log_, "done"));

  // The records before the cut are checked.
  Place(10, Where(10).object_id_pointer, 4096);
  // Block 10 is in the intact first record, so its disagreement is met before the cut and is
  // returned instead of the partial-object error.
  EXPECT_EQ(Validate().message(), "Block 10 has offset 4096 in provided db, value 0 in blockmap");
}

class ObjectmapTest : public ::testing::Test {
 protected:
  // Runs the comparison; `out` gets what it wrote to standard output.
  Error Compare(std::string* out = nullptr, uint64_t cacheSize = 1024) {
    ::testing::internal::CaptureStdout();
    // Standard output is captured around this call alone, because gtest allows one capture at a
    // time. The range lines go there, while the summary goes to the log.
    Error err = ValidateObjectmap(map_, spacemap_, kDevice, cacheSize, log_.logger());
    std::string text = ::testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = text;
    return err;
  }

  ruxo::testing::TempDir dir_;
  std::string map_ = dir_.File("map");
  std::string spacemap_ = dir_.File("spacemap");
  RunLog log_{dir_.File("run.log")};
};

TEST_F(ObjectmapTest, CountsTheCoveredBlocksAndListsTheOthers) {
  // The device has 2^40 blocks, so the tail range of 16512 blocks runs from 2^40 - 16511 up to and
  // including 2^40, the last block of the second record.
  const uint64_t tailFirst = (kDevice >> 12) - 16511;
  // 9000 is missing twice; free ranges cover as well as allocated ones, and
  // 6400 lies in a range that holds another.
  WriteMap(map_, 2,
           {Record({100, 9000, 3073}), Record({3080, 5000, tailFirst + 16511}),
            Record({9000, 2176, 2177, 6400})},
           kDevice, kBlockSize, kObjectSize);
  // Range 6010 to 6014 lies inside 6000 to 6499. Block 6400 is covered only by the outer one, so
  // looking just at the nearest range that starts before it would wrongly call it missing.
  spacemapfiles::WriteRanges(spacemap_, {{3073, 4, 1}, {3077, 10, 0}, {6000, 500, 1}, {6010, 5, 0}},
                             kBlockSize);
  std::string out;
  Error err = Compare(&out);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out,
            "Processed block range 3073 4\nProcessed block range 3077 10\n"
            "Processed block range 6000 500\nProcessed block range 6010 5\n");
  EXPECT_TRUE(Logged(log_, "Special ranges:\n"));
  EXPECT_TRUE(Logged(log_, " 1: 2176\n"));
  EXPECT_TRUE(Logged(log_, " " + std::to_string(tailFirst) + ": 16512\n"));
  // The matches are 100, 2176 and the tail block in the special ranges, and 3073, 3080 and 6400 in
  // the spacemap. Block 2177 is one past the special range 1 to 2176. The missing list is sorted
  // and keeps duplicates.
  EXPECT_TRUE(Logged(log_, "Found 6 matching blocks, 4 missing blocks: [2177 5000 9000 9000]\n"))
      << log_.Text();
}

TEST_F(ObjectmapTest, EmptyMapAndFailures) {
  WriteMap(map_, 2, {}, kDevice, kBlockSize, kObjectSize);
  WriteBytes(spacemap_, {});
  EXPECT_TRUE(Compare().ok());
  EXPECT_TRUE(Logged(log_, "Found 0 matching blocks, 0 missing blocks: []\n"));

  // A spacemap that cannot be read: the map is not read.
  std::vector<uint8_t> bytes = spacemapfiles::Encode({{1, 0, 4096}});
  bytes.resize(bytes.size() + 5);
  WriteBytes(spacemap_, bytes);
  // A 17-byte cache takes one range record per read, so the 5 extra bytes arrive alone in the
  // second read.
  EXPECT_EQ(Compare(nullptr, 17).message(),
            "Spacemap read returned 5 bytes, less than one 17-byte range record");

  // A map that ends inside a record: no closing line.
  WriteMap(map_, 2, {Record({3073})}, kDevice, kBlockSize, kObjectSize);
  bytes = ReadBytes(map_);
  bytes.resize(bytes.size() - 1);
  WriteBytes(map_, bytes);
  WriteBytes(spacemap_, {});
  // The first comparison already logged a "Found" line, so the search below starts where the log
  // ended before this run.
  const std::string before = log_.Text();
  EXPECT_TRUE(Compare().Is(PARTIAL_OBJECT_ERR));
  EXPECT_EQ(log_.Text().find("Found", before.size()), std::string::npos);

  EXPECT_FALSE(ValidateObjectmap(dir_.File("none"), spacemap_, kDevice, 1024, log_.logger()).ok());
  // Replaces the cut map with a whole one, so the absent spacemap is the only reason left to fail.
  WriteMap(map_, 2, {}, kDevice, kBlockSize, kObjectSize);
  EXPECT_FALSE(ValidateObjectmap(map_, dir_.File("none"), kDevice, 1024, log_.logger()).ok());
}

}  // namespace
}  // namespace ruxo::blockmap

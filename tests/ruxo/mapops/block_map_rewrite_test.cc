// Dedupe, merge and condense over real map files and a real record index.
#include "ruxo/mapops/block_map_rewrite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "objectio/file_io.h"
#include "ruxo/blockmap/index_test_support.h"
#include "ruxo/mapops/map_pipeline_support.h"

namespace ruxo::blockmap {
namespace {

using mapfiles::Record;
using testing::ExpectRecords;
using testing::IndexFiles;
using testing::kBlockSize;
using testing::ReadMap;
using testing::RunLog;

// 1 GiB holds 2^18 blocks of 4096 bytes, so a block number takes 3 bytes, as the refused merge
// below reports.
constexpr uint64_t kDeviceSize = uint64_t{1} << 30;
constexpr uint64_t kObjectSize = 16 * kBlockSize;

// files must stay the first member: index and log are initialised from it, and they are destroyed
// before it.
class BlockMapRewriteTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return files.dir.File(name); }
  // Writes a map without touching the index, and returns its header for later comparison.
  BlockMap Write(const std::string& name, uint8_t version, const std::vector<ObjectInfo>& records,
                 uint32_t blockSize = kBlockSize) {
    return mapfiles::WriteMap(File(name), version, records, kDeviceSize, blockSize, kObjectSize);
  }
  // Writes the map and indexes it, as a createsparse over the maps so far.
  void WriteIndexed(const std::string& name, uint8_t version,
                    const std::vector<ObjectInfo>& records) {
    // The order of these calls across maps matters: a block indexed again by a later map belongs
    // to the later record from then on.
    Write(name, version, records);
    testing::IndexMap(*index, File(name));
  }
  void Cut(const std::string& name, size_t size) {
    // A fatal assertion in a helper leaves only the helper, so the calling test would still go on
    // after a failed truncate.
    ASSERT_EQ(::truncate(File(name).c_str(), static_cast<off_t>(size)), 0);
  }

  IndexFiles files;
  std::unique_ptr<RecordIndex> index = files.MustOpen();
  RunLog log{files.dir.File("run.log")};
};

// Joins the parts as they are. An empty directory or doubled slashes would not match the reported
// path, so tests with such directories spell out the expected text.
std::string PathOf(const ObjectInfo& o) { return o.object_dir + "/" + o.object_id.String(); }

// Several copiers may write records in any order, so both sides of a comparison are sorted by id
// first.
std::vector<ObjectInfo> SortedById(std::vector<ObjectInfo> records) {
  std::sort(records.begin(), records.end(), [](const ObjectInfo& a, const ObjectInfo& b) {
    return a.object_id.String() < b.object_id.String();
  });
  return records;
}

TEST_F(BlockMapRewriteTest, DedupeKeepsOnlyTheBlocksTheIndexPlacesInTheRecord) {
  // The later map takes all 4 blocks of superseded, both of notOwned and one of sparse, which
  // makes 7 removed blocks. Only superseded is listed as expired: notOwned is emptied too, but it
  // was not owned.
  ObjectInfo kept = Record({10, 11, 12, 13});
  ObjectInfo superseded = Record({20, 21, 22, 23});
  ObjectInfo notOwned = Record({30, 31}, 0, {}, "dev7", false);
  ObjectInfo sparse = Record({40, 41, 42}, 16, {1, 5, 9});
  WriteIndexed("a.bin", 2, {kept, superseded, notOwned, sparse});
  // A later map takes over blocks of three of them.
  WriteIndexed("later.bin", 2, {Record({20, 21, 22, 23, 30, 31, 41})});
  // Block 41 sat at offset 5, so bits 1 and 9 remain out of 16. Record makes a new id, hence the
  // copy on the next line.
  ObjectInfo sparseKept = Record({40, 42}, 16, {1, 9});
  sparseKept.object_id = sparse.object_id;

  struct Case {
    uint8_t version;
    uint64_t numThreads;
    const char* threadsLine;
  };
  // A thread count of 0 runs as 1. The three passes share one index and one source map, so a
  // dedupe must leave both unchanged for the later passes to agree.
  for (const Case& c : {Case{1, 0, "using 1 threads"}, Case{2, 1, "using 1 threads"},
                        Case{2, 8, "using 8 threads"}}) {
    SCOPED_TRACE("version " + std::to_string(c.version) + ", threads " +
                 std::to_string(c.numThreads));
    objectio::FileIO map(File("a.bin"));
    auto got = DedupeBlockmap(map, File("out.bin"), *index, 0, c.version, c.numThreads,
                              log.logger());
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value.expired, std::vector<std::string>{PathOf(superseded)});
    EXPECT_EQ(got.value.removed_blocks, 7);

    auto out = ReadMap(File("out.bin"));
    EXPECT_TRUE(out.end.Is(ErrEOF())) << out.end.message();
    BlockMap header = ReadMap(File("a.bin")).header;
    // The output keeps the source header except for this byte: 128 for deduped plus the requested
    // version, such as 129 for version 1.
    header.version_info = static_cast<uint8_t>(128 + c.version);
    EXPECT_EQ(out.header, header);
    // A single copier keeps the order of the source map; with more, only the set of records is
    // fixed.
    if (c.numThreads <= 1) {
      ExpectRecords(out.records, {kept, sparseKept});
    } else {
      ExpectRecords(SortedById(out.records), SortedById({kept, sparseKept}));
    }
    // The log grows over the passes, so the second one already finds two lines for 1 thread.
    EXPECT_GE(log.Count(c.threadsLine), 1u);
  }
  EXPECT_EQ(log.Count("In blockmap.DedupeBlockmap\n"), 3u);
  EXPECT_EQ(log.Count("Read all objects (4).\n"), 3u);
}

TEST_F(BlockMapRewriteTest, MapWithoutRecordsGivesAHeaderOnlyMapAndNoList) {
  Write("empty.bin", 2, {});
  objectio::FileIO map(File("empty.bin"));
  auto got = DedupeBlockmap(map, File("out.bin"), *index, 0, 2, 4, log.logger());
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_TRUE(got.value.expired.empty());
  // The output is still created, with a header that says deduped and nothing after it.
  EXPECT_EQ(mapfiles::ReadBytes(File("out.bin")).size(), kBlockMapHeaderSize);
  EXPECT_EQ(log.Count("Read all objects (0).\n"), 1u);

  auto condensed = CondenseBlockmap(map, 0);
  ASSERT_TRUE(condensed.ok()) << condensed.err.message();
  EXPECT_TRUE(condensed.value.empty());
}

TEST_F(BlockMapRewriteTest, MergeWritesBothMapsAndTheOlderOneLosesOwnership) {
  ObjectInfo replaced = Record({10, 11});
  ObjectInfo olderKept = Record({12, 13});
  ObjectInfo olderNotOwned = Record({14}, 0, {}, "dev7", false);
  // Indexed after the older map, this record takes 10 and 11 from replaced, which is thereby
  // dropped from the output.
  ObjectInfo newerKept = Record({10, 11, 50});
  ObjectInfo newerReplaced = Record({60, 61}, 0, {}, "dev9");
  WriteIndexed("older.bin", 1, {replaced, olderKept, olderNotOwned});
  WriteIndexed("newer.bin", 2, {newerKept, newerReplaced});
  WriteIndexed("later.bin", 2, {Record({60, 61})});

  objectio::FileIO older(File("older.bin")), newer(File("newer.bin"));
  auto got = MergeBlockmaps(older, newer, File("out.bin"), *index, 0, 2, 0, log.logger());
  ASSERT_TRUE(got.ok()) << got.err.message();
  // The older map's removed blocks and its unowned empty record are not told.
  EXPECT_EQ(got.value.expired, std::vector<std::string>{PathOf(newerReplaced)});
  // Counts 60 and 61 of the newer map only; 10 and 11, lost by the older one, are left out.
  EXPECT_EQ(got.value.removed_blocks, 2);

  auto out = ReadMap(File("out.bin"));
  BlockMap header = ReadMap(File("newer.bin")).header;
  header.version_info = 130;
  EXPECT_EQ(out.header, header);
  // Survivors of the older map come first and lose their ownership, while the newer map's keep
  // theirs.
  olderKept.owned = false;
  ExpectRecords(out.records, {olderKept, olderNotOwned, newerKept});
  EXPECT_EQ(log.Count("Completed processing first blockmap, starting on second blockmap\n"), 1u);
  // The copy step runs once per map, and the thread count 0 again means 1.
  EXPECT_EQ(log.Count("In blockmap.CopyValidObjects using 1 threads\n"), 2u);
}

TEST_F(BlockMapRewriteTest, MergeRefusesMapsOfAnotherGeometry) {
  Write("newer.bin", 2, {Record({1})});
  // With blocks of 8192 bytes the device has 2^17 of them, which still takes 3 index bytes, so the
  // block size alone causes the refusal.
  Write("wide.bin", 2, {Record({1})}, 2 * kBlockSize);
  objectio::FileIO wide(File("wide.bin")), newer(File("newer.bin"));
  auto got = MergeBlockmaps(wide, newer, File("out.bin"), *index, 0, 2, 0, log.logger());
  EXPECT_EQ(got.err.message(),
            "Cannot merge blockmaps of block size 8192 and index bytes 3 into block size 4096 "
            "and index bytes 3");
}

TEST_F(BlockMapRewriteTest, CondenseOfTwoMapsHandsOwnershipToTheNewer) {
  ObjectInfo handedOver = Record({1, 2}, 0, {}, "old/dir");
  ObjectInfo gone = Record({3}, 0, {}, "gone//dir/");
  ObjectInfo olderNotOwned = Record({4}, 0, {}, "dev7", false);
  ObjectInfo cut = Record({8, 9});
  Write("older.bin", 2, {handedOver, gone, olderNotOwned, cut});
  // The older map ends inside its last record, which is left out.
  Cut("older.bin", mapfiles::ReadBytes(File("older.bin")).size() - 3);

  // Records are matched by object id alone: this copy differs from handedOver in blocks and
  // directory. The block list, both counts and the bitmap describe the same blocks and have to
  // change together.
  ObjectInfo newerCopy = handedOver;
  newerCopy.used_blocks = {1, 2, 5};
  newerCopy.used_num_blocks = 3;
  newerCopy.total_num_blocks = 3;
  newerCopy.FillBitmap(3, 1);
  newerCopy.owned = false;
  newerCopy.object_dir = "dev7";
  ObjectInfo newerOwned = Record({6});
  ObjectInfo newerNotOwned = Record({7}, 0, {}, "dev7", false);
  // Owned but without a used block, so it is dropped from the output and reported as expired.
  ObjectInfo newerEmpty = Record({}, 16);
  BlockMap newerHeader = Write("newer.bin", 1, {newerCopy, newerOwned, newerNotOwned, newerEmpty});

  objectio::FileIO older(File("older.bin")), newer(File("newer.bin"));
  auto got = CondenseBlockmaps(older, newer, File("out.bin"), 0, 3, log.logger());
  // The error comes together with a usable result: the newer map is still written and the list is
  // filled. The object cut is owned and absent from the newer map, yet it isn't listed because its
  // record could not be read.
  EXPECT_TRUE(got.err.Is(PARTIAL_OBJECT_ERR)) << got.err.message();
  // First the dropped owned record, then older objects the newer map lacks.
  EXPECT_EQ(got.value.expired,
            (std::vector<std::string>{PathOf(newerEmpty), "gone/dir/" + gone.object_id.String()}));

  auto out = ReadMap(File("out.bin"));
  // Condensing keeps the newer header as it is, without the deduped bit that a merge sets.
  EXPECT_EQ(out.header, newerHeader);
  // The older map owned this object, so ownership passes to the newer record. newerNotOwned has no
  // such counterpart and stays not owned.
  newerCopy.owned = true;
  ExpectRecords(SortedById(out.records), SortedById({newerCopy, newerOwned, newerNotOwned}));
  EXPECT_EQ(log.Count("In blockmap.CondenseBlockmaps\n"), 1u);
}

TEST_F(BlockMapRewriteTest, CondenseOfOneMapListsEachOwnedObjectOnce) {
  ObjectInfo twice = Record({1});
  ObjectInfo again = Record({2}, 0, {}, "later");
  again.object_id = twice.object_id;
  ObjectInfo noDir = Record({3}, 0, {}, "");
  Write("a.bin", 1, {twice, Record({4}, 0, {}, "dev7", false), again, noDir});
  objectio::FileIO map(File("a.bin"));
  auto got = CondenseBlockmap(map, 0);
  ASSERT_TRUE(got.ok()) << got.err.message();
  std::vector<std::string> listed = got.value;
  std::sort(listed.begin(), listed.end());
  // When two owned records share an id, the directory of the later one is listed. A record without
  // a directory gives the bare id, with no leading slash.
  std::vector<std::string> want = {"later/" + twice.object_id.String(), noDir.object_id.String()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
}

TEST_F(BlockMapRewriteTest, MapEndingInsideARecordKeepsTheRecordsBeforeIt) {
  std::vector<ObjectInfo> records;
  for (uint64_t i = 0; i < 5; ++i) records.push_back(Record({100 * i + 1, 100 * i + 2}));
  Write("four.bin", 2, {records.begin(), records.begin() + 4});
  // The size of a map with only the first four records tells where the fifth begins in a.bin.
  const size_t fourRecords = mapfiles::ReadBytes(File("four.bin")).size();
  WriteIndexed("a.bin", 2, records);
  WriteIndexed("later.bin", 2, {Record({2})});
  // The cut comes after indexing, which needs the whole file, and falls 100 bytes into the fifth
  // record.
  Cut("a.bin", fourRecords + 100);

  objectio::FileIO map(File("a.bin"));
  auto got = DedupeBlockmap(map, File("out.bin"), *index, 0, 2, 2, log.logger());
  EXPECT_TRUE(got.err.Is(PARTIAL_OBJECT_ERR)) << got.err.message();
  EXPECT_EQ(got.value.removed_blocks, 1);
  // Saved before the record is replaced, since the new one gets its own id. Losing block 2 leaves
  // block 1 at bit 0 of 2.
  const Uuid first = records[0].object_id;
  records[0] = Record({1}, 2, {0});
  records[0].object_id = first;
  records.pop_back();
  ExpectRecords(SortedById(ReadMap(File("out.bin")).records), SortedById(records));
}

// More records than both queues hold, so that every thread waits on a full
// queue at times.
TEST_F(BlockMapRewriteTest, ManyCopiersFilterALargeMapAndStopOnTheFirstFailure) {
  constexpr uint64_t kRecords = 3000;
  std::vector<ObjectInfo> records, superseding, want;
  std::vector<std::string> expired;
  for (uint64_t i = 0; i < kRecords; ++i) {
    // Gives each record four blocks of its own, starting at 1: record 0 has 1 to 4, record 1 has 5
    // to 8. Block 0 is kept out because it makes the operation fail.
    const uint64_t b = 4 * i + 1;
    records.push_back(Record({b, b + 1, b + 2, b + 3}));
    // A third of the records lose all four blocks and expire, a third lose the first and keep bits
    // 1 to 3, and a third stay whole.
    if (i % 3 == 0) {
      superseding.push_back(Record({b, b + 1, b + 2, b + 3}));
      expired.push_back(PathOf(records.back()));
    } else if (i % 3 == 1) {
      superseding.push_back(Record({b}));
      want.push_back(Record({b + 1, b + 2, b + 3}, 4, {1, 2, 3}));
      want.back().object_id = records.back().object_id;
    } else {
      want.push_back(records.back());
    }
  }
  WriteIndexed("a.bin", 2, records);
  WriteIndexed("later.bin", 2, superseding);

  objectio::FileIO map(File("a.bin"));
  auto got = DedupeBlockmap(map, File("out.bin"), *index, 0, 2, 8, log.logger());
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(got.value.removed_blocks, 4 * 1000 + 1000);
  std::sort(got.value.expired.begin(), got.value.expired.end());
  std::sort(expired.begin(), expired.end());
  EXPECT_EQ(got.value.expired, expired);
  ExpectRecords(SortedById(ReadMap(File("out.bin")).records), SortedById(want));
  // 3000 / 64 rounds down to 46 progress lines, the last at 2944.
  EXPECT_EQ(log.Count("objects for processing.\n"), kRecords / 64);
  EXPECT_EQ(log.Count("Read all objects (3000).\n"), 1u);

  // A block number 0 far into the map ends the operation with that record's
  // failure; the threads still busy stop, and the output keeps whole records:
  // with one copier exactly the survivors before it, with many (which may
  // finish later records first) only survivors.
  constexpr uint64_t kZeroAt = 2000;
  records[kZeroAt] = Record({0, 9});
  // This map is not indexed. Its other records carry the ids of a.bin, so the entries made for
  // that map still decide which blocks survive.
  Write("zero.bin", 1, records);
  std::vector<ObjectInfo> before;
  for (const ObjectInfo& w : want) {
    // The original record 2000 is in want, but its id is gone from records. The search then
    // returns the end, position 3000, and the check below leaves it out.
    const auto at = std::find_if(records.begin(), records.end(), [&](const ObjectInfo& r) {
      return r.object_id == w.object_id;
    });
    if (at - records.begin() < static_cast<std::ptrdiff_t>(kZeroAt)) before.push_back(w);
  }
  for (uint64_t copiers : {1, 8}) {
    SCOPED_TRACE(std::to_string(copiers) + " copiers");
    objectio::FileIO zero(File("zero.bin"));
    auto failed = DedupeBlockmap(zero, File("out.bin"), *index, 0, 1, copiers, log.logger());
    EXPECT_EQ(failed.err.message(),
              "Object " + records[kZeroAt].object_id.String() + " contains a block with id 0");
    auto out = ReadMap(File("out.bin"));
    EXPECT_TRUE(out.end.Is(ErrEOF())) << out.end.message();
    if (copiers == 1) {
      // out.bin held 2000 survivors from the run above, so an exact match also shows that the old
      // content was replaced.
      ExpectRecords(out.records, before);
      continue;
    }
    for (const ObjectInfo& got : out.records) {
      const auto match = std::find_if(want.begin(), want.end(), [&](const ObjectInfo& w) {
        return w.object_id == got.object_id;
      });
      ASSERT_NE(match, want.end()) << got.object_id.String();
      EXPECT_TRUE(got.Equals(*match).value) << got.object_id.String();
    }
  }
}

}  // namespace
}  // namespace ruxo::blockmap

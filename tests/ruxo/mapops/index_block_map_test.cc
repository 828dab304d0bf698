// Index building over real map files into a real record index.
#include "ruxo/mapops/index_block_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "objectio/file_io.h"
#include "ruxo/blockmap/index_test_support.h"
#include "ruxo/mapops/map_pipeline_support.h"

namespace ruxo::blockmap {
namespace {

using mapfiles::Record;
using testing::IndexFiles;
using testing::kBlockSize;
using testing::RunLog;

constexpr uint64_t kDeviceSize = uint64_t{1} << 30;
constexpr uint64_t kObjectSize = 16 * kBlockSize;
const std::string kClosing =
    "Closing object processing channel.\n"
    "Waiting for the remaining objects to be processed.\n"
    "Closing result processing channel.\n"
    "Waiting for the remaining results to be processed.\n";

// A record of one used position whose bitmap claims two: the reader hands
// it out, indexing it fails.
ObjectInfo Unindexable(uint64_t block) {
  ObjectInfo o = Record({block}, 16, {0});
  o.bitmap.Set(1);
  return o;
}

class IndexBlockMapTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return files.dir.File(name); }
  void Write(const std::string& name, const std::vector<ObjectInfo>& records,
             bool deduped = false, uint8_t version = 2) {
    auto header = New(kDeviceSize, kBlockSize, kObjectSize, "/backups", "dev7", version);
    ASSERT_TRUE(header.ok()) << header.err.message();
    header.value.SetDeduped(deduped);
    auto writer = header.value.CreateWriter(File(name));
    ASSERT_TRUE(writer.ok()) << writer.err.message();
    for (const ObjectInfo& r : records) ASSERT_TRUE(writer.value.WriteObject(r).ok());
    ASSERT_TRUE(writer.value.Close().ok());
  }
  // Cuts the file `bytes` before its end.
  void CutTail(const std::string& name, size_t bytes) {
    const size_t size = mapfiles::ReadBytes(File(name)).size();
    ASSERT_EQ(::truncate(File(name).c_str(), static_cast<off_t>(size - bytes)), 0);
  }
  Error Index(const std::string& name, uint64_t numThreads = 1) {
    objectio::FileIO map(File(name));
    return IndexBlockMap(*index, map, 0, numThreads, log.logger());
  }
  // Expects the block's location to be position `pos` of `object`.
  void ExpectAt(uint64_t block, const ObjectInfo& object, uint32_t pos) {
    auto got = index->Get(block);
    ASSERT_TRUE(got.found) << block << " " << got.err.message();
    EXPECT_EQ(got.value, (BlockLocation{object.object_dir, object.object_id, pos * kBlockSize}))
        << block;
  }
  bool Indexed(uint64_t block) { return index->Get(block).found; }

  IndexFiles files;
  std::unique_ptr<RecordIndex> index = files.MustOpen();
  RunLog log{files.dir.File("run.log")};
};

TEST_F(IndexBlockMapTest, IndexesEveryUsedPositionAndRegistersTheDirectoryOncePerRun) {
  std::vector<ObjectInfo> records;
  for (uint64_t i = 0; i < 129; ++i) records.push_back(Record({10 * i + 1, 10 * i + 2}, 16, {3, 7}));
  records.push_back(Record({}, 16));  // no used block: counted, not indexed
  Write("a.bin", records);

  for (int run = 1; run <= 2; ++run) {
    Error err = Index("a.bin");
    ASSERT_TRUE(err.ok()) << err.message();
    for (uint64_t i = 0; i < 129; ++i) {
      ExpectAt(10 * i + 1, records[i], 3);
      ExpectAt(10 * i + 2, records[i], 7);
    }
    EXPECT_EQ(index->GetIndirect(1).value.object_dir_pointer, static_cast<uint32_t>(run));
  }
  // Each run took one directory pointer.
  EXPECT_EQ(index->AddObjectDir("dev7").value, 3u);
  EXPECT_EQ(log.Count("In blockmap.IndexBlockMap\n"), 2u);
  EXPECT_EQ(log.Count("Processed 64 objects.\n"), 2u);
  EXPECT_EQ(log.Count("Processed 128 objects.\n"), 2u);
  EXPECT_EQ(log.Count("objects.\n"), 4u);
  EXPECT_EQ(log.Count(kClosing), 0u);  // each line carries its date
  EXPECT_EQ(log.Count("Closing result processing channel.\n"), 2u);
  EXPECT_EQ(log.Count("All objects (130) have been processed.\n"), 2u);
}

// Pairs of records hold the same blocks; indexed in map order, the second
// of each pair wins.
TEST_F(IndexBlockMapTest, OnlyADedupedMapIsIndexedByManyWorkers) {
  struct Case {
    bool deduped;
    uint64_t numThreads;
  };
  for (const Case& c : {Case{false, 16}, Case{true, 0}, Case{true, 1}}) {
    SCOPED_TRACE(std::to_string(c.deduped) + " " + std::to_string(c.numThreads));
    IndexFiles fresh;
    index = fresh.MustOpen();
    std::vector<ObjectInfo> records;
    for (uint64_t j = 0; j < 500; ++j) {
      records.push_back(Record({2 * j + 1, 2 * j + 2}));
      records.push_back(Record({2 * j + 1, 2 * j + 2}));
    }
    Write("pairs.bin", records, c.deduped, 1);
    ASSERT_TRUE(Index("pairs.bin", c.numThreads).ok());
    for (uint64_t j = 0; j < 500; ++j) ExpectAt(2 * j + 2, records[2 * j + 1], 1);
    ASSERT_TRUE(index->Close().ok());
  }
}

// More records than both queues hold, indexed side by side.
TEST_F(IndexBlockMapTest, ManyWorkersIndexADedupedMap) {
  std::vector<ObjectInfo> records;
  for (uint64_t i = 0; i < 3000; ++i) records.push_back(Record({3 * i + 1, 3 * i + 2}, 4, {0, 2}));
  Write("a.bin", records, true);
  Error err = Index("a.bin", 16);
  ASSERT_TRUE(err.ok()) << err.message();
  for (uint64_t i = 0; i < 3000; ++i) {
    ExpectAt(3 * i + 1, records[i], 0);
    ExpectAt(3 * i + 2, records[i], 2);
  }
  EXPECT_EQ(log.Count("All objects (3000) have been processed.\n"), 1u);
}

TEST_F(IndexBlockMapTest, MapsThatCannotBeReadToTheirEnd) {
  // No records at all: nothing registered.
  Write("empty.bin", {});
  EXPECT_TRUE(Index("empty.bin").ok());
  EXPECT_EQ(log.Count("All objects (0) have been processed.\n"), 1u);

  // Too short for a header: the reader's failure, before any thread.
  mapfiles::WriteBytes(File("short.bin"), std::vector<uint8_t>(100));
  EXPECT_EQ(Index("short.bin").message(), "Data is only 100 bytes, needs 543 for header");
  EXPECT_EQ(log.Count("Closing object processing channel.\n"), 1u);

  // Ends inside its fifth record: the four before it are indexed.
  std::vector<ObjectInfo> records;
  for (uint64_t i = 0; i < 5; ++i) records.push_back(Record({100 + i}));
  Write("cut.bin", records);
  CutTail("cut.bin", 2);
  EXPECT_TRUE(Index("cut.bin").Is(PARTIAL_OBJECT_ERR));
  for (uint64_t i = 0; i < 4; ++i) ExpectAt(100 + i, records[i], 0);
  EXPECT_FALSE(Indexed(104));
  EXPECT_EQ(log.Count("cut.bin after processing 4 objects and : Invalid partial object at end of "
                      "file.\n"),
            1u);

  // A record without a directory cannot be registered.
  Write("nodir.bin", {Record({200}), Record({201}, 0, {}, ""), Record({202})});
  EXPECT_EQ(Index("nodir.bin").message(), "No object dir specified");
  EXPECT_TRUE(Indexed(200));
  EXPECT_FALSE(Indexed(202));
  EXPECT_EQ(log.Count("nodir.bin after processing 1 objects and : No object dir specified.\n"),
            1u);
  EXPECT_EQ(log.Count("Found error"), 0u);

  // A failed record, then a map that ends inside a record: the cut is told.
  Write("both.bin", {Unindexable(300), Record({301}), Record({302})});
  CutTail("both.bin", 1);
  EXPECT_TRUE(Index("both.bin").Is(PARTIAL_OBJECT_ERR));
  EXPECT_EQ(log.Count("Found error: "), 1u);
}

TEST_F(IndexBlockMapTest, AFailedRecordStopsTheReadingSoonAndIsReturned) {
  std::vector<ObjectInfo> records;
  for (uint64_t i = 0; i < 4000; ++i) records.push_back(Record({i + 1}));
  records[10] = Unindexable(11);
  records[11] = Unindexable(12);
  Write("a.bin", records);
  Error err = Index("a.bin");
  const std::string first = "object " + records[10].object_id.String();
  EXPECT_EQ(err.message().rfind(first, 0), 0u) << err.message();
  for (uint64_t i = 0; i < 10; ++i) ExpectAt(i + 1, records[i], 0);
  // The reader is at most both queues ahead of the failure when it sees it.
  EXPECT_FALSE(Indexed(4000));
  EXPECT_EQ(log.Count("Found error: " + first), 1u);
  EXPECT_EQ(log.Count("Found error: "), 1u);
  EXPECT_EQ(log.Count("Encountered an error processing objects after processing "), 1u);
}

}  // namespace
}  // namespace ruxo::blockmap

#include "ruxo/driver/brevon/download_handler.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download_handler_fixture.h"
#include "support/page_cache.h"

namespace ruxo::brevon {
namespace {

using testing::BlockBytes;
using testing::DownloadHandlerFixture;
using testing::kBlockSize;
using testing::kFiller;

class DownloadHandlerTest : public DownloadHandlerFixture {};

constexpr int kNone = -1;

struct ExpectedRange {
  int object;  // index into the test's objects, or kNone
  uint64_t chunk;
  int64_t startBlocks, endBlocks;  // in block sizes
};

struct PlanCase {
  const char* name;
  uint64_t start;
  uint32_t count;
  std::vector<ExpectedRange> ranges;
  size_t downloads;
};

TEST_F(DownloadHandlerTest, PlansRangesAndDownloadsChunkByChunk) {
  // Chunks of 8 blocks. Object A: blocks 1..8 fill chunk 0; 20 and 21 sit two
  // positions apart in chunk 1; 30..33 cross from chunk 1 into chunk 2.
  // Object B holds 34. Every other block is absent.
  const Uuid a = PutObject({1, 2, 3, 4, 5, 6, 7, 8, 20, kFiller, 21, kFiller + 1, kFiller + 2,
                            kFiller + 3, 30, 31, 32, 33});
  const Uuid b = PutObject({34});
  const std::vector<Uuid> objects{a, b};
  const std::vector<PlanCase> cases = {
      {"all absent", 40, 3, {{kNone, 0, 0, 3}}, 0},
      {"one chunk, adjacent", 1, 8, {{0, 0, 0, 8}}, 1},
      {"one chunk, apart", 20, 2, {{0, 1, 0, 1}, {0, 1, 2, 3}}, 1},
      {"across chunks", 30, 4, {{0, 1, 6, 8}, {0, 2, 0, 2}}, 2},
      {"across objects", 30, 5, {{0, 1, 6, 8}, {0, 2, 0, 2}, {1, 0, 0, 1}}, 3},
      {"absent after held", 8, 2, {{0, 0, 7, 8}, {kNone, 0, 0, 1}}, 1},
      {"held after absent", 19, 2, {{kNone, 0, 0, 1}, {0, 1, 0, 1}}, 1},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadHandler& h = MakeHandler(8, 8);
    Result<std::vector<DataRange>> plan = h.Download(c.start, c.count, true);
    ASSERT_TRUE(plan.ok()) << plan.err.message();
    ASSERT_EQ(plan.value.size(), c.ranges.size());
    std::set<const ObjectReadInfo*> downloads;
    std::map<std::string, const ObjectReadInfo*> planned;  // first range of each chunk
    int64_t total = 0;
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      const DataRange& got = plan.value[i];
      const ExpectedRange& want = c.ranges[i];
      if (want.object == kNone) {
        EXPECT_EQ(got.chunk_id, "BLOCK_NONEXISTING");
        EXPECT_EQ(got.read_info, nullptr);
      } else {
        EXPECT_EQ(got.chunk_id, objects[want.object].String() + "/" + std::to_string(want.chunk));
        auto first = planned.find(got.chunk_id);
        if (first == planned.end()) {
          ASSERT_NE(got.read_info, nullptr);
          EXPECT_EQ(got.read_info->ChunkId(), got.chunk_id);
          planned.emplace(got.chunk_id, got.read_info.get());
          downloads.insert(got.read_info.get());
        } else if (got.read_info != nullptr) {
          // A later range of a chunk this call planned waits for the same
          // download, unless the download already finished (a cache hit).
          EXPECT_EQ(got.read_info.get(), first->second);
        }
      }
      EXPECT_EQ(got.start_offset, want.startBlocks * kBlockSize);
      EXPECT_EQ(got.end_offset, want.endBlocks * kBlockSize);
      total += got.Length();
    }
    EXPECT_EQ(total, int64_t{c.count} * kBlockSize);
    EXPECT_EQ(downloads.size(), c.downloads);
    EXPECT_EQ(h.Stats().cache_stats.load()->num_first_use, static_cast<int64_t>(c.downloads));

    // Absent blocks keep whatever the caller's buffer held.
    std::vector<uint8_t> data(size_t{c.count} * kBlockSize, 0xEE);
    ASSERT_TRUE(h.Read(data, c.start, c.count).ok());
    EXPECT_EQ(data, Expected(c.start, c.count, 0xEE));
  }
}

TEST_F(DownloadHandlerTest, ChunkOfADataAreaOffset) {
  // Block 500 at position 49: data-area offset 200704, in chunk 1 (of 32
  // blocks) at 69632.
  std::vector<uint64_t> blocks;
  for (uint64_t i = 0; i < 64; ++i) blocks.push_back(i == 49 ? 500 : kFiller + i);
  const Uuid id = PutObject(blocks);
  DownloadHandler& h = MakeHandler(32, 4);
  Result<std::vector<DataRange>> plan = h.Download(500, 1, true);
  ASSERT_TRUE(plan.ok()) << plan.err.message();
  ASSERT_EQ(plan.value.size(), 1u);
  const DataRange& r = plan.value[0];
  EXPECT_EQ(r.chunk_id, id.String() + "/1");
  EXPECT_EQ(r.start_offset, 69632);
  EXPECT_EQ(r.end_offset, 69632 + 4096);
  ASSERT_NE(r.read_info, nullptr);
  EXPECT_EQ(r.read_info->StartOffset(), 131072);
  EXPECT_EQ(r.read_info->EndOffset(), 262144);
  EXPECT_EQ(r.read_info->ObjectPath(), ObjectFile(id));
  ASSERT_TRUE(r.read_info->wait().ok());
  // The read asked for header + 131072 .. header + 262143: exactly one chunk.
  EXPECT_EQ(cloudio_->Stats().total_cloud_read_size, 131072u);

  std::vector<uint8_t> data(kBlockSize);
  ASSERT_TRUE(h.Read(data, 500, 1).ok());
  EXPECT_EQ(data, BlockBytes(500));
}

TEST_F(DownloadHandlerTest, CachedChunkIsNotDownloadedAgain) {
  PutObject({1, 2, 3, 4});
  DownloadHandler& h = MakeHandler(4, 4);
  std::vector<uint8_t> data(4 * kBlockSize);
  ASSERT_TRUE(h.Read(data, 1, 4).ok());
  EXPECT_EQ(cloudio_->Stats().num_cloud_reads, 1u);
  EXPECT_EQ(h.Stats().cache_stats.load()->num_hits, 1);

  std::vector<uint8_t> again(4 * kBlockSize);
  ASSERT_TRUE(h.Read(again, 2, 2).ok());
  EXPECT_EQ(cloudio_->Stats().num_cloud_reads, 1u);
  // One hit while planning, one while copying.
  EXPECT_EQ(h.Stats().cache_stats.load()->num_hits, 3);
  EXPECT_EQ(std::vector<uint8_t>(again.begin(), again.begin() + 2 * kBlockSize),
            Expected(2, 2, 0));
}

// A read right after its announcement finds its chunk in flight, just
// published or cached; whichever, the chunk is read from the store once.
TEST_F(DownloadHandlerTest, ReadsRacingTheirAnnouncedDownloadsReadEachChunkOnce) {
  constexpr uint64_t kObjects = 8;
  const uint64_t total = PutFullObjects(kObjects);
  DownloadHandler& h = MakeHandler(1, static_cast<int64_t>(total), 16);
  std::vector<uint8_t> data(kBlockSize);
  for (uint64_t block = 1; block <= total; ++block) {
    const uint32_t count = 1;
    ASSERT_TRUE(h.ReadAhead(std::span(&block, 1), std::span(&count, 1)).ok());
    ASSERT_TRUE(h.Read(data, block, 1).ok());
    ASSERT_EQ(data, BlockBytes(block));
  }
  EXPECT_EQ(cloudio_->Stats().num_cloud_reads, total);
}

// Reading an object chunk by chunk has the chunks after the announced ones
// read into the page cache, so that their downloads find them there.
TEST_F(DownloadHandlerTest, SequentialWalkReadsTheObjectAhead) {
  std::vector<uint64_t> blocks(testing::kObjectBlocks);
  for (uint64_t i = 0; i < blocks.size(); ++i) blocks[i] = i + 1;
  const std::string path = ObjectFile(PutObject(blocks));
  const int64_t size = HeaderSize() + int64_t{testing::kObjectBlocks} * kBlockSize;
  if (!ruxo::testing::DropFromPageCache(path, size)) GTEST_SKIP() << "file system keeps its pages";

  // Chunks of two blocks. The walk starts inside the object, where the
  // kernel reads no further than asked on its own: the announcement plans
  // chunks 8 and 9 (blocks 17..20), which asks for chunks 10..13 (blocks
  // 21..28).
  DownloadHandler& h = MakeHandler(2, 64);
  const uint64_t start = 17;
  const uint32_t count = 4;
  ASSERT_TRUE(h.ReadAhead(std::span(&start, 1), std::span(&count, 1)).ok());
  std::vector<uint8_t> data(count * kBlockSize);
  ASSERT_TRUE(h.Read(data, start, count).ok());
  EXPECT_EQ(data, Expected(start, count, 0));
  EXPECT_TRUE(ruxo::testing::WaitResident(path, HeaderSize() + 20 * kBlockSize, 8 * kBlockSize));
  // A hint reads nothing from the store.
  EXPECT_EQ(cloudio_->Stats().num_cloud_reads, 2u);
}

// Asked for to its end, an object is followed by the one holding the next
// device blocks, before the walk reaches them.
TEST_F(DownloadHandlerTest, SequentialWalkReadsTheNextObjectAhead) {
  std::vector<uint64_t> first(testing::kObjectBlocks);
  std::vector<uint64_t> second(testing::kObjectBlocks);
  for (uint64_t i = 0; i < first.size(); ++i) {
    first[i] = i + 1;
    second[i] = testing::kObjectBlocks + i + 1;
  }
  const std::string a = ObjectFile(PutObject(first));
  const std::string b = ObjectFile(PutObject(second));
  const int64_t size = HeaderSize() + int64_t{testing::kObjectBlocks} * kBlockSize;
  if (!ruxo::testing::DropFromPageCache(a, size) || !ruxo::testing::DropFromPageCache(b, size)) {
    GTEST_SKIP() << "file system keeps its pages";
  }

  // Chunks of two blocks, 32 to an object: the second announcement asks
  // for the first object up to its end, the third looks up the next one.
  DownloadHandler& h = MakeHandler(2, 64);
  std::vector<uint8_t> data(16 * kBlockSize);
  for (const auto& [start, count] : {std::pair<uint64_t, uint32_t>{1, 16}, {17, 16}, {33, 8}}) {
    ASSERT_TRUE(h.ReadAhead(std::span(&start, 1), std::span(&count, 1)).ok());
    ASSERT_TRUE(h.Read(data, start, count).ok());
  }
  EXPECT_TRUE(
      ruxo::testing::WaitResident(b, HeaderSize(), int64_t{testing::kObjectBlocks} * kBlockSize));
  EXPECT_EQ(cloudio_->Stats().num_cloud_reads, 20u);
}

TEST_F(DownloadHandlerTest, ChunkRunningPastTheEndOfAShortenedObject) {
  // Five blocks of an object cut to its blocks; chunk 1 (blocks 4..7) holds
  // one block before the file ends.
  PutObject({1, 2, 3, 4, 5});
  DownloadHandler& h = MakeHandler(4, 4);
  std::vector<uint8_t> data(6 * kBlockSize, 0);
  ASSERT_TRUE(h.Read(data, 1, 6).ok());
  EXPECT_EQ(data, Expected(1, 6, 0));
}

// Objects cut short of the blocks the index places in them: a torn block, a
// block past the end, an object with no bytes at all. A read of such blocks
// fails once its attempts are used up, counted as a failed read; the blocks
// the object still holds whole read as stored.
TEST_F(DownloadHandlerTest, BlocksCutFromTheirObjectAreReadErrors) {
  struct Cut {
    const char* name;
    int64_t fileSize;
    uint64_t first;
    uint32_t count;
    uint64_t downloads;  // chunk reads the failing read plans
    uint32_t whole;      // blocks 1.. that still read
  };
  const std::vector<Cut> cuts = {
      {"torn block", HeaderSize() + 5 * kBlockSize + 3072, 6, 1, 1, 5},
      {"blocks past the end", HeaderSize() + 5 * kBlockSize, 1, 8, 2, 5},
      {"no bytes at all", 0, 1, 1, 1, 0},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    const Uuid id = PutObject(Consecutive(1, 8));
    ASSERT_EQ(::truncate(ObjectFile(id).c_str(), c.fileSize), 0);
    DownloadHandler& h = MakeHandler(4, 4);
    // Two attempts without a pause, so that the retry shows in the counts.
    cloudio_ = std::make_shared<cloudio::CloudioUtil>(
        Factory(), cloudio::Options{.num_read_attempts = 2, .read_retry_interval_secs = 0},
        nullptr, nullptr, "");
    h.SetCloudioUtil(cloudio_);
    std::vector<uint8_t> data(c.count * kBlockSize, 0);
    Error err = h.Read(data, c.first, c.count);
    EXPECT_NE(err.message().find("ERR: ReadPart(" + ObjectFile(id)), std::string::npos)
        << err.message();
    EXPECT_NE(err.message().find("bytes that must be there"), std::string::npos);
    EXPECT_EQ(cloudio_->Stats().num_cloud_read_errors, 1u);
    EXPECT_EQ(cloudio_->Stats().num_cloud_reads, c.downloads + 2);
    if (c.whole > 0) {
      std::vector<uint8_t> held(c.whole * kBlockSize, 0);
      ASSERT_TRUE(h.Read(held, 1, c.whole).ok());
      EXPECT_EQ(held, Expected(1, c.whole, 0));
    }
  }
}

TEST_F(DownloadHandlerTest, BlocksAShortObjectLacksAreAReadErrorNeverAnotherChunks) {
  // Object A fills the one cache entry; object B's index record names six
  // blocks but its file was cut after the fifth, so chunk 1 of B (blocks
  // 15..16) ends one block early. The entry is reused for it: block 16 must
  // come back neither with what A's chunk left at that place nor as zeros.
  PutObject({1, 2, 3, 4});
  const Uuid b = PutObject({11, 12, 13, 14, 15, 16});
  ASSERT_EQ(::truncate(ObjectFile(b).c_str(), HeaderSize() + 5 * kBlockSize), 0);
  DownloadHandler& h = MakeHandler(4, 1, 1);
  std::vector<uint8_t> a(4 * kBlockSize, 0);
  ASSERT_TRUE(h.Read(a, 1, 4).ok());
  ASSERT_EQ(a, Expected(1, 4, 0));

  std::vector<uint8_t> data(2 * kBlockSize, 0xEE);
  Error err = h.Read(data, 15, 2);
  EXPECT_NE(err.message().find("the object ends 4096 bytes into the 8192 bytes that must be there"),
            std::string::npos)
      << err.message();
  EXPECT_EQ(cloudio_->Stats().num_cloud_read_errors, 1u);
  // The block the object still holds reads on its own, from the chunk.
  std::vector<uint8_t> one(kBlockSize, 0);
  ASSERT_TRUE(h.Read(one, 15, 1).ok());
  EXPECT_EQ(one, BlockBytes(15));
  EXPECT_EQ(h.Stats().cache_stats.load()->num_reuse, 1);
}

TEST_F(DownloadHandlerTest, EmptyRequests) {
  PutObject({1});
  DownloadHandler& h = MakeHandler(4, 4);
  std::vector<uint8_t> data(kBlockSize);
  EXPECT_EQ(h.Read(data, 1, 0).message(), "ERR: Empty copyInfo...\n");
  const uint64_t starts[] = {1};
  const uint32_t counts[] = {0};
  EXPECT_TRUE(h.ReadAhead(starts, counts).ok());
  EXPECT_EQ(h.Stats().num_readahead_reads, 1);
  EXPECT_EQ(h.Stats().cache_stats.load()->num_first_use, 0);
  EXPECT_EQ(h.Read(data, 1, 2).message().rfind("ERR: buffer of 4096 bytes", 0), 0u)
      << "a buffer too small for the request is refused";
}

TEST_F(DownloadHandlerTest, FailedDownloadFailsTheReadAndFreesItsEntry) {
  // Blocks 1 and 2 share chunk 0 as two ranges; the object file is gone.
  const Uuid id = PutObject({1, kFiller, 2});
  ASSERT_EQ(::unlink(ObjectFile(id).c_str()), 0);
  DownloadHandler& h = MakeHandler(4, 4);
  std::vector<uint8_t> data(2 * kBlockSize);
  Error err = h.Read(data, 1, 2);
  EXPECT_NE(err.message().find("ReadPart(" + ObjectFile(id)), std::string::npos)
      << err.message();
  EXPECT_NE(err.message().find("No such file or directory"), std::string::npos);
  const ObjectCacheStats& s = *h.Stats().cache_stats.load();
  EXPECT_EQ(s.num_first_use, 1);
  EXPECT_EQ(s.num_add_free, 1);
  EXPECT_EQ(h.objcache().GetChunkEntry(id.String() + "/0"), nullptr);
}

TEST_F(DownloadHandlerTest, RemembersIndexAnswersUntilClearedOrAnnounced) {
  DownloadHandler& h = MakeHandler(4, 4);
  Lookup<blockmap::BlockLocation> got = h.GetBlockLoc(7);
  ASSERT_TRUE(got.err.ok());
  EXPECT_FALSE(got.found);

  const Uuid first = PutObject({7});
  EXPECT_FALSE(h.GetBlockLoc(7).found) << "absence is remembered";
  h.ClearBlockLoc(7);
  got = h.GetBlockLoc(7);
  ASSERT_TRUE(got.found);
  EXPECT_EQ(got.value.object_id, first);

  const Uuid second = PutObject({kFiller, 7});
  EXPECT_EQ(h.GetBlockLoc(7).value.object_id, first);
  ASSERT_TRUE(h.ReadAhead({}, {}).ok());
  got = h.GetBlockLoc(7);
  EXPECT_EQ(got.value.object_id, second);
  EXPECT_EQ(got.value.offset, kBlockSize);
}

TEST_F(DownloadHandlerTest, StatsJsonShapeAndOrder) {
  PutObject({1, 2, 3, 4, 5, 6, 7, 8});
  DownloadHandler& h = MakeHandler(4, 3);
  EXPECT_EQ(h.Stats().ToJson().dump(),
            R"({"num_readahead_reads":0,"cache_stats":{"cache_size":49152,"chunk_size":16384,)"
            R"("num_hits":0,"num_reuse":0,"num_first_use":0,"num_add_free":0}})");
  std::vector<uint8_t> data(8 * kBlockSize);
  ASSERT_TRUE(h.Read(data, 1, 8).ok());
  const uint64_t starts[] = {1, 5};
  const uint32_t counts[] = {1, 1};
  ASSERT_TRUE(h.ReadAhead(starts, counts).ok());
  EXPECT_EQ(h.Stats().ToJson().dump(),
            R"({"num_readahead_reads":2,"cache_stats":{"cache_size":49152,"chunk_size":16384,)"
            R"("num_hits":4,"num_reuse":0,"num_first_use":2,"num_add_free":0}})");
}

TEST_F(DownloadHandlerTest, CloseEndsTheThreadsAndLogs) {
  DownloadHandler& h = MakeHandler(4, 4, 2);
  h.Close();
  h.Close();
  std::ifstream in(dir_.File("device.log"));
  const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  size_t at = 0;
  for (const char* line :
       {"INFO: Closing download_chan...", "INFO: Waiting for all download threads to exit...",
        "INFO: all download threads exited...", "INFO: Closing object cache..."}) {
    size_t next = log.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << " in\n" << log;
    at = next;
  }
  EXPECT_NE(log.find("INFO: 0: downloadFromCloud() is done."), std::string::npos);
  EXPECT_NE(log.find("INFO: 1: downloadFromCloud() is done."), std::string::npos);
  EXPECT_EQ(h.Stats().cache_stats.load()->chunk_size, 16384) << "stats outlive the close";
}

TEST_F(DownloadHandlerTest, ConstructionFailures) {
  const std::string missing = dir_.File("no-cache");
  auto h = NewDownloadHandler(objectRoot_, *index_, nullptr, nullptr, missing, Options(4, 4, 1));
  EXPECT_EQ(h.err.message(), "stat " + missing + ": No such file or directory");

  // A chunk of no blocks is refused before any chunk arithmetic.
  const std::string cacheFile = dir_.File("objcache");
  std::ofstream(cacheFile).put('x');
  h = NewDownloadHandler(objectRoot_, *index_, nullptr, nullptr, cacheFile, Options(0, 4, 1));
  EXPECT_EQ(h.err.message(), "Error in mmap, reason: (Invalid argument)");
}

}  // namespace
}  // namespace ruxo::brevon

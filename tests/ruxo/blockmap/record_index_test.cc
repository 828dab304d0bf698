/*
 * Drives RecordIndex through registration, lookup, range deletion and reopening, checking exact
 * pointers, offsets and error texts. The usual path is that AddObjectDir yields a directory
 * pointer, PutObject or ProcessObject ties an object's blocks to it and to a fresh id pointer, and
 * Get then resolves both while GetIndirect returns them raw. IndexFiles gives each test its own
 * temporary directory, so numbering starts at 1 and the literal pointers in the expectations hold.
 * Offsets are in bytes: a block's position in its object times kBlockSize. An index is closed
 * before its files are opened again, because the store stays locked while open.
 */
#include "ruxo/blockmap/record_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <utility>
#include <vector>

#include "common/bigendian.h"
#include "index_test_support.h"

namespace ruxo::blockmap {
namespace {

using testing::IndexFiles;
using testing::kBlockSize;

TEST(RecordIndexTest, PointersStartAtOneAndAreNeverReused) {
  IndexFiles files;
  auto index = files.MustOpen();
  // The rejected empty name must not use up a pointer, since the next call still expects 1.
  EXPECT_EQ(index->AddObjectDir("").err.message(), "No object dir specified");
  EXPECT_EQ(index->AddObjectDir("dev7").value, 1u);
  // Registering a name again gives a second pointer; the existing entry is not looked up and
  // shared.
  EXPECT_EQ(index->AddObjectDir("dev7").value, 2u);

  // An empty object takes no id pointer.
  Uuid a = Uuid::NewRandom(), b = Uuid::NewRandom();
  ASSERT_TRUE(index->PutObject(1, a, {}, kBlockSize).ok());
  std::vector<uint64_t> blocks = {5};
  ASSERT_TRUE(index->PutObject(1, a, blocks, kBlockSize).ok());
  ASSERT_TRUE(index->PutObject(2, b, blocks, kBlockSize).ok());  // replaces block 5
  auto loc = index->GetIndirect(5);
  ASSERT_TRUE(loc.found);
  // The fields are directory pointer, id pointer and offset.
  EXPECT_EQ(loc.value, (BlockLocationIndirect{2, 2, 0}));
  // Id pointer 1 belongs to the second put of a, which proves that the empty put took none. It
  // still resolves although b has taken over its only block.
  EXPECT_EQ(index->GetObjectId(1).value, a);
  EXPECT_EQ(index->GetObjectDir(2).value, "dev7");
  ASSERT_TRUE(index->Close().ok());
}

TEST(RecordIndexTest, PutObjectGivesListPositionsAsOffsets) {
  IndexFiles files;
  auto index = files.MustOpen();
  uint32_t dir = index->AddObjectDir("objects/dev7").value;
  Uuid id = Uuid::NewRandom();
  // 63 and 64 lie in different records; 7 appears twice and its later entry wins.
  std::vector<uint64_t> blocks = {7, 3, 9, 63, 64, 7};
  ASSERT_TRUE(index->PutObject(dir, id, blocks, kBlockSize).ok());

  // An offset is the list position times 4096: block 3 at position 1 gives 4096, and 64 at
  // position 4 gives 16384 despite the record change. The later 7 at position 5 gives 20480,
  // replacing offset 0.
  const std::vector<std::pair<uint64_t, uint32_t>> want = {
      {3, 4096}, {9, 8192}, {63, 12288}, {64, 16384}, {7, 20480}};
  for (const auto& [block, offset] : want) {
    auto got = index->Get(block);
    ASSERT_TRUE(got.found) << block;
    EXPECT_EQ(got.value, (BlockLocation{"objects/dev7", id, offset})) << block;
  }
  // A gap in a record that holds other blocks is not an error, so callers must read found and err
  // separately.
  auto missing = index->Get(8);
  EXPECT_FALSE(missing.found);
  EXPECT_TRUE(missing.err.ok());
  EXPECT_EQ(index->BlockSize(), kBlockSize);
}

TEST(RecordIndexTest, DanglingPointersAreErrors) {
  IndexFiles files;
  auto index = files.MustOpen();
  std::vector<uint64_t> blocks = {10};
  // PutObject stores directory pointer 99 without resolving it; the failure shows only when Get
  // does.
  ASSERT_TRUE(index->PutObject(99, Uuid::NewRandom(), blocks, kBlockSize).ok());
  auto got = index->Get(10);
  EXPECT_FALSE(got.found);
  EXPECT_EQ(got.err.message(), "Invalid object directory pointer 99\n");

  uint32_t dir = index->AddObjectDir("d").value;
  {
    // Writing through the record manager plants an id pointer that was never handed out, which
    // PutObject would not do. The inner scope lets go of the record before the lookups below.
    auto rec = index->recordManager().OpenRecordForBlock(11, false);
    ASSERT_TRUE(rec.value->Put(11, {dir, 42, 0}).ok());
  }
  EXPECT_EQ(index->Get(11).err.message(), "Invalid object id pointer 42\n");
  EXPECT_EQ(index->GetBlockLocation({dir, 42, 0}).err.message(), "Invalid object id pointer 42\n");
  auto indirect = index->GetIndirect(11);
  EXPECT_TRUE(indirect.found);  // the indirect lookup does not resolve
}

TEST(RecordIndexTest, GetBlocksLocationsGroupsRuns) {
  IndexFiles files;
  auto index = files.MustOpen();
  uint32_t dir = index->AddObjectDir("d").value;
  Uuid id1 = Uuid::NewRandom(), id2 = Uuid::NewRandom();
  std::vector<uint64_t> one = {1};
  ASSERT_TRUE(index->PutObject(dir, id1, one, kBlockSize).ok());  // id pointer 1
  ASSERT_TRUE(index->PutObject(dir, id2, one, kBlockSize).ok());  // id pointer 2

  // Given out of order on purpose. Sorted, id pointer 1 has offsets 0 and 4096, which are one
  // block apart and form a run of 2 from offset 0; id pointer 2 forms a run of 1.
  std::vector<BlockLocationIndirect> locs = {{dir, 2, 0}, {dir, 1, 4096}, {dir, 1, 0}};
  auto runs = index->GetBlocksLocations(locs, kBlockSize);
  ASSERT_TRUE(runs.ok());
  ASSERT_EQ(runs.value.size(), 2u);
  EXPECT_EQ(runs.value[0], (BlocksLocation{"d", dir, id1, 1, 0, 2}));
  EXPECT_EQ(runs.value[1], (BlocksLocation{"d", dir, id2, 2, 0, 1}));
  EXPECT_EQ(locs[0], (BlockLocationIndirect{dir, 1, 0}));  // sorted in place

  // A run continues only at the next offset, here 4096, so a repeated location starts its own run
  // and is not merged or dropped.
  std::vector<BlockLocationIndirect> twice = {{dir, 1, 0}, {dir, 1, 0}};
  EXPECT_EQ(index->GetBlocksLocations(twice, kBlockSize).value.size(), 2u);

  std::vector<BlockLocationIndirect> badDir = {{5, 1, 0}};
  EXPECT_EQ(index->GetBlocksLocations(badDir, kBlockSize).err.message(), "Object dir not found: 5");
}

TEST(RecordIndexTest, GetBlockLocationsIndirectAcrossRecords) {
  IndexFiles files;
  auto index = files.MustOpen();
  std::vector<uint64_t> blocks = {62, 63, 64, 200};
  ASSERT_TRUE(index->PutObject(1, Uuid::NewRandom(), blocks, kBlockSize).ok());
  // Block 65 is a gap beside stored block 64, and 1000 lies in a record nothing was written to.
  // Both are simply left out of the map.
  std::vector<uint64_t> asked = {64, 62, 65, 200, 1000};
  auto got = index->GetBlockLocationsIndirect(asked);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.size(), 3u);
  EXPECT_EQ(got.value.at(62), (BlockLocationIndirect{1, 1, 0}));
  EXPECT_EQ(got.value.at(64), (BlockLocationIndirect{1, 1, 8192}));
  EXPECT_EQ(got.value.at(200), (BlockLocationIndirect{1, 1, 12288}));
}

// The walk answers as Get does, block by block, across a record boundary,
// two objects and blocks without a location.
TEST(RecordIndexTest, GetRangeAnswersAsGet) {
  IndexFiles files;
  auto index = files.MustOpen();
  ASSERT_EQ(index->AddObjectDir("dev").value, 1u);
  ASSERT_TRUE(index->PutObject(1, Uuid::NewRandom(), std::vector<uint64_t>{60, 61, 62, 63, 64},
                               kBlockSize)
                  .ok());
  // Takes block 62 over from the first object and leaves 65 as a gap between stored blocks.
  ASSERT_TRUE(
      index->PutObject(1, Uuid::NewRandom(), std::vector<uint64_t>{62, 66}, kBlockSize).ok());
  std::vector<std::pair<uint64_t, std::optional<BlockLocation>>> walked;
  // Covers blocks 58 to 67. The callback gets a null location for a block that has none, so ten
  // calls are expected whatever is stored.
  ASSERT_TRUE(index
                  ->GetRange(58, 10,
                             [&](uint64_t b, const BlockLocation* loc) {
                               walked.emplace_back(b, loc ? std::optional(*loc) : std::nullopt);
                             })
                  .ok());
  ASSERT_EQ(walked.size(), 10u);
  for (size_t i = 0; i < walked.size(); ++i) {
    const uint64_t b = 58 + i;
    Lookup<BlockLocation> one = index->Get(b);
    ASSERT_TRUE(one.err.ok());
    EXPECT_EQ(walked[i].first, b);
    EXPECT_EQ(walked[i].second.has_value(), one.found) << "block " << b;
    if (one.found && walked[i].second) {
      EXPECT_EQ(*walked[i].second, one.value) << "block " << b;
    }
  }
  // Fixed checks, as the loop would also pass if Get and the walk were wrong alike. Entry 4 is
  // block 58 + 4 = 62, at offset 0 in the newer object but 8192 in the older.
  EXPECT_FALSE(walked[0].second.has_value());
  EXPECT_EQ(walked[4].second->offset, 0u) << "block 62 is the newer object's";
}

// A version 1 record: bitmap positions as given, block numbers 4 bytes each.
std::pair<ObjectInfo, std::vector<uint8_t>> V1Record(uint32_t total,
                                                     std::initializer_list<uint32_t> positions,
                                                     const std::vector<uint64_t>& blocks) {
  ObjectInfo info;
  info.object_id = Uuid::NewRandom();
  info.total_num_blocks = total;
  // Counts the listed blocks, not the bitmap positions, so a caller can build a record in which
  // the two disagree.
  info.used_num_blocks = static_cast<uint32_t>(blocks.size());
  info.SetBits(1, positions);
  std::vector<uint8_t> data(blocks.size() * 4);
  for (size_t k = 0; k < blocks.size(); ++k) be::PutU32(data.data() + 4 * k, static_cast<uint32_t>(blocks[k]));
  return {info, data};
}

TEST(RecordIndexTest, ProcessObjectPlacesBlocksByBitmapPosition) {
  IndexFiles files;
  auto index = files.MustOpen();
  auto [info, data] = V1Record(3, {0, 2}, {10, 11});
  ASSERT_TRUE(index->ProcessObject(info, data, 1, 1, 4, 0, kBlockSize).ok());
  EXPECT_EQ(index->GetIndirect(10).value, (BlockLocationIndirect{1, 1, 0}));
  // Block 11 is second in the list but belongs to the second used position, which is 2, so its
  // offset is 8192. Unused position 1 still takes up space in the object.
  EXPECT_EQ(index->GetIndirect(11).value, (BlockLocationIndirect{1, 1, 2 * kBlockSize}));
  EXPECT_EQ(index->GetObjectId(1).value, info.object_id);

  auto [empty, none] = V1Record(3, {}, {});
  ASSERT_TRUE(index->ProcessObject(empty, none, 1, 1, 4, 0, kBlockSize).ok());
  EXPECT_FALSE(index->GetObjectId(2).found);  // no pointer taken
}

TEST(RecordIndexTest, ProcessObjectRefusesMoreUsedPositionsThanBlocks) {
  IndexFiles files;
  auto index = files.MustOpen();
  auto [info, data] = V1Record(3, {0, 1, 2}, {10, 11});
  Error err = index->ProcessObject(info, data, 1, 1, 4, 0, kBlockSize);
  EXPECT_NE(err.message().find("3 positions in use but 2 blocks listed"), std::string::npos)
      << err.message();
  // The refusal must come before anything is written: neither the first listed block nor an id
  // pointer may remain.
  EXPECT_FALSE(index->GetIndirect(10).found);
  EXPECT_FALSE(index->GetObjectId(1).found);

  auto [shortInfo, shortData] = V1Record(3, {0, 2}, {10, 11});
  // Two block numbers need 8 bytes; 5 cut the second one short.
  shortData.resize(5);
  EXPECT_FALSE(index->ProcessObject(shortInfo, shortData, 1, 1, 4, 0, kBlockSize).ok());
}

TEST(RecordIndexTest, DeleteBlockRangeWithAndWithoutExclusion) {
  IndexFiles files, other;
  auto index = files.MustOpen();
  auto exclusion = other.MustOpen();
  // 62..66 straddle two records of 64 blocks.
  std::vector<uint64_t> blocks = {62, 63, 65, 66, 100, 101, 102, 103, 104};
  ASSERT_TRUE(index->PutObject(1, Uuid::NewRandom(), blocks, kBlockSize).ok());
  std::vector<uint64_t> kept = {102};
  ASSERT_TRUE(exclusion->AddObjectDir("x").ok());
  ASSERT_TRUE(exclusion->PutObject(1, Uuid::NewRandom(), kept, kBlockSize).ok());

  // All five blocks are stored, but 102 is also in the exclusion index and is kept, so 4 are
  // deleted.
  EXPECT_EQ(index->DeleteBlockRange(100, 5, exclusion.get()).value, 4);
  EXPECT_TRUE(index->GetIndirect(102).found);
  EXPECT_FALSE(index->GetIndirect(101).found);
  EXPECT_EQ(index->DeleteBlockRange(100, 5, nullptr).value, 1);
  // Of blocks 60 to 67 only 62, 63, 65 and 66 have locations. The result counts locations removed,
  // not the length of the range, so a repeat gives 0.
  EXPECT_EQ(index->DeleteBlockRange(60, 8, nullptr).value, 4);
  EXPECT_EQ(index->DeleteBlockRange(60, 8, nullptr).value, 0);

  // The range is already empty here, so an index passed as its own exclusion is refused even with
  // nothing left to delete.
  auto self = index->DeleteBlockRange(100, 5, index.get());
  EXPECT_FALSE(self.ok());
}

TEST(RecordIndexTest, ChangesSurviveReopenInAnotherProcess) {
  IndexFiles files;
  Uuid id = Uuid::NewRandom();
  {
    auto index = files.MustOpen();
    uint32_t dir = index->AddObjectDir("dev9").value;
    std::vector<uint64_t> blocks = {1, 2, 3, 500};
    ASSERT_TRUE(index->PutObject(dir, id, blocks, kBlockSize).ok());
    ASSERT_TRUE(index->DeleteBlockRange(2, 1, nullptr).ok());
    ASSERT_TRUE(index->Close().ok());
  }
  // The fork comes after the first index is closed and gone, so the child can learn its contents
  // only from the files. Each check has its own exit status because a failed expectation in the
  // child would not reach the parent.
  int status = testing::RunInChild([&] {
    auto index = files.Open(true);
    if (!index.ok()) return 10;
    auto b1 = index.value->Get(1);
    auto b500 = index.value->Get(500);
    if (!b1.found || b1.value != BlockLocation{"dev9", id, 0}) return 11;
    // Block 500 keeps offset 3 * 4096: deleting block 2 does not move the blocks listed after it.
    if (!b500.found || b500.value != BlockLocation{"dev9", id, 3 * kBlockSize}) return 12;
    if (index.value->Get(2).found) return 13;
    return index.value->Close().ok() ? 0 : 15;
  });
  EXPECT_EQ(status, 0);

  // Pointers continue after the stored ones.
  auto index = files.MustOpen();
  EXPECT_EQ(index->AddObjectDir("dev9").value, 2u);
}

// A stored object directory that would lead outside the object root can
// only come from a crafted file: reads of its blocks fail instead of
// following it, while names merely containing dots stay usable.
TEST(RecordIndexTest, StoredObjectDirsThatLeaveTheRootAreRefused) {
  // The NUL case passes its length explicitly, as the string would otherwise end at the NUL and
  // repeat the plain \"..\" case.
  const struct {
    std::string dir;
    bool refused;
  } cases[] = {
      {"../escape", true},
      {"objects/../../escape", true},
      {"..", true},
      {std::string("..\0x", 4), true},
      {"a..b/..c", false},
      {"objects/dev7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    IndexFiles files;
    Uuid id = Uuid::NewRandom();
    {
      auto index = files.MustOpen();
      // The name is stored as given, so the refusal expected below comes from Get resolving it.
      uint32_t dir = index->AddObjectDir(c.dir).value;
      std::vector<uint64_t> blocks = {5};
      ASSERT_TRUE(index->PutObject(dir, id, blocks, kBlockSize).ok());
      ASSERT_TRUE(index->Close().ok());
    }
    auto index = files.MustOpen();
    auto loc = index->Get(5);
    if (c.refused) {
      EXPECT_FALSE(loc.found);
      EXPECT_EQ(loc.err.message(),
                "Object directory 1 has a '..' element or a NUL byte; the index is refused\n");
    } else {
      ASSERT_TRUE(loc.err.ok()) << loc.err.message();
      EXPECT_EQ(loc.value, (BlockLocation{c.dir, id, 0}));
    }
    ASSERT_TRUE(index->Close().ok());
  }
}

TEST(RecordIndexTest, ReadOnlyIndexCreatesNoBuckets) {
  IndexFiles files;
  {
    // Only the record file is prepared, so the read-only open below finds no index store and no
    // stored pointers.
    auto records = blockrecord::RecordManager::Open(files.records, false, kBlockSize, 64, 4, 1);
    auto rec = records.value->OpenRecordForBlock(3, false);
    ASSERT_TRUE(rec.value->Put(3, {1, 1, 0}).ok());
    rec.value.Close();
    ASSERT_TRUE(records.value->Close().ok());
  }
  auto index = files.MustOpen(true);
  struct stat st {};
  ASSERT_EQ(::stat(files.db.c_str(), &st), 0);
  // The store file is created even by a read-only open, readable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_EQ(index->Get(3).err.message(), "Invalid object directory pointer 1\n");
  EXPECT_EQ(index->GetObjectId(1).err.message(), "Invalid object id pointer 1\n");
  EXPECT_EQ(index->DeleteBlockRange(3, 1, nullptr).err.message(),
            "The record manager is readonly, cannot perform write operation");
}

TEST(RecordIndexTest, CloseClosesTheRecordFileAndWritesItsRecords) {
  IndexFiles files;
  auto index = files.MustOpen();
  std::vector<uint64_t> blocks = {3};
  ASSERT_TRUE(index->PutObject(1, Uuid::NewRandom(), blocks, kBlockSize).ok());
  ASSERT_TRUE(index->Close().ok());
  // The error matters here: found being false alone would look like a block without a location.
  EXPECT_FALSE(index->Get(3).err.ok());
  struct stat st {};
  ASSERT_EQ(::stat(files.records.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
}

}  // namespace
}  // namespace ruxo::blockmap

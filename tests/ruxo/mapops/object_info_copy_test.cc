// Copy of stored records against a real record index.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "objectio/file_io.h"
#include "ruxo/blockmap/block_map_files.h"
#include "ruxo/blockmap/index_test_support.h"
#include "ruxo/mapops/block_map_reader.h"
#include "ruxo/mapops/object_info_copy.h"

namespace ruxo::blockmap {
namespace {

using mapfiles::Record;
using testing::IndexFiles;
using testing::kBlockSize;

constexpr uint64_t kObjectSize = 16 * kBlockSize;

// A device of 2^32 - 1 blocks: four index bytes.
constexpr uint64_t kDeviceSize = ((uint64_t{1} << 32) - 1) * kBlockSize;

// Records as a map file stores them: written by the writer in `version`,
// read back with their block fields raw.
std::vector<RawObjectRecord> Stored(const IndexFiles& files, uint8_t version,
                                    const std::vector<ObjectInfo>& records) {
  const std::string path = files.dir.File("map" + std::to_string(version));
  BlockMap header = mapfiles::WriteMap(path, version, records, kDeviceSize, kBlockSize,
                                       kObjectSize);
  EXPECT_EQ(header.index_bytes, 4);
  objectio::FileIO file(path);
  auto reader = NewReader(file, 0);
  EXPECT_TRUE(reader.ok()) << reader.err.message();
  std::vector<RawObjectRecord> out;
  for (;;) {
    auto got = reader.value.ReadObjectNoBlocks();
    if (!got.ok()) {
      EXPECT_TRUE(got.err.Is(ErrEOF())) << got.err.message();
      return out;
    }
    out.push_back(std::move(got.value));
  }
}

std::vector<uint32_t> Offsets() {
  std::vector<uint32_t> offsets;
  for (uint32_t i = 0; i < kObjectSize / kBlockSize; ++i) offsets.push_back(i * kBlockSize);
  return offsets;
}

Result<CopiedObject> CopyOf(const RawObjectRecord& raw, uint8_t version, Index* index) {
  return CopyObject(raw.object, raw.block_field, 4, version == 1 ? 0 : 1, version, index,
                    Offsets());
}

TEST(ObjectInfoCopyTest, WithoutExclusionIndexKeepsEveryBlock) {
  IndexFiles files;
  ObjectInfo sparse = Record({40, 41, 42, 90}, 16, {1, 2, 3, 9});
  for (uint8_t version : {1, 2}) {
    auto raw = Stored(files, version, {sparse});
    ASSERT_EQ(raw.size(), 1u);
    auto copied = CopyOf(raw[0], version, nullptr);
    ASSERT_TRUE(copied.ok()) << copied.err.message();
    EXPECT_TRUE(copied.value.object.Equals(sparse).value)
        << copied.value.object.Equals(sparse).err.message();
    EXPECT_EQ(copied.value.object.num_ranges, 0u);
    EXPECT_EQ(copied.value.overridden, 0);
    // The source keeps its raw form.
    EXPECT_TRUE(raw[0].object.used_blocks.empty());
  }
}

// The record uses positions 0, 2, 5 and 6 for blocks 10, 11, 12 and 13; the
// index says where each block lives now.
TEST(ObjectInfoCopyTest, KeepsOnlyBlocksWhoseCurrentLocationIsThisPosition) {
  struct Case {
    const char* name;
    // Blocks that this object, indexed as a list from position 0, places.
    std::vector<uint64_t> ownList;
    // Blocks that another object takes over afterwards.
    std::vector<uint64_t> elsewhere;
    std::vector<uint64_t> kept;
    std::vector<uint32_t> keptPositions;
  };
  const std::vector<Case> cases = {
      {"second block moved to another object", {10, 0, 11, 0, 0, 12, 13}, {11}, {10, 12, 13},
       {0, 5, 6}},
      {"this object at other offsets", {10, 0, 0, 11, 0, 12, 13}, {}, {10, 12, 13}, {0, 5, 6}},
      {"blocks the index lacks", {10}, {}, {10}, {0}},
      {"every block elsewhere", {}, {10, 11, 12, 13}, {}, {}},
  };
  for (uint8_t version : {1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version));
      IndexFiles files;
      auto index = files.MustOpen();
      ObjectInfo source = Record({10, 11, 12, 13}, 16, {0, 2, 5, 6});
      uint32_t dir = index->AddObjectDir("dev7").value;
      // The list's holes (0) are blocks no test record uses.
      std::vector<uint64_t> list = c.ownList;
      for (uint64_t& b : list) b = b == 0 ? 900 : b;
      ASSERT_TRUE(index->PutObject(dir, source.object_id, list, kBlockSize).ok());
      ASSERT_TRUE(index->PutObject(dir, Uuid::NewRandom(), c.elsewhere, kBlockSize).ok());

      auto raw = Stored(files, version, {source});
      auto copied = CopyOf(raw[0], version, index.get());
      ASSERT_TRUE(copied.ok()) << copied.err.message();
      ObjectInfo want = Record(c.kept, 16, c.keptPositions);
      if (c.kept.empty()) want.FillBitmap(16, 0);
      want.object_id = source.object_id;
      EXPECT_TRUE(copied.value.object.Equals(want).value)
          << copied.value.object.Equals(want).err.message();
      EXPECT_EQ(copied.value.overridden, static_cast<int64_t>(4 - c.kept.size()));
      ASSERT_TRUE(index->Close().ok());
    }
  }
}

TEST(ObjectInfoCopyTest, RefusesRecordsItCannotFilterSafely) {
  IndexFiles files;
  auto index = files.MustOpen();
  ObjectInfo zero = Record({5, 0, 6}, 16, {0, 1, 2});
  ObjectInfo tail = Record({5, 6}, 16, {0, 15});
  auto raw = Stored(files, 1, {zero, tail});
  ASSERT_EQ(raw.size(), 2u);

  auto copied = CopyOf(raw[0], 1, index.get());
  EXPECT_EQ(copied.err.message(),
            "Object " + zero.object_id.String() + " contains a block with id 0");
  // Without an exclusion index block numbers are not looked at.
  EXPECT_TRUE(CopyOf(raw[0], 1, nullptr).ok());

  // Position 15 lies past an offsets table of 15 entries.
  std::vector<uint32_t> shortTable = Offsets();
  shortTable.pop_back();
  auto past = CopyObject(raw[1].object, raw[1].block_field, 4, 0, 1, index.get(), shortTable);
  EXPECT_FALSE(past.ok());
  EXPECT_NE(past.err.message().find("position 15"), std::string::npos) << past.err.message();

  // A bitmap with more used positions than the block field lists.
  RawObjectRecord extra = raw[1];
  extra.object.bitmap.Set(7);
  auto more = CopyOf(extra, 1, index.get());
  EXPECT_FALSE(more.ok());
  EXPECT_NE(more.err.message().find("more positions in use"), std::string::npos)
      << more.err.message();

  // A block field shorter than its count says is ParseData's failure.
  RawObjectRecord cut = raw[1];
  cut.block_field.pop_back();
  EXPECT_FALSE(CopyOf(cut, 1, index.get()).ok());
  ASSERT_TRUE(index->Close().ok());
}

}  // namespace
}  // namespace ruxo::blockmap

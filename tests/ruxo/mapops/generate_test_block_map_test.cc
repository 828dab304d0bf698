/*
 * Generates block maps with GenerateTestBlockmap and checks them twice: through the header and
 * objects it returns, and by reading the written file back. ReadBack returns records with their
 * block field still encoded, which lets tests check its stored size; BlockNumbers uses ReadObject
 * instead, to compare decoded records. Other tests cover version and deduped flags, refused
 * arguments, and what stays on disk when a record fails. The tests of one fixture share a single
 * path, so each generation must replace the file before it is read.
 */
#include "ruxo/mapops/generate_test_block_map.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "objectio/file_io.h"
#include "ruxo/blockmap/block_map_files.h"
#include "ruxo/mapops/block_map_reader.h"
#include "support/tempdir.h"

namespace ruxo::blockmap {
namespace {

class GenerateTestBlockmapTest : public ::testing::Test {
 protected:
  // Every record of the file at path_, raw, until the end.
  std::vector<RawObjectRecord> ReadBack(BlockMap* header = nullptr) {
    objectio::FileIO file(path_);
    auto reader = NewReader(file, 1 << 20);
    EXPECT_TRUE(reader.ok()) << reader.err.message();
    if (header != nullptr) *header = reader.value.blockMap();
    std::vector<RawObjectRecord> out;
    for (;;) {
      auto r = reader.value.ReadObjectNoBlocks();
      // The end of the file is the normal way out of the loop. Any other error marks the test as
      // failed, but the records read so far are still returned.
      if (!r.ok()) {
        EXPECT_TRUE(r.err.Is(ErrEOF())) << r.err.message();
        return out;
      }
      out.push_back(std::move(r.value));
    }
  }

  // Must be declared before path_, whose initializer uses it.
  testing::TempDir dir_;
  std::string path_ = dir_.File("test.map");
};

TEST_F(GenerateTestBlockmapTest, DefaultsOfTheCommand) {
  auto gen = GenerateTestBlockmap(path_, 100, 1000, 0, 2, false);
  ASSERT_TRUE(gen.ok()) << gen.err.message();
  const BlockMap& h = gen.value.header;
  EXPECT_EQ(h.version_info, 2);
  EXPECT_EQ(h.device_size, UINT64_MAX);
  EXPECT_EQ(h.block_size, 4096u);
  // UINT64_MAX / 4096 gives block numbers of up to 52 bits, which need 7 bytes. The 7-byte first
  // block in the record check below follows from this.
  EXPECT_EQ(h.index_bytes, 7);
  // The object size follows from the blocks per object: 1000 * 4096 = 4096000.
  EXPECT_EQ(h.max_object_size, 4096000u);
  EXPECT_EQ(h.GetObjectRoot(), "/tmp");
  const std::string dirId = h.GetObjectDir();
  EXPECT_TRUE(Uuid::Parse(dirId).ok()) << dirId;
  // Parsing and printing must give back the same text, so the directory name is a UUID in its
  // canonical form.
  EXPECT_EQ(Uuid::Parse(dirId).value.String(), dirId);

  BlockMap stored;
  const std::vector<RawObjectRecord> raw = ReadBack(&stored);
  EXPECT_EQ(stored, h);
  ASSERT_EQ(raw.size(), 100u);
  ASSERT_EQ(gen.value.objects.size(), 100u);
  for (size_t i = 0; i < raw.size(); ++i) {
    const ObjectInfo& o = gen.value.objects[i];
    ASSERT_EQ(o.used_blocks.size(), 1000u);
    // Numbering starts one past the offset and runs on from object to object: object 0 holds 1 to
    // 1000 and object 99 holds 99001 to 100000.
    EXPECT_EQ(o.used_blocks.front(), 1000 * i + 1);
    EXPECT_EQ(o.used_blocks.back(), 1000 * i + 1000);
    EXPECT_EQ(o.object_dir, dirId);
    EXPECT_TRUE(o.owned);
    EXPECT_EQ(o.bitmap.Count(), 1000u);
    EXPECT_EQ(o.bitmap.Len(), 1000u);
    // Stored as one run: a 7-byte first block and a 2-byte length.
    EXPECT_EQ(raw[i].object.num_ranges, 1u);
    EXPECT_EQ(raw[i].block_field.size(), 9u);
    EXPECT_EQ(raw[i].object.object_id, o.object_id);
  }
}

TEST_F(GenerateTestBlockmapTest, BlockNumbers) {
  struct Case {
    uint32_t numObjects, perObject, offset;
    std::vector<std::vector<uint64_t>> want;
  } cases[] = {
      {2, 3, 10, {{11, 12, 13}, {14, 15, 16}}},
      {1, 1, 0, {{1}}},
      // 32-bit block numbers wrap.
      {2, 2, UINT32_MAX - 2, {{UINT32_MAX - 1, UINT32_MAX}, {0, 1}}},
  };
  // Position k of object i gets block offset + i * perObject + k + 1, so with offset 10 and 3
  // blocks per object the second object starts at 10 + 3 + 0 + 1 = 14. In the wrapping case the
  // offset is 4294967293: the first object gets 4294967294 and 4294967295, the second 0 and 1.
  // ValidateBlockmap refuses a map with block 0, so such a map cannot serve as a valid one there.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset);
    auto gen = GenerateTestBlockmap(path_, c.numObjects, c.perObject, c.offset, 2, false);
    ASSERT_TRUE(gen.ok()) << gen.err.message();
    ASSERT_EQ(gen.value.objects.size(), c.want.size());
    objectio::FileIO file(path_);
    auto reader = NewReader(file, 0);
    ASSERT_TRUE(reader.ok()) << reader.err.message();
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(gen.value.objects[i].used_blocks, c.want[i]);
      auto o = reader.value.ReadObject();
      ASSERT_TRUE(o.ok()) << o.err.message();
      EXPECT_TRUE(o.value.Equals(gen.value.objects[i]).value);
    }
    // One more read must report the end, which shows that no record follows the expected ones.
    EXPECT_TRUE(reader.value.ReadObject().err.Is(ErrEOF()));
  }
}

TEST_F(GenerateTestBlockmapTest, VersionsAndTheDedupedFlag) {
  struct Case {
    uint8_t version;
    bool deduped;
    uint8_t versionInfo;
  } cases[] = {{2, true, 130}, {1, true, 129}, {1, false, 1}};
  // The deduped flag adds 128 to the version byte, so version 2 becomes 130 and version 1 becomes
  // 129. Code that needs the plain version must not compare version_info directly with 1 or 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << int{c.version});
    auto gen = GenerateTestBlockmap(path_, 3, 16, 0, c.version, c.deduped);
    ASSERT_TRUE(gen.ok()) << gen.err.message();
    EXPECT_EQ(gen.value.header.version_info, c.versionInfo);
    BlockMap stored;
    const auto raw = ReadBack(&stored);
    EXPECT_EQ(stored.version_info, c.versionInfo);
    ASSERT_EQ(raw.size(), 3u);
    // Version 1 lists each 7-byte block number; version 2 has one run with
    // a 1-byte length (16 blocks per object).
    EXPECT_EQ(raw[0].block_field.size(), c.version == 1 ? 16u * 7 : 8u);
  }
}

TEST_F(GenerateTestBlockmapTest, EmptyMapAndRefusals) {
  auto empty = GenerateTestBlockmap(path_, 0, 1000, 0, 2, false);
  ASSERT_TRUE(empty.ok()) << empty.err.message();
  EXPECT_TRUE(empty.value.objects.empty());
  // A map without objects is just its 543-byte header.
  EXPECT_EQ(std::filesystem::file_size(path_), 543u);

  const std::string refused = dir_.File("refused.map");
  auto v3 = GenerateTestBlockmap(refused, 2, 10, 0, 3, false);
  EXPECT_EQ(v3.err.message(), "Invalid blockmap version 3.");
  // The version is checked before the file is created, so a refusal leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(refused));

  EXPECT_FALSE(GenerateTestBlockmap(dir_.File("no/such/dir.map"), 1, 1, 0, 2, false).ok());
}

TEST_F(GenerateTestBlockmapTest, FailingRecordKeepsTheOnesBefore) {
  std::vector<ObjectInfo> objects = {mapfiles::Record({1, 2}), mapfiles::Record({3, 4}),
                                     mapfiles::Record({5, 6})};
  // The bitmap still marks two positions while the list now holds one block, and the writer
  // refuses that mismatch.
  objects[1].used_blocks.pop_back();
  auto gen = GenerateTestBlockmapWithObjects(path_, "dir", objects, 2, 2, false);
  EXPECT_EQ(gen.err.message(), "blockmap: Specified number of blocks not present");
  const auto raw = ReadBack();
  // The failure leaves the file in place with the first record readable. The third object is valid
  // but is not written, since generation stops at the error.
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].object.object_id, objects[0].object_id);
}

// Equal arguments still give different directory and object ids, both between runs and between
// objects of one run. A test must therefore take ids from the returned value and cannot compare
// two generated files byte for byte.
TEST_F(GenerateTestBlockmapTest, RunsDrawFreshIds) {
  auto a = GenerateTestBlockmap(path_, 2, 4, 0, 2, false);
  auto b = GenerateTestBlockmap(path_, 2, 4, 0, 2, false);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value.header.GetObjectDir(), b.value.header.GetObjectDir());
  EXPECT_NE(a.value.objects[0].object_id, a.value.objects[1].object_id);
  EXPECT_NE(a.value.objects[0].object_id, b.value.objects[0].object_id);
}

}  // namespace
}  // namespace ruxo::blockmap

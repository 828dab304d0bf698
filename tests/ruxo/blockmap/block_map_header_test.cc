/*
 * Checks how a block map header is built, written and decoded. New turns device size, block size,
 * object size and names into a BlockMap with derived field widths, or gives an error with a fixed
 * text. CreateWriter puts the 543-byte header at the front of the file, and BlockMap::Decode turns
 * those bytes back into an equal header or refuses them. Most tests share one geometry: a 1 TiB
 * device, 4 KiB blocks and 16 MiB objects.
 */
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bigendian.h"
#include "ruxo/blockmap/block_map.h"
#include "support/tempdir.h"

namespace ruxo::blockmap {
namespace {

constexpr uint64_t kTiB = uint64_t{1} << 40;
constexpr uint64_t kMiB = uint64_t{1} << 20;

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The count is the smallest number of bytes that holds n: 255 fits in one, 256 needs two. Zero
// still takes one byte, so a field width is never 0.
TEST(CountBytesTest, DropsLeadingZeroBytes) {
  const struct {
    uint64_t n;
    uint8_t bytes;
  } cases[] = {{0, 1},       {1, 1},       {255, 1},     {256, 2},
               {4096, 2},    {1u << 28, 4}, {uint64_t{1} << 32, 5}, {UINT64_MAX, 8}};
  for (const auto& c : cases) EXPECT_EQ(countBytes(c.n), c.bytes) << c.n;
}

TEST(BlockMapNewTest, RefusesBadArgumentsInOrder) {
  const std::string longName(256, 'r');
  // Both too long (256 bytes) and not UTF-8, as 0xff never occurs in it. The expected message
  // shows that the encoding is checked before the length.
  const std::string longInvalid = std::string(255, 'r') + "\xff";
  const struct {
    std::string root, dir;
    uint8_t version;
    std::string message;
  } cases[] = {
      {"", "", 2, "Either objectRoot or objectDir must be given"},
      {"\xc3(", "d", 2, "objectRoot is not a valid UTF8 string"},
      {"r", "\xed\xa0\x80", 2, "objectDir is not a valid UTF8 string"},  // a surrogate
      {longInvalid, "d", 2, "objectRoot is not a valid UTF8 string"},
      {longName, "d", 2, "objectRoot's length (256) cannot be more than 255"},
      {"r", longName, 2, "objectDir's length (256) cannot be more than 255"},
      {"r", "d", 3, "Invalid blockmap version 3."},
      {"r", "d", 0, "Invalid blockmap version 0."},
  };
  for (const auto& c : cases) {
    auto m = New(kTiB, 4096, 16 * kMiB, c.root, c.dir, c.version);
    EXPECT_EQ(m.err.message(), c.message);
  }
}

TEST(BlockMapNewTest, OneNameIsEnough) {
  auto m = New(kTiB, 4096, 16 * kMiB, "", "dev7", 1);
  ASSERT_TRUE(m.ok()) << m.err.message();
  EXPECT_EQ(m.value.GetObjectDir(), "dev7");
  EXPECT_EQ(m.value.GetObjectRoot(), "");
}

TEST(BlockMapTest, DerivedWidths) {
  auto m = New(kTiB, 4096, 16 * kMiB, "/backups", "dev7", 2);
  ASSERT_TRUE(m.ok());
  // 2^40 / 2^12 = 2^28 blocks, which need 4 bytes.
  EXPECT_EQ(m.value.index_bytes, 4);
  // 16 MiB / 4 KiB = 4096 blocks per object, so a run length takes 2 bytes.
  EXPECT_EQ(m.value.RangeBytes(), 2);
  EXPECT_EQ(m.value.NumBlocksPerObject(), 4096u);
  EXPECT_EQ(m.value.incremental, 0);

  // All 64 bits of device size: the block count rounds to 2^52 in double.
  auto huge = New(UINT64_MAX, 4096, 4096, "/tmp", "d", 2);
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(huge.value.index_bytes, 7);

  // A zero block size neither crashes nor divides by zero.
  auto zero = New(4096, 0, 0, "/tmp", "d", 2);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero.value.index_bytes, 8);
  EXPECT_EQ(zero.value.NumBlocksPerObject(), 0u);
  EXPECT_EQ(zero.value.RangeBytes(), 1);
}

TEST(BlockMapTest, VersionAndDedupedShareOneByte) {
  auto m = New(kTiB, 4096, 16 * kMiB, "/r", "d", 2);
  ASSERT_TRUE(m.ok());
  m.value.SetDeduped(true);
  // The top bit is the deduped flag and the version sits below it: 0x80 + 2 = 0x82. Each setter
  // must leave the other's part alone, so SetVersion(1) gives 0x81.
  EXPECT_EQ(m.value.version_info, 0x82);
  EXPECT_EQ(m.value.Version(), 2);
  EXPECT_TRUE(m.value.Deduped());
  // Version 2 records carry 4 bytes more than version 1, 317 against 313.
  EXPECT_EQ(m.value.ObjectHeaderSize(), 317u);
  m.value.SetVersion(1);
  EXPECT_EQ(m.value.version_info, 0x81);
  EXPECT_EQ(m.value.ObjectHeaderSize(), 313u);
  m.value.SetDeduped(false);
  EXPECT_EQ(m.value.version_info, 0x01);
}

TEST(BlockMapTest, GetObjectDirWithoutNulTakesWholeField) {
  BlockMap m;
  // All 256 bytes are filled, so there is no terminator to stop at and the read must end at the
  // field's own size.
  m.object_dir.fill('x');
  EXPECT_EQ(m.GetObjectDir(), std::string(256, 'x'));
}

TEST(BlockMapWriterTest, WritesTheHeaderByteForByte) {
  testing::TempDir dir;
  auto m = New(kTiB, 4096, 16 * kMiB, "/backups", "dev7", 2);
  ASSERT_TRUE(m.ok());
  m.value.timestamp = 0x0102030405060708;
  const std::string path = dir.File("map.bin");
  {
    auto w = m.value.CreateWriter(path);
    ASSERT_TRUE(w.ok()) << w.err.message();
    EXPECT_EQ(w.value.rangeBytes(), 2);
    ASSERT_TRUE(w.value.Close().ok());
  }
  // Integers are big-endian. Offsets: version 0, device size 1, block size 9, index bytes 13,
  // object size 14, root 22, directory 278, timestamp 534. Each name has 256 bytes padded with
  // zeros, so 22 + 256 = 278 and 278 + 256 = 534. Byte 542 stays 0.
  std::vector<uint8_t> want(543, 0);
  want[0] = 2;
  be::PutU64(&want[1], kTiB);
  be::PutU32(&want[9], 4096);
  want[13] = 4;
  be::PutU64(&want[14], 16 * kMiB);
  std::copy_n("/backups", 8, &want[22]);
  std::copy_n("dev7", 4, &want[278]);
  for (int i = 0; i < 8; ++i) want[534 + i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(ReadAll(path), want);

  auto back = BlockMap::Decode(want);
  ASSERT_TRUE(back.ok()) << back.err.message();
  EXPECT_EQ(back.value, m.value);
}

TEST(BlockMapWriterTest, CreateTruncatesAndReportsOpenFailure) {
  testing::TempDir dir;
  const std::string path = dir.File("map.bin");
  // Longer than a header, so leftovers of the old file would show in the size.
  std::ofstream(path) << std::string(5000, 'x');
  auto m = New(kTiB, 4096, 16 * kMiB, "/r", "d", 1);
  ASSERT_TRUE(m.ok());
  // The writer is dropped at once and no record is written; the header alone makes up the 543
  // bytes.
  ASSERT_TRUE(m.value.CreateWriter(path).ok());
  EXPECT_EQ(ReadAll(path).size(), 543u);

  auto bad = m.value.CreateWriter(dir.File("missing/map.bin"));
  EXPECT_FALSE(bad.ok());
}

TEST(BlockMapDecodeTest, RefusesCorruptHeaders) {
  auto m = New(kTiB, 4096, 16 * kMiB, "/r", "d", 2);
  ASSERT_TRUE(m.ok());
  const auto good = m.value.Encode();
  const struct {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"zero block size", 9, {0, 0, 0, 0}},
      {"zero index bytes", 13, {0}},
      {"nine index bytes", 13, {9}},
      // 2^64 − 1 bytes of 4 KiB blocks: a run length would need 7 bytes.
      {"huge max object size", 14, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the valid header and overwrites one field, so the
    // refusal can come only from that field.
    auto bytes = good;
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + c.offset);
    EXPECT_FALSE(BlockMap::Decode(bytes).ok()) << c.what;
  }
  // One byte short of a full header.
  EXPECT_FALSE(BlockMap::Decode(std::span(good.data(), 542)).ok());
}

}  // namespace
}  // namespace ruxo::blockmap

/*
 * Checks how WriteHeaderAndTruncate fills the header region of a staged object file and cuts the
 * file after the blocks in use. Apart from the size arithmetic and the missing-file case, the
 * tests stage a full-size file in a temporary directory, call the writer, then compare the size or
 * the bytes read back. The expected numbers follow from 276 fixed bytes plus 8 per listed block,
 * rounded up to a power of two.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bigendian.h"
#include "common/fileio.h"
#include "ruxo/blockobject/object_header.h"
#include "support/tempdir.h"

namespace ruxo::blockobject {
namespace {

const char* kIdText = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Gives -1 when stat fails, so a missing file can be told from an empty one.
off_t FileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A staged object file: pre-allocated to the full size, as the driver does.
std::string StagedFile(const testing::TempDir& dir, uint32_t maxNumBlocks, uint32_t blocksize) {
  const std::string path = dir.File(kIdText);
  auto fd = OpenFile(path, O_RDWR | O_CREAT, 0644);
  EXPECT_TRUE(fd.ok());
  // Bytes added by ftruncate read as zero, which the byte comparisons rely on. Without O_TRUNC,
  // staging the same path again restores the size but keeps earlier content. The off_t factor
  // makes the product 64-bit.
  EXPECT_EQ(::ftruncate(fd.value.get(), GetHeaderSize(maxNumBlocks) +
                                            off_t{blocksize} * maxNumBlocks), 0);
  return path;
}

TEST(ObjectHeaderTest, HeaderSizeIsPowerOfTwoAboveTheList) {
  const struct {
    // 29 blocks need 276 + 29 * 8 = 508 bytes and fit in 512; 30 need 516 and move to 1024. In the
    // same way 4061 blocks end at 32764 and 4062 at 32772, either side of 32768.
    uint32_t blocks, size;
  } cases[] = {{0, 512}, {29, 512}, {30, 1024}, {4096, 65536}, {4061, 32768}, {4062, 65536}};
  for (const auto& c : cases) EXPECT_EQ(GetHeaderSize(c.blocks), c.size) << c.blocks;
  EXPECT_EQ(HeaderCapacity(512), 29u);
  EXPECT_EQ(HeaderCapacity(65536), 8157u);
  // 32-bit arithmetic: past 2^31 there is no 32-bit power of two.
  EXPECT_EQ(GetHeaderSize(0x10000000u), 0u);
}

TEST(ObjectHeaderTest, LayoutByteForByte) {
  testing::TempDir dir;
  const std::string path = StagedFile(dir, 4096, 4096);
  const std::vector<uint64_t> blocks = {100, 0x0102030405060708};
  ASSERT_TRUE(WriteHeaderAndTruncate(path, kIdText, "dev7", blocks, 4096, 4096).ok());

  const auto got = ReadAll(path);
  ASSERT_EQ(got.size(), 65536u + 2 * 4096);
  // The whole header region is compared, so the bytes after the second list entry, from 292 to
  // 65536, must still be zero.
  std::vector<uint8_t> want(65536, 0);
  want[3] = 1;
  const uint8_t id[] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                        0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
  std::copy(std::begin(id), std::end(id), want.begin() + 4);
  std::copy_n("dev7", 4, &want[20]);
  be::PutU64(&want[276], 100);
  be::PutU64(&want[284], 0x0102030405060708);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 65536), want);
}

// The block list starts at 20 + 256 = 276 whatever the directory's length.
TEST(ObjectHeaderTest, EmptyDirectoryStillTakes256Bytes) {
  testing::TempDir dir;
  const std::string path = StagedFile(dir, 10, 4096);
  ASSERT_TRUE(WriteHeaderAndTruncate(path, kIdText, "", {{7}}, 10, 4096).ok());
  const auto got = ReadAll(path);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 20, got.begin() + 276),
            std::vector<uint8_t>(256, 0));
  EXPECT_EQ(be::GetU64(&got[276]), 7u);
}

TEST(ObjectHeaderTest, PartlyFilledObjectIsCutFullOneIsNot) {
  testing::TempDir dir;
  const struct {
    uint32_t numBlocks;
    // Header region plus used blocks: 65536 + 10 * 4096 = 106496. With no blocks only the header
    // region is left.
    off_t size;
  } cases[] = {{10, 106496}, {4096, 16842752}, {0, 65536}};
  for (const auto& c : cases) {
    const std::string path = StagedFile(dir, 4096, 4096);
    std::vector<uint64_t> blocks(c.numBlocks, 1);
    ASSERT_TRUE(WriteHeaderAndTruncate(path, kIdText, "d", blocks, 4096, 4096).ok());
    EXPECT_EQ(FileSize(path), c.size) << c.numBlocks;
  }
}

TEST(ObjectHeaderTest, RefusalsLeaveTheFileUntouched) {
  testing::TempDir dir;
  const struct {
    const char* what;
    std::string id, objectDir;
    size_t numBlocks;
    uint32_t maxNumBlocks, blocksize;
    std::string message;  // empty: any error
  } cases[] = {
      {"not a uuid", "not-a-uuid", "d", 1, 10, 4096, ""},
      {"long dir", kIdText, std::string(256, 'd'), 1, 10, 4096,
       "objectDir's length (256) cannot be more than 255"},
      // 512-byte header region lists at most 29 blocks.
      {"list past header", kIdText, "d", 30, 10, 4096,
       "Object header of 512 bytes cannot list 30 blocks"},
      // The cut size would wrap past 4 GiB.
      {"cut past 4 GiB", kIdText, "d", 8000, 8192, 1u << 20, ""},
  };
  for (const auto& c : cases) {
    // Staged for 10 blocks in every case, whatever maxNumBlocks the call passes, because a refused
    // call must leave this file's size and zeros as they were.
    const std::string path = StagedFile(dir, 10, 4096);
    const off_t before = FileSize(path);
    std::vector<uint64_t> blocks(c.numBlocks, 1);
    Error err = WriteHeaderAndTruncate(path, c.id, c.objectDir, blocks, c.maxNumBlocks,
                                       c.blocksize);
    ASSERT_FALSE(err.ok()) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(err.message(), c.message) << c.what;
    }
    EXPECT_EQ(FileSize(path), before) << c.what;
    EXPECT_EQ(ReadAll(path), std::vector<uint8_t>(before, 0)) << c.what;
  }
}

TEST(ObjectHeaderTest, MissingFileIsNotCreated) {
  testing::TempDir dir;
  const std::string path = dir.File("absent");
  EXPECT_FALSE(WriteHeaderAndTruncate(path, kIdText, "d", {}, 10, 4096).ok());
  // A size of -1 shows that the failed call left no file behind.
  EXPECT_EQ(FileSize(path), -1);
}

}  // namespace
}  // namespace ruxo::blockobject

/*
 * Feeds small binary dumps to the parser and checks the bits it marks, its block counts and its
 * error messages. GetNextMetaslab takes a header, ProcessMetaslab then applies that metaslab's
 * ranges to a bitmap covering a block window, and PeekNextMetaslabOffset looks at the following
 * header without taking it. The fixture owns the descriptor of the dump, which stays open while
 * the parser is in use.
 */
#include "korbel/binary_spacemap_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korbel/dump_files.h"

namespace ruxo::korbel {
namespace {

using testing::BinaryDump;
using testing::DumpMetaslab;

constexpr uint64_t kBs = 4096;

class BinarySpacemapParserTest : public ::testing::Test {
 protected:
  // Each call rewrites the same file and replaces the descriptor, so a parser from an earlier call
  // must not be used after the next one.
  Result<std::unique_ptr<BinarySpacemapParser>> Open(const std::string& bytes) {
    return NewBinarySpacemapParser(dump_.Write(bytes), kBs);
  }

  testing::DumpFile dump_;
};

// 32 bytes hold one bit for each of the 256 blocks in the windows used below.
std::vector<uint8_t> Window() { return std::vector<uint8_t>(32, 0); }

TEST_F(BinarySpacemapParserTest, ReadsExactlyTheStatedMetaslabs) {
  // Three metaslabs present, two stated: the third is never read.
  auto p = Open(BinaryDump(2, {
                                  {0, 0, {{1, 0, 0x10000}, {0, 0x4000, 0x4000}}},
                                  {0x100000, 0xFFFFFFFF, {{2, 0x100000, 0x2000}}},
                                  {0x200000, 2, {{1, 0x200000, 0x1000}}},
                              }));
  ASSERT_TRUE(p.ok()) << p.err.message();
  SpacemapParser& parser = *p.value;
  EXPECT_EQ(parser.NumMetaslabs(), 2);

  auto m0 = parser.GetNextMetaslab();
  ASSERT_TRUE(m0.ok()) << m0.err.message();
  EXPECT_EQ(m0.value.index, 0);
  EXPECT_EQ(m0.value.offset, 0u);
  auto bitmap = Window();
  // Offset 0 lies at block 3073. A window of 256 blocks of 4 KiB covers 1 MiB, so the metaslab at
  // 0x100000 starts at block 3329.
  auto marked = parser.ProcessMetaslab(3073, 3073 + 256, bitmap);
  ASSERT_TRUE(marked.ok()) << marked.err.message();
  EXPECT_EQ(marked.value.allocated, 16u);
  EXPECT_EQ(marked.value.freed, 4u);
  // The first range sets bits 0 to 15. The second frees four blocks from block 4 (0x4000 / 4096),
  // which clears the high half of byte 0.
  EXPECT_EQ(bitmap[0], 0x0F);
  EXPECT_EQ(bitmap[1], 0xFF);
  EXPECT_EQ(parser.PeekNextMetaslabOffset().value, 0x100000u);

  // The second header follows the first metaslab's last entry; its index is
  // unsigned and its type 2 is an allocated range.
  auto m1 = parser.GetNextMetaslab();
  ASSERT_TRUE(m1.ok()) << m1.err.message();
  EXPECT_EQ(m1.value.index, 4294967295);
  EXPECT_EQ(m1.value.offset, 0x100000u);
  bitmap = Window();
  marked = parser.ProcessMetaslab(3329, 3329 + 256, bitmap);
  ASSERT_TRUE(marked.ok()) << marked.err.message();
  EXPECT_EQ(marked.value.allocated, 2u);
  EXPECT_EQ(bitmap[0], 0x03);
  // The stated count of two ends the walk, although a third header follows in the file.
  EXPECT_FALSE(parser.PeekNextMetaslabOffset().value);

  auto end = parser.GetNextMetaslab();
  EXPECT_TRUE(end.err.Is(ERR_NO_MORE_METASLABS));
  EXPECT_EQ(end.value.index, -1);
  parser.Close();
}

TEST_F(BinarySpacemapParserTest, CountZeroEndsAtOnce) {
  auto p = Open(BinaryDump(0, {}));
  ASSERT_TRUE(p.ok()) << p.err.message();
  EXPECT_EQ(p.value->NumMetaslabs(), 0);
  EXPECT_TRUE(p.value->GetNextMetaslab().err.Is(ERR_NO_MORE_METASLABS));
}

TEST_F(BinarySpacemapParserTest, ShortDumpsAreRefusedWithoutReadingPastTheirEnd) {
  // An empty file gives a mapping length of 0, which mmap refuses.
  EXPECT_EQ(Open("").err.message(),
            "ERR: NewBinarySpacemapParser:Mmap failed, reason: (mmap: Invalid argument) ");
  EXPECT_EQ(Open("1234567").err.message(),
            "ERR: NewBinarySpacemapParser: dump of 7 bytes ends before its metaslab count");

  // States a metaslab, holds none.
  std::string header(8, '\0');
  // The count is a big-endian 32-bit number in bytes 4 to 7, so setting byte 7 states one
  // metaslab.
  header[7] = 1;
  auto p = Open(header);
  ASSERT_TRUE(p.ok()) << p.err.message();
  // Opening needs only the count. The missing header at byte 128 shows when it is asked for.
  EXPECT_EQ(p.value->GetNextMetaslab().err.message(),
            "Binary metaslab dump of 8 bytes ends inside a metaslab header at byte 128");

  // The entries run past the end: nothing is marked.
  std::string dump = BinaryDump(1, {{0, 0, {{1, 0, 0x1000}, {1, 0x1000, 0x1000}}}});
  // 128 bytes of preamble, a 32-byte header and two 17-byte entries make 194 bytes; cutting one
  // leaves 193.
  dump.resize(dump.size() - 1);
  p = Open(dump);
  ASSERT_TRUE(p.ok()) << p.err.message();
  ASSERT_TRUE(p.value->GetNextMetaslab().ok());
  auto bitmap = Window();
  EXPECT_EQ(p.value->ProcessMetaslab(3073, 3073 + 256, bitmap).err.message(),
            "Binary metaslab dump of 193 bytes ends inside the 2 range entries from byte 160");
  // The first entry is complete, yet it is not applied: the length of all the entries is checked
  // before any bit is set.
  EXPECT_EQ(bitmap, Window());

  // A stated second metaslab whose header is cut short.
  dump = BinaryDump(2, {{0, 0, {}}}) + std::string(31, '\0');
  p = Open(dump);
  ASSERT_TRUE(p.ok()) << p.err.message();
  ASSERT_TRUE(p.value->GetNextMetaslab().ok());
  ASSERT_TRUE(p.value->ProcessMetaslab(3073, 3073 + 256, bitmap).ok());
  // The second header needs bytes 160 to 191, but the dump of 128 + 32 + 31 bytes stops one short.
  EXPECT_EQ(p.value->PeekNextMetaslabOffset().err.message(),
            "Binary metaslab dump of 191 bytes ends inside a metaslab header at byte 160");
}

TEST_F(BinarySpacemapParserTest, BadRangeFailsTheMetaslab) {
  auto p = Open(BinaryDump(1, {{0, 0, {{1, 0, 0x1000}, {0, 0, 0x1001}}}}));
  ASSERT_TRUE(p.ok()) << p.err.message();
  ASSERT_TRUE(p.value->GetNextMetaslab().ok());
  auto bitmap = Window();
  auto marked = p.value->ProcessMetaslab(3073, 3073 + 256, bitmap);
  EXPECT_EQ(marked.err.message(), "Range size (4097) is not multiple of block size");
  // The first range is valid, but a failed metaslab reports no allocated blocks.
  EXPECT_EQ(marked.value.allocated, 0u);
}

}  // namespace
}  // namespace ruxo::korbel

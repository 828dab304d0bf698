/*
 * Runs the text spacemap parser over small dumps written to a file and checks both what it reads
 * and the exact messages of its failures. Construction finds the metaslab count and looks for
 * metaslab 0. From there the caller alternates GetNextMetaslab, which steps to a metaslab, with
 * ProcessMetaslab, which marks that metaslab's ranges in a bitmap and reads on to the next
 * metaslab line. PeekNextMetaslabOffset then tells that line's offset without stepping. A bad line
 * therefore shows up in the call that reaches it.
 */
#include "korbel/text_spacemap_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korbel/dump_files.h"

namespace ruxo::korbel {
namespace {

constexpr uint64_t kBs = 4096;

class TextSpacemapParserTest : public ::testing::Test {
 protected:
  // A dump that is bad up to metaslab 0's line already fails here, in the returned Result, and not
  // at the first GetNextMetaslab.
  Result<std::unique_ptr<TextSpacemapParser>> Open(const std::string& text) {
    return NewTextSpacemapParser(dump_.Write(text), kBs);
  }

  testing::DumpFile dump_;
};

// Offset 0 of the dump is block 3073; metaslab k below starts at k * 0x100000
// (block 3073 + 256k) and has a 256-block window.
const char kDump[] =
    "Metaslabs:\n"
    "\tvdev          0   ms_unflushed_phys object 0\n"
    "\tmetaslabs     3   offset                spacemap          free\n"
    "\t---------------   -------------------   ---------------   ------------\n"
    "\tA range: 0-1000 size: 1000\n"  // before metaslab 0: skipped
    "\tmetaslab      0   offset            0   spacemap     35   free   1020K\n"
    "\t\t[     0]    A  range: 0000000000-0000010000  size: 010000\r\n"
    "\n"
    "\t\t[     1]    F  range: 0000004000-0000008000  size: 004000\n"
    "\tmetaslab      1   offset       100000   spacemap     36   free   1M\n"
    "\t\t[     0]    |  range: 0000100000-0000102000  size: 002000\n"
    "\tmetaslab      2   offset       200000   spacemap      0   free   1M\n"
    "\tmetaslab      3   offset       300000   spacemap     37   free   1M\n"
    "\t\t[     0]    F  range: 0000300000-0000301000  size: 001000\n"
    "\tmetaslab      1   offset       400000   spacemap     38   free   1M\n"
    "trailing text";

TEST_F(TextSpacemapParserTest, WalksEveryMetaslabLineWhateverTheCountSays) {
  auto p = Open(kDump);
  ASSERT_TRUE(p.ok()) << p.err.message();
  SpacemapParser& parser = *p.value;
  // The count line says 3 although five metaslab lines follow: the number is only reported, and
  // the walk goes on to the end of the dump.
  EXPECT_EQ(parser.NumMetaslabs(), 3);
  struct Want {
    int64_t index;
    uint64_t offset;
    uint64_t allocated, freed;
    std::vector<uint64_t> setBlocks;  // relative to the metaslab's first block
  };
  // Metaslab 0 allocates 16 blocks and then frees 0x4000 bytes at 0x4000, so bits 4 to 7 are clear
  // again. The range marked | counts as allocated. Metaslab 3 frees a block that was not set: it
  // is counted but changes no bit.
  const Want wants[] = {
      {0, 0, 16, 4, {0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15}},
      {1, 0x100000, 2, 0, {0, 1}},
      {2, 0x200000, 0, 0, {}},
      {3, 0x300000, 0, 1, {}},
      {1, 0x400000, 0, 0, {}},  // indexes are not compared with earlier ones
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.index);
    auto m = parser.GetNextMetaslab();
    ASSERT_TRUE(m.ok()) << m.err.message();
    EXPECT_EQ(m.value.index, w.index);
    EXPECT_EQ(m.value.offset, w.offset);
    uint64_t start = DumpOffsetBlock(m.value.offset, kBs);
    // 32 bytes are 256 bits, one for each block from start up to start + 256.
    std::vector<uint8_t> bitmap(32, 0);
    auto marked = parser.ProcessMetaslab(start, start + 256, bitmap);
    ASSERT_TRUE(marked.ok()) << marked.err.message();
    EXPECT_EQ(marked.value.allocated, w.allocated);
    EXPECT_EQ(marked.value.freed, w.freed);
    std::vector<uint64_t> set;
    for (uint64_t i = 0; i < 256; ++i) {
      if ((bitmap[i / 8] >> (i % 8)) & 1) set.push_back(i);
    }
    EXPECT_EQ(set, w.setBlocks);
    // Peeking must not step: the next round's GetNextMetaslab still has to return the metaslab
    // whose offset is seen here.
    auto peek = parser.PeekNextMetaslabOffset();
    ASSERT_TRUE(peek.ok());
    // The address picks out the last entry, which has no successor to compare with; w has to stay
    // a reference for this to work.
    if (&w != &wants[4]) {
      EXPECT_EQ(peek.value, (&w + 1)->offset);
    } else {
      // Here the end of the dump is a success with an empty value, not ERR_NO_MORE_METASLABS.
      EXPECT_FALSE(peek.value);
    }
  }
  // Asking twice shows that the end is lasting: the same error comes again, with index -1 and
  // offset 0.
  for (int i = 0; i < 2; ++i) {
    auto end = parser.GetNextMetaslab();
    EXPECT_TRUE(end.err.Is(ERR_NO_MORE_METASLABS));
    EXPECT_EQ(end.value.index, -1);
    EXPECT_EQ(end.value.offset, 0u);
  }
  parser.Close();
}

TEST_F(TextSpacemapParserTest, ConstructionFailures) {
  struct Case {
    std::string text;
    std::string want;
  };
  // An empty () means that the scan came to the end of the dump without a read error; in the last
  // case the line of 70000 bytes puts a reason there. Offsets are hexadecimal, so
  // 10000000000000000 is 2^64, one more than a uint64_t holds.
  const Case cases[] = {
      {"no count here\nmetaslab 0 offset 0 spacemap\n",
       "ERR: NewTextSpacemapParser: findNumberOfMetaslabs error: Couldn't find line "
       "containing number of metaslabs: ()"},
      {"metaslabs 99999999999999999999\n",
       "ERR: NewTextSpacemapParser: findNumberOfMetaslabs error: strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range"},
      {"metaslabs 2\nmetaslab 1 offset 0 spacemap\nmetaslab 0 offset 0 spacemap\n",
       "ERR: NewTextSpacemapParser: findMetaslab(0) failed, reason: ERR: Moved past the "
       "requested metaslab: 0, found: 1"},
      {"metaslabs 2\nA range: 0-1000 size: 1000\n",
       "ERR: NewTextSpacemapParser: findMetaslab(0) failed, reason: Couldn't find info for "
       "metaslab 0, reason: ()"},
      {"metaslabs 2\nmetaslab 1a offset 0 spacemap\n",
       "ERR: NewTextSpacemapParser: findMetaslab(0) failed, reason: strconv.Atoi: parsing "
       "\"1a\": invalid syntax"},
      {"metaslabs 2\nmetaslab 0 offset 10000000000000000 spacemap\n",
       "ERR: NewTextSpacemapParser: findMetaslab(0) failed, reason: strconv.ParseUint: "
       "parsing \"10000000000000000\": value out of range"},
      {"metaslabs 2\n" + std::string(70000, ' ') + "\n",
       "ERR: NewTextSpacemapParser: findMetaslab(0) failed, reason: Couldn't find info for "
       "metaslab 0, reason: (line too long: more than 65536 bytes)"},
  };
  for (const Case& c : cases) {
    auto p = Open(c.text);
    // The cut to 80 characters keeps the 70000-byte line out of a failure report.
    EXPECT_EQ(p.err.message(), c.want) << c.text.substr(0, 80);
  }
}

// A bad line inside a metaslab fails it with the conversion's or the range's
// own message.
TEST_F(TextSpacemapParserTest, MetaslabFailures) {
  struct Case {
    std::string line;
    std::string want;
  };
  // A bad metaslab line fails the metaslab before it, because ProcessMetaslab has to read that
  // line to find where its own ranges end. Range offsets are hexadecimal too: 1001 is the 4097 of
  // the message.
  const Case cases[] = {
      {"A range: 1000-2000 size: 10000000000000000",
       "strconv.ParseUint: parsing \"10000000000000000\": value out of range"},
      {"A range: 1001-2000 size: 1000", "Range offset (4097) is not multiple of block size"},
      {"metaslab 2b offset 0 spacemap", "strconv.Atoi: parsing \"2b\": invalid syntax"},
      {"metaslab 2 offset 10000000000000000 spacemap",
       "strconv.ParseUint: parsing \"10000000000000000\": value out of range"},
      {std::string(65536, 'y'), "line too long: more than 65536 bytes"},
  };
  for (const Case& c : cases) {
    auto p = Open("metaslabs 1\nmetaslab 0 offset 0 spacemap\nA range: 0-1000 size: 1000\n" +
                  c.line + "\n");
    ASSERT_TRUE(p.ok()) << p.err.message();
    // This still succeeds: the bad line comes after metaslab 0's own line and matters only once
    // the ranges are read.
    ASSERT_TRUE(p.value->GetNextMetaslab().ok());
    std::vector<uint8_t> bitmap(2, 0);
    auto marked = p.value->ProcessMetaslab(3073, 3073 + 16, bitmap);
    EXPECT_EQ(marked.err.message(), c.want);
    // The range before the bad line is good for one block, but a failed call reports no counts.
    EXPECT_EQ(marked.value.allocated, 0u);
  }
}

}  // namespace
}  // namespace ruxo::korbel

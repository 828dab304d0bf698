/*
 * Checks how a space map dump becomes removals from a block record file, through whole trims with
 * TrimBlockmap and by stepping a spacemap handler by hand. A trim fills in its settings, reads the
 * dump once for the metaslab bounds, then walks it again, making a bitmap for a metaslab and
 * deleting the records in its range whose blocks are not marked allocated. The fixture holds the
 * dump, the records, the bitmap directory and one log that grows over all runs of a test. Dumps
 * come as text or binary, from a file or a pipe, and the tests compare surviving records, log
 * lines, error texts and leftover files.
 */
#include "korbel/trim_blockmap.h"

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korbel/dump_files.h"
#include "korbel/spacemap_handler.h"
#include "ruxo/mapops/trim_test_files.h"
#include "support/tempdir.h"

namespace ruxo::korbel {
namespace {

using blockmap::TrimSettings;
using blockmap::testing::BlockLocations;
using blockmap::testing::Keys;
using blockmap::testing::ReadRecords;
using blockmap::testing::TestLog;
using blockmap::testing::WriteRecords;
using testing::BinaryDump;

// Equals the default numMaxMetaslabBlocks, 8589934592, so it fits only tests that leave the block
// size and window settings alone.
constexpr uint64_t kWindow = uint64_t{1} << 33;  // blocks of 4096 bytes in 2^45 bytes

// Two defaults are derived from other settings. The window covers 2^45 bytes, so 8192-byte blocks
// halve it to 4294967296 blocks. maxRecordSize follows numBlocksInRecord at 24 bytes a block plus
// 4: 4096 * 24 + 4 = 98308 and 16 * 24 + 4 = 388.
TEST(TrimSettingsTest, DefaultsFollowWhatIsGiven) {
  struct Case {
    TrimSettings given;
    TrimSettings want;
    std::string err;
  };
  // The failing cases also pin the order of the checks: filling stops at the first bad value and
  // keeps what was set before it. A blockSize of 0 leaves the map with that one entry, while a
  // numBlocksInRecord of 0 comes after two good entries and leaves maxRecordSize unset.
  const Case cases[] = {
      {{},
       {{"blockSize", 4096}, {"numMaxMetaslabBlocks", 8589934592},
        {"numBlocksInRecord", 4096}, {"maxRecordSize", 98308}},
       ""},
      {{{"blockSize", 8192}},
       {{"blockSize", 8192}, {"numMaxMetaslabBlocks", 4294967296},
        {"numBlocksInRecord", 4096}, {"maxRecordSize", 98308}},
       ""},
      {{{"numBlocksInRecord", 16}},
       {{"blockSize", 4096}, {"numMaxMetaslabBlocks", 8589934592},
        {"numBlocksInRecord", 16}, {"maxRecordSize", 388}},
       ""},
      {{{"blockSize", 512}, {"numMaxMetaslabBlocks", 64}, {"numBlocksInRecord", 8},
        {"maxRecordSize", 1000}},
       {{"blockSize", 512}, {"numMaxMetaslabBlocks", 64}, {"numBlocksInRecord", 8},
        {"maxRecordSize", 1000}},
       ""},
      {{{"blockSize", 0}}, {{"blockSize", 0}}, "Trim setting \"blockSize\" is 0, not positive"},
      {{{"blockSize", -4096}}, {{"blockSize", -4096}},
       "Trim setting \"blockSize\" is -4096, not positive"},
      {{{"numBlocksInRecord", 0}},
       {{"blockSize", 4096}, {"numMaxMetaslabBlocks", 8589934592}, {"numBlocksInRecord", 0}},
       "Trim setting \"numBlocksInRecord\" is 0, not between 1 and 4294967295"},
      {{{"maxRecordSize", -1}},
       {{"blockSize", 4096}, {"numMaxMetaslabBlocks", 8589934592},
        {"numBlocksInRecord", 4096}, {"maxRecordSize", -1}},
       "Trim setting \"maxRecordSize\" is -1, not between 1 and 9223372036854775807"},
  };
  for (const Case& c : cases) {
    // The defaults are written into the map passed in, so each case works on a copy.
    TrimSettings settings = c.given;
    EXPECT_EQ(FillTrimDefaults(settings).message(), c.err);
    EXPECT_EQ(settings, c.want);
  }
}

// Members are built in declaration order: dir_ has to stay first because the paths and the log are
// made from it, and it is destroyed last.
class TrimBlockmapTest : public ::testing::Test {
 protected:
  // Creates the bitmap directory but neither the dump nor the record file; a test that skips
  // WriteRecords therefore runs without records.
  TrimBlockmapTest() : log_(dir_.File("run.log")) {
    std::filesystem::create_directory(tmp_);
  }

  // Replaces the dump file on each call. The settings are taken by value, so the defaults filled
  // in during the trim do not reach the caller.
  Error Run(const std::string& dump, bool text, TrimSettings settings = {}) {
    blockmap::testing::WriteText(dump_, dump);
    return TrimBlockmap(dump_, text, records_, tmp_, settings, log_.logger());
  }

  // The same with a dump that comes through a pipe, read only once.
  Error RunThroughPipe(const std::string& dump, bool text = true) {
    // Use this only for runs that get as far as opening the dump: until the pipe has a reader, the
    // writer thread stays blocked in its own open and the join below does not return.
    const std::string fifo = dir_.File("fifo");
    // A second call in the same test reuses the pipe, since mkfifo fails on a name that exists.
    if (!std::filesystem::exists(fifo) && ::mkfifo(fifo.c_str(), 0600) != 0) {
      return Error::FromErrno("mkfifo", errno);
    }
    // Opening a pipe waits for its other end: the writer runs beside the
    // trim. A trim that stops early closes the pipe: the writer then fails,
    // quietly.
    std::signal(SIGPIPE, SIG_IGN);
    // The thread reads the caller's dump and the local path by reference, which holds because it
    // is joined before this function returns.
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << dump; });
    TrimSettings settings;
    Error err = TrimBlockmap(fifo, text, records_, tmp_, settings, log_.logger());
    writer.join();
    return err;
  }

  // Lists every entry of the directory, whatever its name, so an empty result also rules out a
  // leftover copy of a piped dump.
  std::vector<std::string> LeftBitmaps() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  ::ruxo::testing::TempDir dir_;
  std::string tmp_ = dir_.File("tmp");
  std::string dump_ = dir_.File("dump");
  std::string records_ = dir_.File("records");
  TestLog log_;
};

// Metaslab 0 starts at block 3073 and metaslab 1 at block 7169, inside
// metaslab 0's window: metaslab 0's bitmap must not remove metaslab 1's blocks.
const char kTwoMetaslabs[] =
    "metaslabs 2\n"
    "metaslab 0 offset 0 spacemap 5\n"
    "  A range: 0-8000 size: 8000\n"
    "  F range: 4000-8000 size: 4000\n"
    "metaslab 1 offset 1000000 spacemap 6\n"
    "  A range: 1000000-1008000 size: 8000\n";

// Offsets in the dump are hexadecimal. Metaslab 0 allocates 0-8000, blocks 3073 to 3080, then
// frees 4000-8000, so 3073 to 3076 stay allocated. Metaslab 1 starts 0x1000000 / 4096 = 4096
// blocks later, at 7169, and allocates up to 7176.
TEST_F(TrimBlockmapTest, RemovesWhatEachMetaslabLeavesFree) {
  const uint64_t farAway = 7169 + kWindow + 10;  // beyond every window
  BlockLocations all;
  // The blocks sit on the edges: 100 lies before the first metaslab, 3076 and 3077 on either side
  // of the freed range, 3500 in space never allocated, and 7176 and 7177 around the end of
  // metaslab 1's allocation.
  for (uint64_t b : {100ul, 3073ul, 3074ul, 3076ul, 3077ul, 3080ul, 3500ul, 7169ul, 7176ul,
                     7177ul, 9000ul, farAway}) {
    // The cast drops the high bits for farAway and leaves 7179 * 4096, which still differs from
    // the other offsets, so a record given another block's location would show up.
    all[b] = {1, 2, static_cast<uint32_t>(b * 4096)};
  }
  WriteRecords(records_, all);

  ASSERT_TRUE(Run(kTwoMetaslabs, true).ok()) << log_.Text();

  BlockLocations want = all;
  for (uint64_t b : {3077ul, 3080ul, 3500ul, 7177ul, 9000ul}) want.erase(b);
  // Compares whole locations and not just keys: surviving records must keep their contents.
  EXPECT_EQ(ReadRecords(records_, Keys(all)), want);
  std::string text = log_.Text();
  // The statistics add up the ranges of the dump, not the final state: 8 blocks allocated in each
  // metaslab make 16, although 4 of them were freed again. Metaslab 1 has none above it, so its
  // trim runs to the end of its window, 7169 + 2^33 - 1 = 8589941760.
  for (const char* line : {"Metaslab: 0\n", "deleted: 3, start-end: 3073 - 7168\n",
                           "Metaslab: 1\n", "deleted: 2, start-end: 7169 - 8589941760\n",
                           "INFO: Stats:\n{\n  \"num_metaslabs\": 2,\n  \"num_freed_blocks\": 4,\n"
                           "  \"num_allocated_blocks\": 16\n}\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(LeftBitmaps(), std::vector<std::string>{});
}

// A text dump can come through a pipe: it is copied aside and read twice,
// so metaslab 1, far behind a long stretch of other lines, still limits
// metaslab 0's trim and keeps its allocated blocks; the copy goes with the
// run.
TEST_F(TrimBlockmapTest, TextDumpFromAPipeIsReadWhole) {
  WriteRecords(records_, {{3073, {1, 2, 0}}, {3077, {1, 2, 4096}}, {7169, {3, 4, 0}},
                          {7177, {3, 4, 4096}}});
  std::string dump = kTwoMetaslabs;
  std::string filler;
  for (int i = 0; i < (1 << 18); ++i) filler += "---\n";  // 1 MiB
  // The search finds the header line of metaslab 1, as the count line reads "metaslabs 2". The
  // filler goes after metaslab 0's ranges, so the bound at 7168 is known only to a reader that has
  // gone past all of it.
  dump.insert(dump.find("metaslab 1"), filler);
  Error err = RunThroughPipe(dump);
  ASSERT_TRUE(err.ok()) << err.message() << "\n" << log_.Text();
  EXPECT_EQ(LeftBitmaps(), std::vector<std::string>{});

  EXPECT_EQ(Keys(ReadRecords(records_, {3073, 3077, 7169, 7177})),
            (std::vector<uint64_t>{3073, 7169}));
  EXPECT_NE(log_.Text().find("deleted: 1, start-end: 3073 - 7168\n"), std::string::npos)
      << log_.Text();
}

// Metaslabs come in dump order, whatever their offsets: metaslab 0 at block
// 3073, metaslab 1 at 3089, metaslab 2 at 3077. Each trims from its first
// block up to the nearest metaslab above it, so none removes another's.
TEST_F(TrimBlockmapTest, MetaslabsInAnyOrderTrimOnlyTheirOwnBlocks) {
  const std::string text =
      "metaslabs 3\nmetaslab 0 offset 0 spacemap\nA range: 0-1000 size: 1000\n"
      "metaslab 1 offset 10000 spacemap\nmetaslab 2 offset 4000 spacemap\n"
      "A range: 4000-5000 size: 1000\n";
  // The same three metaslabs as the text above, in the same order, so both formats must give the
  // same removals.
  const std::string binary = BinaryDump(
      3, {{0, 0, {{1, 0, 0x1000}}}, {0x10000, 1, {}}, {0x4000, 2, {{1, 0x4000, 0x1000}}}});
  const std::vector<uint64_t> blocks = {3073, 3074, 3077, 3078, 3088, 3089, 3090};
  enum class Source { kText, kBinary, kTextPipe, kBinaryPipe };
  for (Source source : {Source::kText, Source::kBinary, Source::kTextPipe, Source::kBinaryPipe}) {
    SCOPED_TRACE(static_cast<int>(source));
    // Each run deletes records, so every source starts from a freshly written set.
    BlockLocations all;
    for (uint64_t b : blocks) all[b] = {1, 2, static_cast<uint32_t>(b * 4096)};
    WriteRecords(records_, all);
    // The log keeps the lines of earlier sources; only what is added from here on may satisfy the
    // checks below.
    const size_t logStart = log_.Text().size();
    Error err = source == Source::kText      ? Run(text, true)
                : source == Source::kBinary    ? Run(binary, false)
                : source == Source::kTextPipe  ? RunThroughPipe(text)
                                               : RunThroughPipe(binary, false);
    ASSERT_TRUE(err.ok()) << err.message() << "\n" << log_.Text();
    EXPECT_EQ(Keys(ReadRecords(records_, blocks)), (std::vector<uint64_t>{3073, 3077}));
    const std::string log = log_.Text().substr(logStart);
    // Metaslab 0 stops at 3076, before metaslab 2, and removes 3074. Metaslab 2 stops at 3088,
    // before metaslab 1, and removes 3078 and 3088. Metaslab 1 is the highest, has no allocations
    // and loses 3089 and 3090.
    for (const char* line : {"deleted: 1, start-end: 3073 - 3076\n",
                             "deleted: 2, start-end: 3089 - 8589937680\n",
                             "deleted: 2, start-end: 3077 - 3088\n"}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(LeftBitmaps(), std::vector<std::string>{});
  }
}

// The walk takes its bounds from the first reading: a metaslab that reading
// did not see is refused.
TEST_F(TrimBlockmapTest, DumpChangedAfterItsFirstReadingIsRefused) {
  blockmap::testing::WriteText(dump_, BinaryDump(1, {{0x4000, 0, {}}}));
  TrimSettings settings;
  ASSERT_TRUE(FillTrimDefaults(settings).ok());
  auto h = NewSpacemapHandler(dump_, false, tmp_, settings, log_.logger());
  ASSERT_TRUE(h.ok()) << h.err.message();
  // Both dumps hold one metaslab with index 0; only the offset, 16384 against 0, tells them apart,
  // so the refusal has to come from comparing offsets.
  blockmap::testing::WriteText(dump_, BinaryDump(1, {{0, 0, {}}}));  // same size, in place
  EXPECT_EQ(h.value->GetNextMetaslab().err.message(),
            "ERR: Metaslab 0 Offset (0) was not in the dump when it was first read: the dump "
            "changed.\n");
  EXPECT_EQ(LeftBitmaps(), std::vector<std::string>{});
}

TEST_F(TrimBlockmapTest, PreparedBitmapIsASparseFileOfTheWindow) {
  blockmap::testing::WriteText(dump_, kTwoMetaslabs);
  TrimSettings settings;
  // The handler is made directly here, without TrimBlockmap, so the test has to fill in the
  // settings first.
  ASSERT_TRUE(FillTrimDefaults(settings).ok());
  auto h = NewSpacemapHandler(dump_, true, tmp_, settings, log_.logger());
  ASSERT_TRUE(h.ok()) << h.err.message();

  auto m0 = h.value->GetNextMetaslab();
  ASSERT_TRUE(m0.ok()) << m0.err.message();
  EXPECT_EQ(m0.value.index, 0);
  EXPECT_EQ(m0.value.start_block, 3073u);
  // end_block is exclusive: it is one past the last block that the bitmap covers.
  EXPECT_EQ(m0.value.end_block, 3073 + kWindow);
  EXPECT_EQ(m0.value.last_trim_block, 7168u);  // before metaslab 1
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the rest of the file name varies.
  EXPECT_EQ(m0.value.bitmap_file.rfind(tmp_ + "/spacemap_bitmap_", 0), 0u);
  EXPECT_EQ(m0.value.String(),
            "Index: 0, startBlock: 3073, endBlock: 8589937665, bitmapFile: " +
                m0.value.bitmap_file);
  struct stat st {};
  ASSERT_EQ(::stat(m0.value.bitmap_file.c_str(), &st), 0);
  // One bit for each block: 2^33 bits are 2^30 bytes.
  EXPECT_EQ(st.st_size, off_t{1} << 30);
  // st_blocks counts units of 512 bytes, so less than 1 MiB may really be on disk for a file 1 GiB
  // long.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  // Filled with question marks so that a short read cannot pass for zero bytes.
  std::string head(3, '?');
  std::ifstream(m0.value.bitmap_file, std::ios::binary).read(head.data(), 3);
  // Bit 0 of the first byte stands for start_block. Allocating eight blocks sets the whole byte,
  // and freeing 3077 to 3080 clears its upper four bits, leaving 0x0f. The explicit length keeps
  // the zero bytes in the expected string.
  EXPECT_EQ(head, std::string("\x0f\x00\x00", 3));  // 3073-3076 allocated
  ::unlink(m0.value.bitmap_file.c_str());

  auto m1 = h.value->GetNextMetaslab();
  ASSERT_TRUE(m1.ok()) << m1.err.message();
  EXPECT_EQ(m1.value.index, 1);
  // With no metaslab above it, the trim may go up to the last block of the window.
  EXPECT_EQ(m1.value.last_trim_block, m1.value.end_block - 1);
  ::unlink(m1.value.bitmap_file.c_str());
  // The end of the dump is reported as an error code of its own, which a caller has to tell apart
  // from a real failure.
  EXPECT_TRUE(h.value->GetNextMetaslab().err.Is(ERR_NO_MORE_METASLABS));
  EXPECT_EQ(h.value->stats().num_allocated_blocks, 16u);
  EXPECT_EQ(h.value->stats().num_freed_blocks, 4u);
  h.value->Close();
}

// Every failure ends the run with the first error, leaves no bitmap file
// and, once the dump was opened, still logs the statistics.
TEST_F(TrimBlockmapTest, FailuresEndTheRun) {
  // Written once for all cases, since no failing run may change the records.
  WriteRecords(records_, {{3073, {1, 2, 0}}, {3077, {1, 2, 4096}}});
  const std::string dumpOpen = "ERR: TrimBlockmap: NewSpacemapHandler error (";
  // The start block still fits in 64 bits, but adding a window of 64 blocks goes past 2^64, so
  // this case reaches the check on the window's end and not the one on its start.
  const uint64_t nearTop = UINT64_MAX - 0xC00000 - 10;  // block UINT64_MAX - 10 at size 1
  struct Case {
    const char* name;
    std::string dump;
    bool text;
    TrimSettings settings;
    std::string want;
    bool statsLogged;
  };
  // Statistics are expected only where the handler was made and the walk failed. Seven window
  // blocks give 7 / 8 = 0 bitmap bytes, so there is nothing to write. The range 0-9000 is nine
  // blocks, 3073 to 3081, one more than a window of eight that ends at 3080.
  const Case cases[] = {
      {"no count line", "metaslab 0 offset 0 spacemap\n", true, {},
       dumpOpen + "ERR: NewTextSpacemapParser failed, reason: (ERR: NewTextSpacemapParser: "
                  "findNumberOfMetaslabs error: Couldn't find line containing number of "
                  "metaslabs: ()))",
       false},
      {"empty binary dump", "", false, {},
       dumpOpen + "ERR: NewBinarySpacemapParser failed, reason: (ERR: "
                  "NewBinarySpacemapParser:Mmap failed, reason: (mmap: Invalid argument) ))",
       false},
      {"unaligned metaslab", BinaryDump(1, {{100, 0, {}}}), false, {},
       "ERR: Metaslab 0 Offset (100) is not multiple of block size.\n", true},
      {"bitmap of 0 bytes", kTwoMetaslabs, true, {{"numMaxMetaslabBlocks", 7}},
       "ERR: getNextMetaslab: WriteAt error (writeat " + tmp_ + "/spacemap_bitmap_", true},
      {"range outside the window", "metaslabs 1\nmetaslab 0 offset 0 spacemap\n"
       "A range: 0-9000 size: 9000\n", true, {{"numMaxMetaslabBlocks", 8}},
       "ERR: getNextMetaslab: ProcessMetaslab error (Block range 3073-3081 doesn't fit in the "
       "bitmap, last block in bitmap: 3080\n)",
       true},
      // Metaslab 0 would remove both records if metaslab 1 were not refused
      // first: its blocks would wrap to the device's start.
      {"metaslab offset wrapping", BinaryDump(2, {{0, 0, {}}, {0xFFFFFFFFFFFFF000, 1, {}}}),
       false, {},
       dumpOpen + "ERR: Metaslab 1 Offset (18446744073709547520) lies beyond any device: its "
                  "window would wrap to the device's start.\n)",
       false},
      {"metaslab window wrapping", BinaryDump(2, {{0, 0, {}}, {nearTop, 1, {}}}), false,
       {{"blockSize", 1}, {"numMaxMetaslabBlocks", 64}},
       dumpOpen + "ERR: Metaslab 1 Offset (" + std::to_string(nearTop) +
           ") lies beyond any device: its window would wrap to the device's start.\n)",
       false},
      {"text metaslab offset wrapping",
       "metaslabs 2\nmetaslab 0 offset 0 spacemap\nmetaslab 1 offset fffffffffffff000 spacemap\n",
       true, {},
       dumpOpen + "ERR: Metaslab 1 Offset (18446744073709547520) lies beyond any device: its "
                  "window would wrap to the device's start.\n)",
       false},
      {"two metaslabs at one offset",
       BinaryDump(3, {{0, 0, {}}, {0x4000, 1, {}}, {0x4000, 2, {}}}), false, {},
       dumpOpen + "ERR: Metaslabs 1 and 2 both start at offset (16384).\n)", false},
      {"bad settings", kTwoMetaslabs, true, {{"blockSize", 0}},
       "ERR: TrimBlockmap: Trim setting \"blockSize\" is 0, not positive", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string logBefore = log_.Text();
    std::string records = blockmap::testing::ReadText(records_);
    Error err = Run(c.dump, c.text, c.settings);
    // Only the beginning is compared, because a message that names a bitmap file goes on with a
    // part that changes from run to run.
    EXPECT_EQ(err.message().substr(0, c.want.size()), c.want);
    EXPECT_FALSE(err.ok());
    // The search starts where the log ended before this run, so statistics of an earlier case do
    // not count.
    EXPECT_EQ(log_.Text().find("INFO: Stats:", logBefore.size()) != std::string::npos,
              c.statsLogged);
    EXPECT_EQ(LeftBitmaps(), std::vector<std::string>{});
    // An unchanged record file shows that a bad second metaslab is refused before the first one is
    // trimmed.
    EXPECT_EQ(blockmap::testing::ReadText(records_), records);
  }
}

TEST_F(TrimBlockmapTest, MissingFiles) {
  TrimSettings settings;
  Error err = TrimBlockmap(dir_.File("none"), true, records_, tmp_, settings, log_.logger());
  EXPECT_EQ(err.message(), "ERR: TrimBlockmap: NewSpacemapHandler error (ERR: "
                           "NewSpacemapHandler: Open(" + dir_.File("none") + ") failed, "
                           "reason: (open " + dir_.File("none") + ": No such file or directory) )");
  EXPECT_EQ(log_.Text().find("INFO: Stats:"), std::string::npos);
  // The defaults go in before the dump is opened, so all four are present even though the open
  // failed.
  EXPECT_EQ(settings.size(), 4u);  // the caller's map receives the defaults

  // Without a record file the first metaslab's trim fails; its bitmap goes.
  err = Run(kTwoMetaslabs, true);
  EXPECT_EQ(err.message(), "ERR: TrimBlockmap: TrimMetaslab error: (open " + records_ +
                               ": No such file or directory) ");
  // The run stopped at metaslab 0: the count of 2 comes from the dump's first line, while the 8
  // allocated blocks are metaslab 0's alone, against 16 for a full walk.
  EXPECT_NE(log_.Text().find("INFO: Stats:\n{\n  \"num_metaslabs\": 2,\n  \"num_freed_blocks\": "
                             "4,\n  \"num_allocated_blocks\": 8\n}"),
            std::string::npos) << log_.Text();
  EXPECT_EQ(LeftBitmaps(), std::vector<std::string>{});
}

// A count of zero is a valid dump, unlike an empty file, which cannot be mapped. The run succeeds,
// and block 3073 stays although a metaslab at offset 0 would have covered it.
TEST_F(TrimBlockmapTest, DumpWithoutMetaslabsTrimsNothing) {
  WriteRecords(records_, {{3073, {1, 2, 0}}});
  ASSERT_TRUE(Run(BinaryDump(0, {}), false).ok()) << log_.Text();
  EXPECT_EQ(Keys(ReadRecords(records_, {3073})), std::vector<uint64_t>{3073});
  EXPECT_NE(log_.Text().find("INFO: Stats:\n{\n  \"num_metaslabs\": 0,\n  \"num_freed_blocks\": "
                             "0,\n  \"num_allocated_blocks\": 0\n}\n"),
            std::string::npos) << log_.Text();
  EXPECT_EQ(log_.Text().find("Metaslab:"), std::string::npos);
}

}  // namespace
}  // namespace ruxo::korbel

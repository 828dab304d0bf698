/*
 * Runs TrimMetaslab on real record files and checks which block locations survive, how the file's
 * bytes and holes change, and what the run log says. A set bit in the bitmap keeps its block and a
 * clear bit removes it. Block b belongs to record b / 4096, and record r starts at byte r *
 * kTrimSlot. Tests write records with WriteRecords, trim a block range, then read the result back
 * through RecordManager or as raw bytes. The index searches are tested on their own at the end.
 */
#include "ruxo/mapops/record_trim.h"

#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ruxo/mapops/trim_test_files.h"
#include "support/tempdir.h"

namespace ruxo::blockmap {
namespace {

using namespace testing;  // NOLINT: the trim test files

// A record image takes 4 bytes plus 24 for each run of adjoining blocks. The worst case, 4096 runs
// of one block, gives 4 + 4096 * 24 = 98308, the slot size.
const TrimSettings kSettings = {
    {"blockSize", 4096}, {"numBlocksInRecord", 4096}, {"maxRecordSize", 98308}};

class RecordTrimTest : public ::testing::Test {
 protected:
  RecordTrimTest() : log_(dir_.File("run.log")) {}

  // Trims [start, end] against a bitmap file with the given blocks set.
  Error Trim(uint64_t start, uint64_t end, const std::vector<uint64_t>& keep = {}) {
    // Bit 0 stands for `start`, so the blocks in `keep` must lie within [start, end].
    WriteText(bitmap_, Bitmap(start, end, keep));
    return TrimMetaslab(bitmap_, start, end, records_, log_.logger(), kSettings);
  }

  ::ruxo::testing::TempDir dir_;
  std::string records_ = dir_.File("records");
  std::string bitmap_ = dir_.File("bitmap");
  // Opened once per test, so Text() returns the lines of every Trim call made so far. It must
  // follow dir_, which supplies its path.
  TestLog log_;
};

TEST_F(RecordTrimTest, ClearBitSplitsARunInItsOwnSlot) {
  // Blocks 4196 to 4199 have adjoining locations and are stored as one run. Dropping 4197 leaves
  // 4196 alone and 4198-4199 together: two runs, 4 + 2 * 24 = 52 bytes.
  WriteRecords(records_, {{4196, {1, 2, 0}}, {4197, {1, 2, 4096}}, {4198, {1, 2, 8192}},
                          {4199, {1, 2, 12288}}, {8200, {3, 4, 0}}});
  std::string before = ReadText(records_);

  ASSERT_TRUE(Trim(4096, 12287, {4196, 4198, 4199, 8200}).ok()) << log_.Text();

  EXPECT_EQ(ReadRecords(records_, {4196, 4197, 4198, 4199, 8200}),
            (BlockLocations{{4196, {1, 2, 0}}, {4198, {1, 2, 8192}}, {4199, {1, 2, 12288}},
                            {8200, {3, 4, 0}}}));
  std::string after = ReadText(records_);
  // Later records are found by slot position, so a record that shrinks must not move what follows
  // it.
  ASSERT_EQ(after.size(), before.size());
  // Slot 1 holds the two-run image and zeros; the slots around it are as they were.
  EXPECT_EQ(after.substr(kTrimSlot + 52, kTrimSlot - 52), std::string(kTrimSlot - 52, '\0'));
  EXPECT_EQ(after.substr(0, kTrimSlot), before.substr(0, kTrimSlot));
  EXPECT_EQ(after.substr(2 * kTrimSlot), before.substr(2 * kTrimSlot));
  std::string text = log_.Text();
  // The old size is the whole slot, not the 28 bytes of its single run, because record 2 makes the
  // file reach past the end of slot 1.
  EXPECT_NE(text.find("record: 1, old size: 98308, new size: 52\n"), std::string::npos) << text;
  EXPECT_NE(text.find("record: 1, new size is less than old size, releasing space\n"),
            std::string::npos);
  EXPECT_NE(text.find("bitmapFile: " + bitmap_ + ", deleted: 1, start-end: 4096 - 12287\n"),
            std::string::npos);
  // Record 2 kept its blocks and was not rewritten.
  EXPECT_EQ(text.find("record: 2"), std::string::npos);
}

// Records 1, 2, 3 and 5 hold data; 0 and 4 are holes. Every bit is clear, so
// exactly the stored blocks inside the range go.
TEST_F(RecordTrimTest, OnlyTheRangesBlocksAreRemoved) {
  const BlockLocations all = {
      {4100, {1, 1, 0}},  {4200, {1, 1, 4096}}, {4201, {1, 1, 8192}}, {9000, {1, 2, 0}},
      {9001, {1, 2, 4096}}, {12300, {1, 3, 0}}, {16000, {1, 3, 4096}}, {20485, {1, 4, 0}}};
  struct Case {
    const char* name;
    uint64_t start, end;
    std::vector<uint64_t> removed;
  };
  // The edges matter here: 4300 is still in record 1 but past its last stored block, 12299 is in
  // record 3 just before its first, 16484 falls in the hole of record 4, and 30000 belongs to
  // record 7, beyond the end of the file.
  const Case cases[] = {
      {"across records", 4150, 12350, {4200, 4201, 9000, 9001, 12300}},
      {"first record wholly before the range", 4300, 12350, {9000, 9001, 12300}},
      {"last record wholly after the range", 4150, 12299, {4200, 4201, 9000, 9001}},
      {"one block", 9001, 9001, {9001}},
      {"from an empty first record", 1, 4100, {4100}},
      {"up to an empty last record", 16001, 16484, {}},
      {"everything", 1, 30000, Keys(all)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(records_.c_str());
    // Starts from a new file, so that nothing trimmed in one case carries over to the next.
    WriteRecords(records_, all);
    ASSERT_TRUE(Trim(c.start, c.end).ok()) << log_.Text();
    BlockLocations want = all;
    for (uint64_t b : c.removed) want.erase(b);
    EXPECT_EQ(ReadRecords(records_, Keys(all)), want);
    // The log still holds the earlier cases' lines, but no two cases share both count and start:
    // 4150 comes once with 5 deleted and once with 4.
    EXPECT_NE(log_.Text().find(", deleted: " + std::to_string(c.removed.size()) +
                               ", start-end: " + std::to_string(c.start)),
              std::string::npos);
  }
}

TEST_F(RecordTrimTest, EmptiedRecordBecomesAHole) {
  WriteRecords(records_, {{9000, {1, 2, 0}}, {9001, {1, 2, 4096}}, {12300, {1, 3, 0}}});
  // The range is exactly record 2, which holds 9000 and 9001, so no block is left in it.
  ASSERT_TRUE(Trim(8192, 12287).ok()) << log_.Text();
  // Slot 2's space is released but for the file-system block it shares with
  // slot 1 (zeroed, not freed); the next data is slot 3's, in the block it
  // shares with slot 2's end.
  EXPECT_GE(NextData(records_, 2 * kTrimSlot / 4096 * 4096 + 4096),
            off_t(3 * kTrimSlot / 4096 * 4096));
  // Slot 2 starts at 196616, 8 bytes into the block at 196608, so the search above starts at
  // 200704. It must find no data before 294912, the block in which slot 3 starts.
  EXPECT_EQ(ReadText(records_).substr(2 * kTrimSlot, kTrimSlot), std::string(kTrimSlot, '\0'));
  std::string text = log_.Text();
  EXPECT_NE(text.find("record: 2, old size: 98308, new size: 0\n"), std::string::npos) << text;
  // An emptied record gets no new image; its slot is only cleared.
  EXPECT_EQ(text.find("Writing new record"), std::string::npos);
  EXPECT_EQ(Keys(ReadRecords(records_, {9000, 9001, 12300})), std::vector<uint64_t>{12300});

  // A second walk loads the empty slot as a record without blocks.
  ASSERT_TRUE(Trim(8192, 12287).ok());
  EXPECT_NE(log_.Text().find(", deleted: 0, start-end: 8192 - 12287"), std::string::npos);
}

// Removing a block can make a record larger: one run of three blocks takes 28 bytes, while the two
// single blocks left take 52. In the last slot this moves the end of the file by 24 bytes.
TEST_F(RecordTrimTest, LastSlotReadShortGrowsTheFile) {
  WriteRecords(records_, {{12300, {1, 3, 0}}, {12301, {1, 3, 4096}}, {12302, {1, 3, 8192}}});
  ASSERT_EQ(FileSize(records_), off_t(3 * kTrimSlot + 28));
  ASSERT_TRUE(Trim(12288, 16383, {12300, 12302}).ok()) << log_.Text();
  EXPECT_EQ(FileSize(records_), off_t(3 * kTrimSlot + 52));
  std::string text = log_.Text();
  // The old size is the number of bytes read, here cut short by the end of the file.
  EXPECT_NE(text.find("record: 3, old size: 28, new size: 52\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("releasing space"), std::string::npos);
  EXPECT_EQ(ReadRecords(records_, {12300, 12301, 12302}),
            (BlockLocations{{12300, {1, 3, 0}}, {12302, {1, 3, 8192}}}));
}

// A write that cannot grow the file fails before the old image is touched.
TEST_F(RecordTrimTest, FailedWriteLeavesTheOldRecord) {
  WriteRecords(records_, {{12300, {1, 3, 0}}, {12301, {1, 3, 4096}}, {12302, {1, 3, 8192}}});
  std::string before = ReadText(records_);
  WriteText(bitmap_, Bitmap(12288, 16383, {12300, 12302}));

  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // By default SIGXFSZ ends the process; when it is ignored, the write fails with an error
  // instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = saved;
  // The new image needs 24 more bytes and the limit allows 10. Writing it straight over the old
  // one would replace all 28 old bytes before failing, which the comparison below would show. Only
  // the soft limit is lowered, so it can be raised again.
  low.rlim_cur = static_cast<rlim_t>(before.size() + 10);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  Error err = TrimMetaslab(bitmap_, 12288, 16383, records_, log_.logger(), kSettings);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(err.ok());
  EXPECT_NE(log_.Text().find("TrimRecord failed, reason: (" + err.message() + ") "),
            std::string::npos);
  // The file may have grown, so only its former length is compared.
  EXPECT_EQ(ReadText(records_).substr(0, before.size()), before);
  EXPECT_EQ(Keys(ReadRecords(records_, {12300, 12301, 12302})),
            (std::vector<uint64_t>{12300, 12301, 12302}));
}

TEST_F(RecordTrimTest, RefusedInputsChangeNothing) {
  WriteRecords(records_, {{4196, {1, 2, 0}}});
  std::string damaged = records_ + ".damaged";
  std::string image = ReadText(records_);
  // The run count is stored big-endian in the slot's first four bytes, so this changes its lowest
  // byte. Nine runs would need 4 + 9 * 24 = 220 bytes, and the slot holds 28.
  image[kTrimSlot + 3] = 9;  // nine runs where one is stored
  WriteText(damaged, image);
  std::string emptyBitmap = dir_.File("empty");
  WriteText(emptyBitmap, "");
  std::string shortBitmap = dir_.File("short");
  // Blocks 4096 to 8191 need 4096 / 8 = 512 bytes, one more than this.
  WriteText(shortBitmap, std::string(511, '\0'));
  TrimSettings noSlot = kSettings;
  noSlot.erase("maxRecordSize");
  TrimSettings smallSlot = kSettings;
  smallSlot["maxRecordSize"] = 98307;
  TrimSettings zeroBlocks = kSettings;
  zeroBlocks["numBlocksInRecord"] = 0;
  struct Case {
    const char* name;
    std::string bitmap, records;
    uint64_t start, end;
    TrimSettings settings;
    // The complete error message.
    std::string want;
    // A part of the log text. It tells apart the two cases that fail with the same message for the
    // same path: OpenFile is logged for the records, Open for the bitmap.
    std::string logged;
  };
  std::string full = dir_.File("full");
  // Every bit is clear, so a trim that went ahead would remove block 4196 and change the file.
  WriteText(full, Bitmap(4096, 8191));
  const Case cases[] = {
      {"missing record file", full, dir_.File("none"), 4096, 8191, kSettings,
       "open " + dir_.File("none") + ": No such file or directory",
       "OpenFile(" + dir_.File("none") + ") failed, reason (open "},
      {"missing bitmap", dir_.File("none"), records_, 4096, 8191, kSettings,
       "open " + dir_.File("none") + ": No such file or directory",
       "Open(" + dir_.File("none") + ") failed, reason: (open "},
      {"empty bitmap", emptyBitmap, records_, 4096, 8191, kSettings,
       "mmap: Invalid argument", "Mmap failed, reason: (mmap: Invalid argument) "},
      {"short bitmap", shortBitmap, records_, 4096, 8191, kSettings,
       "Bitmap of 511 bytes is shorter than the 512 bytes blocks 4096-8191 need",
       "NewRecordIterator failed, reason: (Bitmap of 511"},
      {"reversed range", full, records_, 8191, 4096, kSettings,
       "Block range 8191-4096 is empty", "NewRecordIterator failed"},
      {"damaged record", full, damaged, 4096, 8191, kSettings,
       "corrupt record 1: 9 runs do not fit in 28 bytes", "GetNextRecord failed, reason: ("},
      {"missing setting", full, records_, 4096, 8191, noSlot,
       "Trim setting \"maxRecordSize\" is missing", "NewRecordIterator failed"},
      {"slot too small", full, records_, 4096, 8191, smallSlot,
       "Trim setting \"maxRecordSize\" is 98307, less than the 98308 bytes a record of 4096 "
       "blocks needs",
       "NewRecordIterator failed"},
      {"no blocks per record", full, records_, 4096, 8191, zeroBlocks,
       "Trim setting \"numBlocksInRecord\" is 0, not between 1 and 4294967295",
       "NewRecordIterator failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string recordsBefore = ReadText(c.records);
    Error err = TrimMetaslab(c.bitmap, c.start, c.end, c.records, log_.logger(), c.settings);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_NE(log_.Text().find(c.logged), std::string::npos) << log_.Text();
    // A missing file reads as an empty string, so this comparison also works for the case without
    // a record file.
    EXPECT_EQ(ReadText(c.records), recordsBefore);
  }
}

TEST(RecordTrimSearchTest, IndexSearches) {
  const std::vector<uint64_t> blocks = {10, 20, 30};
  struct Case {
    uint64_t n;
    int64_t larger, smaller;
  };
  // The results are indexes into the ascending list, with -1 for no match. For 15 the next larger
  // block is 20 at index 1 and the next smaller is 10 at index 0; an exact match such as 10 gives
  // the same index both ways.
  const Case cases[] = {{5, 0, -1}, {10, 0, 0}, {15, 1, 0}, {30, 2, 2}, {31, -1, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(getIndexOfEqualOrLargerBlock(c.n, blocks), c.larger) << c.n;
    EXPECT_EQ(getIndexOfEqualOrSmallerBlock(c.n, blocks), c.smaller) << c.n;
  }
  EXPECT_EQ(getIndexOfEqualOrLargerBlock(1, {}), -1);
  EXPECT_EQ(getIndexOfEqualOrSmallerBlock(1, {}), -1);
}

}  // namespace
}  // namespace ruxo::blockmap

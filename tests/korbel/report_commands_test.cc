// gentestdata, stat and the block map prints run as the built binary on
// block map files that gentestdata itself writes.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korbel/korbel_program.h"
#include "korbel/map_headers.h"
#include "ruxo/blockmap/spacemap_files.h"

namespace ruxo::korbel {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::KorbelResult;
using testing::ReadText;

// Counts newline characters, so a last line without one would not be counted.
size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

using ReportCommandsTest = testing::KorbelTest;

TEST_F(ReportCommandsTest, ReportsGoToStandardOutputOrTheOutputFile) {
  // Three records of four blocks give 12 blocks: the last record prints as [9 10 11 12], and stat
  // counts 12.
  const std::string map = Generate("map", 3, 0, "1");
  KorbelResult shown = korbel_.Run({"printbin", map, "ignored"});
  ASSERT_EQ(shown.process.status, 0) << shown.Log();
  EXPECT_EQ(Lines(shown.process.out), 4u);  // a title and one line per record
  EXPECT_THAT(shown.process.out, HasSubstr(": [9 10 11 12]\n"));

  // An existing output file is replaced by the same report.
  std::ofstream(korbel_.File("report")) << std::string(10000, 'x');
  // Were the old file not truncated, x's left behind the report would fail the comparison below.
  KorbelResult saved = korbel_.Run({"printbin", "-output", "report", map});
  ASSERT_EQ(saved.process.status, 0) << saved.Log();
  EXPECT_EQ(saved.process.out, "");
  EXPECT_EQ(ReadText(korbel_.File("report")), shown.process.out);

  // The command word is matched without regard to case: STAT runs stat.
  KorbelResult stat = korbel_.Run({"STAT", map});
  ASSERT_EQ(stat.process.status, 0) << stat.Log();
  EXPECT_THAT(stat.process.out, HasSubstr("Number of blocks: 12\n"));
  // MatchesRegex has to match the whole text, so the Blockmap line must be the first in the run
  // log; the last group takes up whatever lines follow it.
  EXPECT_THAT(stat.Log(), MatchesRegex("[0-9/]{10} [0-9:]{8} [a-z_]+\\.cc:[0-9]+: Blockmap: " +
                                       map + "\n(.*\n)*"));

  KorbelResult dupes = korbel_.Run({"printdupes", map, map});  // the second map is ignored
  ASSERT_EQ(dupes.process.status, 0) << dupes.Log();
  EXPECT_THAT(dupes.process.out, HasSubstr("Number of duplicate blocks: 0\n"));
}

// Each object is listed once: the maps hold 2 and 3 objects and the first is named twice, yet 5
// lines come out, not 7. Without a map printobj succeeds with an empty report, where stat,
// printbin and printdupes end with an error.
TEST_F(ReportCommandsTest, PrintobjListsTheObjectsOfAllMaps) {
  const std::string first = Generate("first", 2);
  const std::string second = Generate("second", 3, 100);
  KorbelResult r = korbel_.Run({"printobj", first, second, first});
  ASSERT_EQ(r.process.status, 0) << r.Log();
  EXPECT_EQ(Lines(r.process.out), 5u);
  KorbelResult none = korbel_.Run({"printobj"});
  EXPECT_EQ(none.process.status, 0) << none.Log();
  EXPECT_EQ(none.process.out, "");
}

// stat counts its arguments before it makes the output file, so a wrong count leaves no file. With
// an absent map the count is right, and the file is already there when the open fails.
TEST_F(ReportCommandsTest, ArgumentErrorsAreFatalInTheRunLog) {
  const std::string map = Generate("map", 1);
  struct Case {
    std::vector<std::string> args;
    std::string fatal;
    bool outputMade;  // the prints make their output before looking at the arguments
  } cases[] = {
      {{"stat", "-output", "out", map, map}, "Must specify one blockmap", false},
      {{"stat", "-output", "out"}, "Must specify one blockmap", false},
      {{"printbin", "-output", "out"}, "Must specify a blockmap file", true},
      {{"printdupes", "-output", "out"}, "Must specify a blockmap file", true},
      {{"stat", "-output", "out", "absent"}, "absent", true},
      {{"printbin", "-output", "no/such/dir/out", map}, "no/such/dir/out", false},
  };
  for (const Case& c : cases) {
    // Some cases leave this file behind; without the removal the next case would find it and its
    // outputMade check would mean nothing.
    std::filesystem::remove(korbel_.File("out"));
    KorbelResult r = korbel_.Run(c.args);
    EXPECT_EQ(r.process.status, 1) << c.fatal;
    EXPECT_EQ(r.process.out, "") << c.fatal;
    // The fatal line must be the last one in the run log. c.fatal goes into the pattern unescaped,
    // so a new case has to keep regex characters such as brackets out of it.
    EXPECT_THAT(r.Log(), MatchesRegex("(.*\n)*[0-9/]{10} [0-9:]{8} [a-z_]+\\.cc:[0-9]+: .*" +
                                      c.fatal + ".*\n"));
    // Nothing but the log path reaches standard error.
    EXPECT_THAT(r.process.err, MatchesRegex("[0-9/]{10} [0-9:]{8} Logfile: [^\n]*\n")) << c.fatal;
    EXPECT_EQ(std::filesystem::exists(korbel_.File("out")), c.outputMade) << c.fatal;
  }
}

TEST_F(ReportCommandsTest, MapEndingInsideARecordFailsTheReports) {
  const std::string map = Generate("map", 3);
  // Cutting 3 bytes leaves the third record incomplete while the first two stay whole.
  ASSERT_EQ(::truncate(map.c_str(), static_cast<off_t>(std::filesystem::file_size(map) - 3)), 0);
  for (const char* command : {"stat", "printbin", "printdupes", "printobj"}) {
    KorbelResult r = korbel_.Run({command, map});
    EXPECT_EQ(r.process.status, 1) << command;
    EXPECT_THAT(r.Log(), EndsWith(": Invalid partial object at end of file\n")) << command;
    // The check above would also accept "Warning: Invalid partial object", which the rewriting
    // commands log while ending with status 0; this one tells the fatal message from the warning.
    EXPECT_THAT(r.Log(), Not(HasSubstr("Warning"))) << command;
  }
}

// The read cache used to take its size from the header: a map of 2.5 KB
// whose header allows 38 GiB records asked for 76 GiB. Under a cap of 1 GiB
// the reports still read such maps, and tell how their records end.
TEST_F(ReportCommandsTest, HeaderAllowingHugeRecordsDoesNotSizeTheCache) {
  const std::string map = Generate("map", 3);
  const std::string empty = Generate("empty", 0);
  ASSERT_NO_FATAL_FAILURE(testing::ClaimHugeRecords(map));
  ASSERT_NO_FATAL_FAILURE(testing::ClaimHugeRecords(empty));
  korbel_.SetLimits(testing::MapReadingLimits());
  for (const char* command : {"stat", "printbin", "printdupes", "printobj"}) {
    SCOPED_TRACE(command);
    KorbelResult r = korbel_.Run({command, "-cacheSize", "100000000000", map});
    EXPECT_FALSE(r.process.timedOut);
    EXPECT_EQ(r.process.status, 1);  // the records do not fit the changed header
    EXPECT_THAT(r.Log(), Not(HasSubstr("allocate")));
    KorbelResult none = korbel_.Run({command, empty});
    EXPECT_EQ(none.process.status, 0) << none.Log();
  }
  KorbelResult stat = korbel_.Run({"stat", empty});
  EXPECT_THAT(stat.process.out, HasSubstr("Number of blocks: 0\n"));
}

// A block map argument naming a FIFO used to wait for a writer for ever.
TEST_F(ReportCommandsTest, MapThatIsAFifoIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(korbel_.File("fifo").c_str(), 0600), 0);
  korbel_.SetLimits(testing::MapReadingLimits());
  for (const char* command : {"stat", "printbin", "printobj"}) {
    SCOPED_TRACE(command);
    KorbelResult r = korbel_.Run({command, korbel_.File("fifo")});
    EXPECT_FALSE(r.process.timedOut);
    EXPECT_EQ(r.process.status, 1);
    EXPECT_THAT(r.Log(), HasSubstr(": a FIFO, not a regular file\n"));
  }
}

TEST_F(ReportCommandsTest, PrintspacemapShowsTheRangesAsBlocks) {
  // Each triple is type, offset and size in bytes; type 1 prints as A and type 0 as F. Offset 0
  // lies 12 MiB in and blocks count from 1, so it is block 12582912 / 4096 + 1 = 3073.
  blockmap::spacemapfiles::WriteRaw(korbel_.File("spacemap"),
                                    {{1, 0, 8 * 4096}, {0, 4096, 4096}});
  KorbelResult shown = korbel_.Run({"printspacemap", "spacemap", "ignored"});
  ASSERT_EQ(shown.process.status, 0) << shown.Log();
  EXPECT_THAT(shown.process.out, HasSubstr("\nA 3073 8 \nF 3074 1 \n"));

  // blockSize reaches the report: 12 MiB is block 24577 of 512 bytes.
  KorbelResult small = korbel_.Run({"printspacemap", "-blockSize", "512", "spacemap"});
  // The first range's 32768 bytes make 64 blocks of 512.
  EXPECT_THAT(small.process.out, HasSubstr("\nA 24577 64 \n"));

  KorbelResult saved = korbel_.Run({"printspacemap", "-output", "report", "spacemap"});
  ASSERT_EQ(saved.process.status, 0) << saved.Log();
  EXPECT_EQ(ReadText(korbel_.File("report")), shown.process.out);

  // The output is made before the argument is looked at.
  KorbelResult none = korbel_.Run({"printspacemap", "-output", "none"});
  EXPECT_EQ(none.process.status, 1);
  EXPECT_THAT(none.Log(), EndsWith(": Must specify a spacemap file\n"));
  EXPECT_TRUE(std::filesystem::exists(korbel_.File("none")));
  EXPECT_EQ(korbel_.Run({"printspacemap", "absent"}).process.status, 1);
}

}  // namespace
}  // namespace ruxo::korbel

/*
 * Checks the text that four map reports write to a file descriptor. A test writes records to a map
 * in a temporary directory, sometimes patches or shortens the raw bytes, and hands a report to
 * Run, which opens the map and returns what the report wrote. The error comes back through a
 * separate pointer, so the output left behind by a failing report can be compared too. Stat also
 * writes progress to a log file shared by the runs of one test, and LogText reads it back.
 */
#include "ruxo/mapops/block_map_reports.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bigendian.h"
#include "common/logger.h"
#include "objectio/file_io.h"
#include "ruxo/blockmap/block_map_files.h"
#include "ruxo/mapops/block_map_reader.h"
#include "ruxo/mapops/report_text.h"
#include "support/tempdir.h"

namespace ruxo::blockmap {
namespace {

using mapfiles::Record;

constexpr uint64_t kTiB = uint64_t{1} << 40;
constexpr uint64_t kObjectSize = 64 * 1024;  // 16 blocks: run lengths of 1 byte
constexpr uint64_t kCache = 1 << 20;

// dir_ comes before path_ and logPath_ because their initialisers use it. It is also destroyed
// last, so the directory outlives the logger whose file lies in it.
class BlockMapReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here stops gtest from running the test body, which would otherwise
    // dereference a null log_.
    auto log = LineLogger::OpenFile(logPath_, 0600, false);
    ASSERT_TRUE(log.ok()) << log.err.message();
    log_ = std::move(log.value);
  }

  void Write(uint8_t version, const std::vector<ObjectInfo>& records,
             const std::string& path = "") {
    mapfiles::WriteMap(path.empty() ? path_ : path, version, records, kTiB, 4096, kObjectSize);
  }

  // Runs one report over the map at path_; returns what it wrote.
  std::string Run(const std::function<Error(int, objectio::ObjectIO&)>& report, Error* err) {
    // Opening the file anew for each call lets a test rewrite path_ between reports.
    objectio::FileIO file(path_);
    return mapfiles::ReportText(dir_.File("out.txt"), [&](int fd) { *err = report(fd, file); });
  }
  // For reports expected to succeed. It uses EXPECT because a fatal gtest assertion needs a
  // function that returns void.
  std::string Run(const std::function<Error(int, objectio::ObjectIO&)>& report) {
    Error err;
    std::string text = Run(report, &err);
    EXPECT_TRUE(err.ok()) << err.message();
    return text;
  }

  Error StatTo(int fd, objectio::ObjectIO& file) { return Stat(fd, file, kCache, *log_); }
  std::string LogText() {
    const auto bytes = mapfiles::ReadBytes(logPath_);
    return std::string(bytes.begin(), bytes.end());
  }

  testing::TempDir dir_;
  std::string path_ = dir_.File("map.bin");
  std::string logPath_ = dir_.File("run.log");
  std::unique_ptr<LineLogger> log_;
};

// These wrappers bind the extra arguments, giving the reports the one signature that Run accepts.
Error PrintBlockmapTo(int fd, objectio::ObjectIO& file) { return PrintBlockmap(fd, file, 0); }
Error PrintDupesTo(int fd, objectio::ObjectIO& file) { return PrintDupes(fd, file, kCache); }
Error PrintObjectsTo(int fd, objectio::ObjectIO& file) {
  objectio::ObjectIO* maps[] = {&file};
  return PrintObjects(fd, maps, kCache);
}

// A statistic over no values prints as NA instead of numbers.
const char kEmptyStatV2[] =
    "Object Dir: dev7\nVersion: 2\nDeduped: false\nNumber of object directories: 0\n"
    "Number of objects: 0\nNumber of blocks: 0\nNumber of ranges: 0\n"
    "Number of singleton ranges: 0\nNumber of non-singleton ranges: 0\n"
    "Ranges per object: NA\nBlocks per range: NA\nBlocks per non-singleton range: NA\n";

TEST_F(BlockMapReportsTest, MapWithoutRecords) {
  Write(2, {});
  EXPECT_EQ(Run(PrintBlockmapTo), "Blockmap:\n");
  EXPECT_EQ(Run(PrintObjectsTo), "");
  EXPECT_EQ(Run(PrintDupesTo),
            "Duplicates:\nNumber of duplicate blocks: 0\nFrequencies: NA\n");
  auto stat = [this](int fd, objectio::ObjectIO& f) { return StatTo(fd, f); };
  EXPECT_EQ(Run(stat), kEmptyStatV2);
  // The same report over a version 1 map stops after the block count: the range lines belong to
  // version 2, which stores runs.
  Write(1, {});
  EXPECT_EQ(Run(stat),
            "Object Dir: dev7\nVersion: 1\nDeduped: false\nNumber of object directories: 0\n"
            "Number of objects: 0\nNumber of blocks: 0\n");
}

TEST_F(BlockMapReportsTest, PrintBlockmapLines) {
  const ObjectInfo owned = Record({11, 12, 13}, 0, {}, "D");
  ObjectInfo notOwned = owned;
  notOwned.owned = false;
  const ObjectInfo sparse = Record({5, 9}, 9, {0, 3}, "x/y");
  const ObjectInfo empty = Record({}, 0, {}, "e");
  const ObjectInfo lastOnly = Record({70000}, 16, {15}, "D");
  const std::string id = owned.object_id.String();
  // The sign after the id tells owned (+) from not owned (-). The bitmap prints as a binary
  // number, highest bit first and without leading zeros: bits 0 and 3 of 9 give 1001, bit 15 alone
  // gives a 1 followed by fifteen zeros, and no bits give 0.
  const std::string want = "Blockmap:\nD/" + id + "+: 111: [11 12 13]\nD/" + id +
                           "-: 111: [11 12 13]\nx/y/" + sparse.object_id.String() +
                           "+: 1001: [5 9]\ne/" + empty.object_id.String() + "+: 0: []\nD/" +
                           lastOnly.object_id.String() + "+: 1000000000000000: [70000]\n";
  for (uint8_t version : {1, 2}) {
    Write(version, {owned, notOwned, sparse, empty, lastOnly});
    EXPECT_EQ(Run(PrintBlockmapTo), want) << "version " << int{version};
  }
}

TEST_F(BlockMapReportsTest, PrintDupesCountsBlocksOverRecords) {
  // Block 7 is in three records and 8 in two, so the frequencies are 3 and 2. The median of an
  // even count is the upper middle value, 3, and the deviation is that of a population: both
  // values lie 0.5 from the mean 2.5.
  Write(2, {Record({7, 8, 1}), Record({7, 8, 2}), Record({3, 7, 4, 5})});
  EXPECT_EQ(Run(PrintDupesTo),
            "Duplicates:\n7: 3\n8: 2\nNumber of duplicate blocks: 2\n"
            "Frequencies: min 2, max 3, median 3, mean 2.500000, std 0.500000\n");
}

TEST_F(BlockMapReportsTest, PrintObjectsMergesMapsInByteOrder) {
  const ObjectInfo shared = Record({1}, 0, {}, "b");
  ObjectInfo sameId = Record({2}, 0, {}, "a");
  sameId.object_id = shared.object_id;  // same id, other directory: another path
  const ObjectInfo upper = Record({3}, 0, {}, "B");
  const ObjectInfo high = Record({4}, 0, {}, "\xc3\xa9");  // sorts after ASCII
  const std::string second = dir_.File("second.bin");
  Write(2, {shared, high, shared});
  Write(1, {upper, sameId, shared}, second);

  objectio::FileIO first(path_), other(second);
  objectio::ObjectIO* maps[] = {&first, &other};
  Error err;
  // Run passes a single map, so this test opens both files and calls the report itself.
  const std::string text = mapfiles::ReportText(
      dir_.File("out.txt"), [&](int fd) { err = PrintObjects(fd, maps, 0); });
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<std::string> want = {"b/" + shared.object_id.String(),
                                   "a/" + shared.object_id.String(),
                                   "B/" + upper.object_id.String(),
                                   "\xc3\xa9/" + high.object_id.String()};
  // std::string compares chars as unsigned bytes, so 0xc3 sorts after the ASCII letters. The path
  // of shared is stored three times but wanted once.
  std::sort(want.begin(), want.end());
  std::string wantText;
  for (const auto& p : want) wantText += p + "\n";
  EXPECT_EQ(text, wantText);
  EXPECT_EQ(text.substr(0, 2), "B/");
}

TEST_F(BlockMapReportsTest, StatOfRunsAndDirectories) {
  // Runs: (1, 3); (10, 1) (20, 1); (5, 2) (8, 1).
  Write(2, {Record({1, 2, 3}, 0, {}, "a"), Record({10, 20}, 0, {}, "b"),
            Record({5, 6, 8}, 0, {}, "a")});
  std::vector<uint8_t> bytes = mapfiles::ReadBytes(path_);
  // The top bit of the first byte marks a deduped map; the low bits still read as version 2.
  bytes[0] |= 0x80;
  mapfiles::WriteBytes(path_, bytes);
  auto stat = [this](int fd, objectio::ObjectIO& f) { return StatTo(fd, f); };
  // Ranges per object are 1, 2, 2, with mean 5/3. Run lengths are 3, 1, 1, 2, 1: 8 blocks over 5
  // runs give mean 1.6, and the squared deviations sum to 3.2, so the deviation is sqrt(3.2 / 5) =
  // 0.8. Directory "a" occurs twice but counts once.
  EXPECT_EQ(Run(stat),
            "Object Dir: dev7\nVersion: 2\nDeduped: true\nNumber of object directories: 2\n"
            "Number of objects: 3\nNumber of blocks: 8\nNumber of ranges: 5\n"
            "Number of singleton ranges: 3\nNumber of non-singleton ranges: 2\n"
            "Ranges per object: min 1, max 2, median 2, mean 1.666667, std 0.471405\n"
            "Blocks per range: min 1, max 3, median 1, mean 1.600000, std 0.800000\n"
            "Blocks per non-singleton range: min 2, max 3, median 3, mean 2.500000, "
            "std 0.500000\n");
  const std::string log = LogText();
  for (const char* line : {"In blockmap.Stat\n", "Read all objects (3).\n", "Computing stats\n",
                           "Computed ranges per object stats\n",
                           "Computed blocks per range stats\n", "Computed all stats\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(BlockMapReportsTest, StatLogsProgressAndCountsPast32Bits) {
  // Two records claiming 2^32 − 1 used blocks each; the block field, sized
  // by the runs, stays small.
  Write(2, std::vector<ObjectInfo>(130, Record({1, 2})));
  std::vector<uint8_t> bytes = mapfiles::ReadBytes(path_);
  const size_t recordSize = 317 + 1 + 5;
  // Records follow the 543-byte header and take 323 bytes each, so the two patched counts start at
  // bytes 563 and 886.
  for (size_t r = 0; r < 2; ++r) be::PutU32(&bytes[543 + r * recordSize + 20], UINT32_MAX);
  mapfiles::WriteBytes(path_, bytes);
  auto stat = [this](int fd, objectio::ObjectIO& f) { return StatTo(fd, f); };
  const std::string text = Run(stat);
  // 2 * 4294967295 from the patched records plus 128 * 2 from the others is 8589934846, which a
  // 32-bit sum would wrap.
  EXPECT_NE(text.find("Number of objects: 130\nNumber of blocks: 8589934846\n"),
            std::string::npos)
      << text;
  const std::string log = LogText();
  EXPECT_NE(log.find("Read 64 objects for processing.\n"), std::string::npos);
  EXPECT_NE(log.find("Read 128 objects for processing.\n"), std::string::npos);
  // Progress is logged at multiples of 64; the remaining two records show up only in the final
  // total.
  EXPECT_EQ(log.find("Read 130 objects for processing."), std::string::npos);
  EXPECT_NE(log.find("Read all objects (130).\n"), std::string::npos);
}

TEST_F(BlockMapReportsTest, FailedReads) {
  const std::vector<ObjectInfo> records = {Record({7, 8}), Record({7, 9})};
  const std::string firstLine = "dev7/" + records[0].object_id.String() + "+: 11: [7 8]\n";
  auto stat = [this](int fd, objectio::ObjectIO& f) { return StatTo(fd, f); };
  struct Case {
    const char* what;
    std::function<Error(int, objectio::ObjectIO&)> report;
    // PrintBlockmap writes records as it reads them, so the first one stays. PrintDupes still
    // writes its summary, but block 7 counts once because its second record is cut off.
    std::string partialText;  // what stays written when the map ends inside a record
  } cases[] = {
      {"printbin", PrintBlockmapTo, "Blockmap:\n" + firstLine},
      {"printobj", PrintObjectsTo, ""},
      {"printdupes", PrintDupesTo,
       "Duplicates:\nNumber of duplicate blocks: 0\nFrequencies: NA\n"},
      {"stat", stat, ""},
  };
  Write(2, records);
  const std::vector<uint8_t> whole = mapfiles::ReadBytes(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last record lacks its last byte.
    mapfiles::WriteBytes(path_, std::vector<uint8_t>(whole.begin(), whole.end() - 1));
    Error err;
    EXPECT_EQ(Run(c.report, &err), c.partialText);
    EXPECT_TRUE(err.Is(PARTIAL_OBJECT_ERR)) << err.message();

    // Too short for a header: nothing written.
    mapfiles::WriteBytes(path_, std::vector<uint8_t>(whole.begin(), whole.begin() + 100));
    // Even the headings are absent, so the header has to be read before a report writes its first
    // line.
    EXPECT_EQ(Run(c.report, &err), "");
    EXPECT_EQ(err.message(), "Data is only 100 bytes, needs 543 for header");
  }
}

}  // namespace
}  // namespace ruxo::blockmap

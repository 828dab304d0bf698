/*
 * Checks both the text and the error PrintSpacemap produces. Each test writes a spacemap file,
 * runs Print and compares the whole report, so line order and number formats count too. The error
 * comes back through a pointer beside the text, because a failed run can still have written lines.
 */
#include "ruxo/mapops/print_spacemap.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ruxo/blockmap/spacemap_files.h"
#include "ruxo/mapops/report_text.h"
#include "support/tempdir.h"

namespace ruxo::blockmap {
namespace {

using mapfiles::ReportText;
using spacemapfiles::RawRecord;

constexpr uint64_t kDevice = uint64_t{1} << 52;

class PrintSpacemapTest : public ::testing::Test {
 protected:
  // Reads spacemap_ at call time, so a test may point it at another file between calls. ReportText
  // truncates the report first, so the text is from this run alone.
  std::string Print(uint64_t cacheSize, Error* result) {
    return ReportText(report_, [&](int fd) {
      *result = PrintSpacemap(fd, spacemap_, 4096, kDevice, cacheSize);
    });
  }

  // Declared first because the two paths below are initialised from it.
  ruxo::testing::TempDir dir_;
  std::string spacemap_ = dir_.File("spacemap");
  std::string report_ = dir_.File("report");
};

TEST_F(PrintSpacemapTest, ListsEveryRangeThenTotals) {
  // Offset 40960 is block 10 and prints as 3073 + 10 = 3083.
  spacemapfiles::WriteRaw(spacemap_, {{1, 0, 8192},
                                      {0, 40960, 3 * 4096},
                                      {5, 0, 4096},  // unknown type: printed, counted nowhere
                                      {2, 0, 4096},
                                      {1, 81920, 4 * 4096},
                                      {1, 122880, 9 * 4096},
                                      {0, 163840, 4096}});
  Error result;
  const std::string text = Print(1048576, &result);
  ASSERT_TRUE(result.ok()) << result.message();
  // The allocated ranges hold 2, 4 and 9 blocks: the squared deviations from 5 add up to 26 and
  // std is sqrt(26 / 3), divided by the full count. For the two freed lengths, 1 and 3, the median
  // is the larger one, not their mean.
  EXPECT_EQ(text, "Spacemap " + spacemap_ +
                      "\n"
                      "A 3073 2 \n"
                      "F 3083 3 \n"
                      "U 3073 1 \n"
                      "S 3073 1 \n"
                      "A 3093 4 \n"
                      "A 3103 9 \n"
                      "F 3113 1 \n"
                      "Total num allocated blocks 15\n"
                      "Total num allocated ranges 3\n"
                      "Allocated blocks per range: min 2, max 9, median 4, mean 5.000000, "
                      "std 2.943920\n"
                      "Total num freed blocks 4\n"
                      "Total num freed ranges 2\n"
                      "Freed blocks per range: min 1, max 3, median 3, mean 2.000000, "
                      "std 1.000000\n");
}

TEST_F(PrintSpacemapTest, EmptyUnreadableAndMissingFiles) {
  spacemapfiles::WriteRaw(spacemap_, {});
  Error result;
  EXPECT_EQ(Print(17, &result), "Spacemap " + spacemap_ +
                                    "\n"
                                    "Total num allocated blocks 0\n"
                                    "Total num allocated ranges 0\n"
                                    "Allocated blocks per range: NA\n"
                                    "Total num freed blocks 0\n"
                                    "Total num freed ranges 0\n"
                                    "Freed blocks per range: NA\n");
  EXPECT_TRUE(result.ok()) << result.message();

  // A cut record alone in a refill: the lines before it stay, no totals.
  std::vector<uint8_t> bytes = spacemapfiles::Encode({{1, 0, 4096}, {0, 4096, 4096}});
  // That makes 34 + 5 bytes: with a cache of 34 the first refill takes both whole records and the
  // second gets just the 5.
  bytes.resize(bytes.size() + 5);
  mapfiles::WriteBytes(spacemap_, bytes);
  EXPECT_EQ(Print(34, &result), "Spacemap " + spacemap_ + "\nA 3073 1 \nF 3074 1 \n");
  EXPECT_EQ(result.message(), "Spacemap read returned 5 bytes, less than one 17-byte range record");

  spacemap_ = dir_.File("missing");
  // Not even the heading line is written when the file cannot be opened.
  EXPECT_EQ(Print(17, &result), "");
  EXPECT_NE(result.message().find("missing"), std::string::npos) << result.message();
}

}  // namespace
}  // namespace ruxo::blockmap

#include "ruxo/mapops/block_map_stats.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ruxo/mapops/report_text.h"
#include "support/tempdir.h"

namespace ruxo::blockmap {
namespace {

TEST(BlockMapStatsTest, ComputedAndWritten) {
  struct Case {
    std::vector<uint32_t> values;
    const char* line;
  } cases[] = {
      // An even count takes the upper middle value; sd is the population one.
      {{4, 1, 3, 2}, "L: min 1, max 4, median 3, mean 2.500000, std 1.118034\n"},
      {{5}, "L: min 5, max 5, median 5, mean 5.000000, std 0.000000\n"},
      {{9, 2, 2}, "L: min 2, max 9, median 2, mean 4.333333, std 3.299832\n"},
      {{}, "L: NA\n"},
      // The sum passes 2^32: the mean must not wrap.
      {{UINT32_MAX, UINT32_MAX, 2},
       "L: min 2, max 4294967295, median 4294967295, mean 2863311530.666667, "
       "std 2024666998.569820\n"},
  };
  testing::TempDir dir;
  for (Case& c : cases) {
    std::vector<uint32_t> values = c.values;
    const std::string text = mapfiles::ReportText(dir.File("out"), [&](int fd) {
      ReportOutput out(fd);
      writeStats(out, "L", computeStats(values));
    });
    EXPECT_EQ(text, c.line);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  }
}

}  // namespace
}  // namespace ruxo::blockmap

/*
 * Sorts a list of counts to read off its minimum, maximum and median, takes two more passes for
 * mean and deviation, and prints the result as one line.
 */
#include "ruxo/mapops/block_map_stats.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace ruxo::blockmap {

std::optional<Statistics> computeStats(std::vector<uint32_t>& values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return std::nullopt;
  Statistics s;
  s.min = values.front();
  s.max = values.back();
  // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
  s.median = values[values.size() / 2];
  // 64 bits: a 32-bit sum wraps for large maps and gives a wrong mean.
  uint64_t sum = 0;
  for (uint32_t v : values) sum += v;
  const auto n = static_cast<double>(values.size());
  s.mean = static_cast<double>(sum) / n;
  double squares = 0;
  for (uint32_t v : values) {
    const double d = static_cast<double>(v) - s.mean;
    squares += d * d;
  }
  s.sd = std::sqrt(squares / n);
  return s;
}

void writeStats(ReportOutput& out, std::string_view label, const std::optional<Statistics>& stats) {
  // A string_view need not end in a NUL, which %s relies on.
  const std::string name(label);
  if (!stats) {
    out.Printf("%s: NA\n", name.c_str());
    return;
  }
  out.Printf("%s: min %u, max %u, median %u, mean %f, std %f\n", name.c_str(), stats->min,
             stats->max, stats->median, stats->mean, stats->sd);
}

}  // namespace ruxo::blockmap

// Summary statistics of the reports: minimum, maximum, median, mean and
// population standard deviation of a list of counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ruxo/mapops/report_output.h"

namespace ruxo::blockmap {

struct Statistics {
  uint32_t min = 0;
  uint32_t max = 0;
  uint32_t median = 0;  // the value at index n / 2 of the sorted list
  double mean = 0;
  double sd = 0;  // population standard deviation
};

// Sorts `values` in place; none for an empty list.
std::optional<Statistics> computeStats(std::vector<uint32_t>& values);

// "<label>: min %d, max %d, median %d, mean %f, std %f\n", or
// "<label>: NA\n" without statistics.
void writeStats(ReportOutput& out, std::string_view label, const std::optional<Statistics>& stats);

}  // namespace ruxo::blockmap

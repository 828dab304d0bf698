#include "ruxo/driver/brevon/walk_read_ahead.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace ruxo::brevon {
namespace {

struct StepCase {
  const char* name;
  uint64_t maxWindow;
  uint64_t step;
  uint32_t request;  // blocks per request of the walk
};

// Once the window holds a step, every step is one whole ranged read that
// ends on a multiple of it from block 1, whatever the window's bound: a
// device written in order then has each GET read one run of one object.
TEST(WalkReadAheadTest, StepsAreWholeReadsEndingOnTheirMultiplesFromBlockOne) {
  const StepCase cases[] = {
      {"bound a multiple of the step", 64, 16, 4},
      {"bound between multiples", 100, 16, 4},
      {"requests that do not divide the step", 100, 16, 3},
      {"bound below two steps", 20, 16, 4},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    WalkReadAhead walk(c.maxWindow, c.step, 0);
    uint64_t named = 0;  // the end of what was named so far
    int wholeSteps = 0;
    for (uint64_t start = 1; start < 2000; start += c.request) {
      walk.Seen(start, c.request);
      const WalkReadAhead::Blocks due = walk.Due();
      if (due.empty()) continue;
      if (named != 0) EXPECT_EQ(due.first, named) << "at block " << start;
      named = due.end;
      EXPECT_LE(due.end, start + c.request + c.maxWindow) << "past the bound at block " << start;
      if (due.end - due.first < c.step) continue;  // the window still growing
      EXPECT_EQ((due.end - 1) % c.step, 0u) << "a step ending at block " << due.end;
      EXPECT_EQ(due.end - due.first, c.step) << "at block " << start;
      ++wholeSteps;
    }
    EXPECT_GT(wholeSteps, 50);
  }
}

}  // namespace
}  // namespace ruxo::brevon

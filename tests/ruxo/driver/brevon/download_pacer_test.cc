#include "ruxo/driver/brevon/download_pacer.h"

#include <chrono>

#include <gtest/gtest.h>

namespace ruxo::brevon {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(DownloadPacerTest, WakesAnotherThreadOnlyWhileTheBusyOnesWouldTakeTooLong) {
  struct Case {
    size_t left;
    int busy;
    std::chrono::nanoseconds perDownload;
    bool wake;
  };
  const Case cases[] = {
      {0, 1, milliseconds(50), false},  // nothing left
      {1, 1, milliseconds(10), true},   // object-store reads: every backlog
      {31, 15, milliseconds(1), true},
      {31, 1, microseconds(20), true},  // local reads: a long backlog
      {12, 1, microseconds(20), false},
      {29, 3, microseconds(25), false},
      {10, 0, microseconds(30), true},  // a count of 0 busy reads as 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DownloadPacer::WorthWaking(c.left, c.busy, c.perDownload), c.wake)
        << c.left << " left, " << c.busy << " busy, " << c.perDownload.count() << " ns";
  }
}

// Runs `n` downloads that each took `took`, one at a time.
void Train(DownloadPacer& pacer, int n, std::chrono::nanoseconds took) {
  for (int i = 0; i < n; ++i) {
    pacer.Started(0);
    pacer.Ended(true, took);
  }
}

TEST(DownloadPacerTest, LearnsFromDownloadsThatRanAndIgnoresClaimedOnes) {
  DownloadPacer pacer;
  // Before any download ends, even a short backlog wakes another thread.
  EXPECT_TRUE(pacer.Started(2));
  pacer.Ended(true, microseconds(20));
  Train(pacer, 64, microseconds(20));
  EXPECT_FALSE(pacer.Started(4));
  pacer.Ended(false, milliseconds(100));  // taken by a reader: no sample
  EXPECT_FALSE(pacer.Started(4));
  pacer.Ended(true, microseconds(20));
  // Slow downloads raise the estimate again.
  Train(pacer, 64, milliseconds(5));
  EXPECT_TRUE(pacer.Started(1));
  pacer.Ended(true, milliseconds(5));
}

}  // namespace
}  // namespace ruxo::brevon

/*
 * Checks that tcmu_iovec_seek moves an iovec array forward in place by a byte count and returns
 * that count.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tcmu/tcmu_layer.h"

namespace {

TEST(IovecSeek, MovesPastWholeAndPartialEntries) {
  char mem[30];
  struct Case {
    size_t count;
    std::vector<size_t> lengths;
    // A used-up entry keeps length 0 with its base at its old end. Seeking 25 empties two entries
    // and leaves 5 bytes in the third.
    size_t first_base_offset;
  } cases[] = {{0, {10, 10, 10}, 0}, {4, {6, 10, 10}, 4}, {10, {0, 10, 10}, 10},
               {25, {0, 0, 5}, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // Rebuilt for each case because the call changes the entries.
    iovec iov[3] = {{mem, 10}, {mem + 10, 10}, {mem + 20, 10}};
    EXPECT_EQ(tcmu_iovec_seek(iov, c.count), c.count);
    EXPECT_EQ((std::vector<size_t>{iov[0].iov_len, iov[1].iov_len, iov[2].iov_len}), c.lengths);
    EXPECT_EQ(static_cast<char*>(iov[0].iov_base), mem + c.first_base_offset);
  }
}

}  // namespace

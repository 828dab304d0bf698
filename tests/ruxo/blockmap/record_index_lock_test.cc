// The index store is locked exclusively while open: a second opener, in this
// process or another, read-only or not, waits about a second and fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "index_test_support.h"

namespace ruxo::blockmap {
namespace {

using testing::IndexFiles;
using Clock = std::chrono::steady_clock;

// The wait is about a second. The upper bound leaves room for a loaded
// machine (parallel and sanitizer runs) while still catching a wait that
// goes on well past the second or never ends.
constexpr double kMinWait = 0.9;
constexpr double kMaxWait = 5.0;

double SecondsToFailOpen(IndexFiles& files, bool readOnly) {
  auto start = Clock::now();
  auto second = files.Open(readOnly);
  EXPECT_FALSE(second.ok());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(RecordIndexLockTest, SecondOpenInOneProcessTimesOut) {
  IndexFiles files;
  auto first = files.MustOpen();
  for (bool readOnly : {false, true}) {
    double waited = SecondsToFailOpen(files, readOnly);
    EXPECT_GE(waited, kMinWait);
    EXPECT_LE(waited, kMaxWait);
  }
  ASSERT_TRUE(first->Close().ok());
  auto again = files.Open(true);
  EXPECT_TRUE(again.ok()) << again.err.message();
}

TEST(RecordIndexLockTest, SecondOpenInAnotherProcessTimesOut) {
  IndexFiles files;
  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(release[1]);  // else the read below never sees the parent let go
    auto index = files.Open();
    char c = index.ok() ? 'y' : 'n';
    (void)!::write(held[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(index.ok() && index.value->Close().ok() ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  double waited = SecondsToFailOpen(files, false);
  EXPECT_GE(waited, kMinWait);
  EXPECT_LE(waited, kMaxWait);

  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto after = files.Open();
  EXPECT_TRUE(after.ok()) << after.err.message();
  for (int fd : {held[0], held[1], release[0]}) ::close(fd);
}

}  // namespace
}  // namespace ruxo::blockmap

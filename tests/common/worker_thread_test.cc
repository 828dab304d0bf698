// Owned worker threads: named, joined on destruction, and a thread the
// system refuses is an error value (checked in a child whose memory is
// capped, so that thread stacks run out after a few dozen).
#include "common/worker_thread.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/limited_child.h"

namespace ruxo {
namespace {

std::string OwnName() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

TEST(WorkerThreadTest, RunsNamedAndIsJoinedWhenDestroyed) {
  std::string seen;
  std::atomic<bool> finished{false};
  {
    WorkerThread t;
    ASSERT_TRUE(t.Start("ruxo-a-name-longer-than-fifteen", [&] {
                   seen = OwnName();
                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                   finished = true;
                 }).ok());
    EXPECT_TRUE(t.Started());
    // A second start while it runs is refused.
    EXPECT_FALSE(t.Start("ruxo-other", [] {}).ok());
  }
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(seen, "ruxo-a-name-lon");  // cut to what the system keeps
}

TEST(WorkerThreadTest, AJoinedThreadCanStartAgain) {
  WorkerThread t;
  int runs = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(t.Start("ruxo-again", [&] { ++runs; }).ok());
    t.Join();
    EXPECT_FALSE(t.Started());
  }
  EXPECT_EQ(runs, 2);
}

// Runs in the capped child: "" when the start failed with an error and the
// threads started before stayed owned.
std::string StartMoreThreadsThanMemoryAllows() {
  std::vector<WorkerThread> threads;
  std::atomic<bool> release{false};
  Error err = StartWorkerThreads(threads, 100000, "ruxo-many", [&](size_t) {
    while (!release) std::this_thread::yield();
  });
  release = true;
  if (!err) return "all 100000 threads started";
  if (err.message().find("cannot start a thread (ruxo-many)") == std::string::npos) {
    return "unexpected error: " + err.message();
  }
  if (threads.empty()) return "no thread started at all";
  for (WorkerThread& t : threads) {
    if (!t.Started()) return "a started thread was lost";
  }
  return "";
}

TEST(WorkerThreadTest, ARefusedThreadIsAnErrorAndTheStartedOnesStay) {
  if (testing::kSanitizedBuild) GTEST_SKIP() << "the sanitizers need the memory the limit takes away";
  EXPECT_EQ(testing::RunLimitedChild(testing::ChildLimits{.extra_memory = 256 << 20},
                                     StartMoreThreadsThanMemoryAllows),
            "");
}

}  // namespace
}  // namespace ruxo

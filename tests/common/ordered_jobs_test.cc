#include "common/ordered_jobs.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ruxo {
namespace {

// Jobs whose work waits until the test lets it end.
struct GatedJobs {
  std::vector<std::promise<void>> gates;
  std::vector<std::shared_future<void>> opened;
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};

  explicit GatedJobs(int n) : gates(n) {
    for (auto& g : gates) opened.push_back(g.get_future().share());
  }
  Error Run(int id) {
    const int now = ++running;
    for (int seen = most_running.load(); now > seen && !most_running.compare_exchange_weak(seen, now);) {
    }
    opened[id].wait();
    --running;
    return id == 1 ? Error::New("job 1 failed") : Error{};
  }
};

TEST(OrderedJobsTest, WorkRunsSideBySideAndFinishesInStartOrder) {
  constexpr int kJobs = 6;
  GatedJobs gated(kJobs);
  std::mutex mu;
  std::vector<int> finished;
  std::vector<std::string> errors;
  {
    OrderedJobs<int> jobs(
        "test-job",
        3, [&](int& id) { return gated.Run(id); },
        [&](int& id, Error err) {
          std::lock_guard lock(mu);
          finished.push_back(id);
          errors.push_back(err ? err.message() : "");
        });
    // The later jobs' work ends first.
    for (int id = kJobs - 1; id >= 3; --id) gated.gates[id].set_value();
    std::thread opener([&] {
      // Released only once three jobs are waiting, so the fourth Start must
      // have waited for the first to finish.
      while (gated.running.load() < 3) std::this_thread::yield();
      for (int id = 2; id >= 0; --id) gated.gates[id].set_value();
    });
    for (int id = 0; id < kJobs; ++id) jobs.Start(id);
    opener.join();
    while (jobs.FinishOldest()) {
    }
    EXPECT_TRUE(jobs.Empty());
  }
  EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(errors[1], "job 1 failed");
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(gated.most_running.load(), 3);  // side by side, never more than the depth
}

TEST(OrderedJobsTest, DroppedJobsAreWaitedForButNotFinished) {
  std::atomic<int> worked{0};
  int finished = 0;
  {
    OrderedJobs<int> jobs(
        "test-job",
        4, [&](int&) { ++worked; return Error{}; }, [&](int&, Error) { ++finished; });
    jobs.Start(1);
    jobs.Start(2);
  }
  EXPECT_EQ(worked.load(), 2);
  EXPECT_EQ(finished, 0);
}

}  // namespace
}  // namespace ruxo

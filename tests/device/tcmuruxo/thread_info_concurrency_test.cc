// Concurrent stack dumps: requests that each need an inner request to the
// same listener, and threads that cannot answer the dump.
#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/tcmuruxo/thread_dump.h"
#include "service_fixture.h"

namespace ruxo::tcmuruxo::testing {
namespace {

class ThreadInfoConcurrencyTest : public ServiceFixture {};

TEST_F(ThreadInfoConcurrencyTest, TwentyConcurrentRequestsAllAnswer) {
  // Each request holds a worker while its inner request waits for another. A listener with a fixed
  // number of workers could fill up with outer requests and stall.
  constexpr int kRequests = 20;
  std::vector<std::thread> clients;
  // Sized up front, so each client thread writes only its own elements and needs no lock. The
  // results are read after all joins.
  std::vector<int> statuses(kRequests, 0);
  std::vector<std::string> bodies(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client client = listener_->Client();
      auto res = client.Get("/diag/thinfo");
      // A failed connection leaves status 0, which the check below reports.
      if (res) {
        statuses[i] = res->status;
        bodies[i] = res->body;
      }
    });
  }
  for (auto& c : clients) c.join();
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(statuses[i], 200) << i;
    EXPECT_NE(bodies[i].find("threads of process"), std::string::npos) << i;
  }
}

TEST(ThreadDumpTest, AThreadThatCannotAnswerIsShownAsSuch) {
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, done = false;
  std::thread deaf([&] {
    sigset_t all;
    sigfillset(&all);
    // Blocked signals stay pending, so this thread cannot react to the dump. The mask and the name
    // are set before blocked is announced, so the dump cannot start too early.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    pthread_setname_np(pthread_self(), "deaf-thread");
    std::unique_lock lock(mu);
    blocked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return blocked; });
  }
  // The limit bounds the wait for a silent thread and reappears in the text checked below.
  const std::string dump = DumpAllThreadStacks(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  deaf.join();
  const size_t at = dump.find("[deaf-thread]:\n");
  ASSERT_NE(at, std::string::npos) << dump;
  // 15 is the length of "[deaf-thread]:\n" and 34 that of the expected line, so the notice must
  // directly follow the heading.
  EXPECT_EQ(dump.compare(at + 15, 34, "    (did not answer within 50 ms)\n"), 0) << dump;
  // This thread answers for itself with its frames.
  const size_t self = dump.find("thread " + std::to_string(gettid()) + " [");
  ASSERT_NE(self, std::string::npos) << dump;
  // A blank line ends a thread's block, so the frames of other threads cannot satisfy the checks.
  const std::string own = dump.substr(self, dump.find("\n\n", self) - self);
  // The block is cut before its last newline, so 4 newlines mean at least five lines, heading
  // included.
  EXPECT_GE(std::count(own.begin(), own.end(), '\n'), 4) << dump;
  EXPECT_NE(own.find("    /"), std::string::npos) << dump;
}

}  // namespace
}  // namespace ruxo::tcmuruxo::testing

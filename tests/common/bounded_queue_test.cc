#include "common/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace ruxo {
namespace {

TEST(BoundedQueueTest, BlocksWhenFullAndDrainsAfterClose) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  EXPECT_FALSE(q.TryPush(3));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.Push(3);
    pushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(*q.Pop(), 1);
  producer.join();
  EXPECT_TRUE(pushed.load());
  q.Close();
  EXPECT_FALSE(q.Push(4));
  EXPECT_EQ(*q.Pop(), 2);
  EXPECT_EQ(*q.Pop(), 3);
  EXPECT_FALSE(q.Pop().has_value());
}

TEST(BoundedQueueTest, CloseWakesWaitingConsumer) {
  BoundedQueue<int> q(1);
  std::thread consumer([&] { EXPECT_FALSE(q.Pop().has_value()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Close();
  consumer.join();
}

// A batch wakes one consumer; the consumers wake each other while items
// are left, so every item is taken however many consumers sleep.
TEST(BoundedQueueTest, BatchReachesEveryWaitingConsumer) {
  BoundedQueue<int> q(64);
  constexpr int kConsumers = 8;
  std::atomic<int> taken{0};
  std::atomic<int> busy{0};
  std::atomic<int> maxBusy{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&] {
      while (q.Pop()) {
        // Hold each item a while, so that one consumer alone cannot drain
        // the batch before the others wake.
        const int now = ++busy;
        int seen = maxBusy.load();
        while (now > seen && !maxBusy.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --busy;
        ++taken;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all asleep
  std::vector<int> batch(4 * kConsumers);
  ASSERT_EQ(q.PushMany(std::span(batch)), batch.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (taken < static_cast<int>(batch.size()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(taken, static_cast<int>(batch.size()));
  EXPECT_GT(maxBusy, 1) << "one consumer drained the batch alone";
  q.Close();
  for (auto& c : consumers) c.join();
}

TEST(BoundedQueueTest, QuietPopReportsWhatIsLeftAndTheCallerWakesTheNext) {
  BoundedQueue<int> q(8);
  std::vector<int> batch{1, 2, 3};
  ASSERT_EQ(q.PushMany(std::span(batch)), 3u);
  size_t left = 99;
  EXPECT_EQ(q.PopQuietly(left), 1);
  EXPECT_EQ(left, 2u);
  EXPECT_EQ(q.PopQuietly(left), 2);
  EXPECT_EQ(left, 1u);

  // A consumer asleep on the empty queue is woken by WakeConsumer once an
  // item is there, as a quiet pop would have left it.
  EXPECT_EQ(q.PopQuietly(left), 3);
  EXPECT_EQ(left, 0u);
  std::atomic<int> got{0};
  std::thread sleeper([&] {
    size_t rest = 0;
    if (std::optional<int> v = q.PopQuietly(rest)) got = *v;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(q.Push(4));
  q.WakeConsumer();
  sleeper.join();
  EXPECT_EQ(got, 4);

  q.Close();
  EXPECT_FALSE(q.PopQuietly(left).has_value());
  EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace ruxo

// How many download threads a backlog is worth waking. Every thread woken
// costs an interrupt to another CPU and then contends for the queue and the
// object cache; chunks read from local files or the page cache take tens of
// microseconds each, so a few threads drain an announcement as fast as all
// of them, while object-store reads of milliseconds want every thread. The
// pacer learns how long downloads take and wakes another thread only while
// the threads already busy would need longer than a short budget to drain
// what is queued.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace ruxo::brevon {

class DownloadPacer {
 public:
  // What the threads already busy may take to drain the queue before another
  // one is woken: about the time a reader spends on a few requests.
  static constexpr std::chrono::nanoseconds kDrainBudget = std::chrono::microseconds(250);
  // Assumed until the first download ends: slow, so every thread is woken.
  static constexpr std::chrono::nanoseconds kInitialEstimate = std::chrono::milliseconds(1);

  // Whether a thread that just took a download, leaving `left` queued,
  // should wake another one. `busy` counts the threads with a download in
  // hand, the caller included.
  static bool WorthWaking(size_t left, int busy, std::chrono::nanoseconds perDownload) {
    if (left == 0) return false;
    const auto drain = perDownload.count() * static_cast<int64_t>(left) / std::max(busy, 1);
    return drain > kDrainBudget.count();
  }

  // Brackets one download on a download thread; says whether to wake another.
  bool Started(size_t left) {
    const int busy = busy_.fetch_add(1, std::memory_order_relaxed) + 1;
    return WorthWaking(left, busy,
                       std::chrono::nanoseconds(estimate_.load(std::memory_order_relaxed)));
  }
  // `ran` is false when a reader had taken the download first.
  void Ended(bool ran, std::chrono::nanoseconds took) {
    busy_.fetch_sub(1, std::memory_order_relaxed);
    if (!ran) return;
    // A moving average over the last few downloads; racing updates only
    // lose a sample.
    const int64_t old = estimate_.load(std::memory_order_relaxed);
    estimate_.store(old + (took.count() - old) / 8, std::memory_order_relaxed);
  }

 private:
  std::atomic<int> busy_{0};
  std::atomic<int64_t> estimate_{kInitialEstimate.count()};
};

}  // namespace ruxo::brevon

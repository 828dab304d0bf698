// Waits for a counted set of workers to finish, like a latch whose count can
// grow before the waiting starts. A worker calls Done once when it ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ruxo {

class WaitGroup {
 public:
  void Add(int64_t n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ <= 0) zero_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int64_t count_ = 0;
};

}  // namespace ruxo

// The threads of one pipeline, joined on every way out of the scope that
// owns them. `stop`, run before the join when the scope is left, makes
// threads still running end (it closes their queues), so an early return
// cannot leave a thread behind nor wait for one forever.
#pragma once

#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"

namespace ruxo::blockmap {

class ThreadGroup {
 public:
  explicit ThreadGroup(std::function<void()> stop) : stop_(std::move(stop)) {}
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() {
    stop_();
    Join();
  }

  // A thread the system refuses (too many asked for, say) is an error, not
  // an exception that would end the process.
  template <typename F>
  [[nodiscard]] Error Start(F&& body) {
    try {
      threads_.emplace_back(std::forward<F>(body));
    } catch (const std::system_error& e) {
      return Error::Format("cannot start a thread (%zu running): %s", threads_.size(), e.what());
    }
    return {};
  }
  // Waits for every thread started so far.
  void Join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::function<void()> stop_;
  std::vector<std::thread> threads_;
};

}  // namespace ruxo::blockmap

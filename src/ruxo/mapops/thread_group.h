// The threads of one pipeline, joined on every way out of the scope that
// owns them. `stop`, run before the join when the scope is left, makes
// threads still running end (it closes their queues), so an early return
// cannot leave a thread behind nor wait for one forever.
#pragma once

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/worker_thread.h"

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
  [[nodiscard]] Error Start(std::string_view name, std::function<void()> body) {
    WorkerThread& thread = threads_.emplace_back();
    Error err = thread.Start(name, std::move(body));
    if (err) {
      threads_.pop_back();
      return Error::Format("%s (%zu running)", err.c_str(), threads_.size());
    }
    return {};
  }
  // Waits for every thread started so far.
  void Join() {
    for (WorkerThread& t : threads_) t.Join();
  }

 private:
  std::function<void()> stop_;
  std::vector<WorkerThread> threads_;
};

}  // namespace ruxo::blockmap

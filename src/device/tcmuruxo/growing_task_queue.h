// The HTTP server's task queue: one worker per connection being served.
// A worker that finishes waits for the next connection; a new worker is
// started whenever no idle one is left, so no request ever waits for
// another (a request may make an inner request to the same server). When
// no thread can be started, the job runs on the enqueuing thread; nothing
// a job throws leaves the queue.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ruxo::tcmuruxo {

class GrowingTaskQueue : public httplib::TaskQueue {
 public:
  GrowingTaskQueue() = default;
  GrowingTaskQueue(const GrowingTaskQueue&) = delete;
  GrowingTaskQueue& operator=(const GrowingTaskQueue&) = delete;
  ~GrowingTaskQueue() override;

  void enqueue(std::function<void()> fn) override;
  // Lets the workers finish the queued work, then joins them.
  void shutdown() override;

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t waiting_ = 0;  // workers blocked waiting for a job
  bool shutting_down_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace ruxo::tcmuruxo

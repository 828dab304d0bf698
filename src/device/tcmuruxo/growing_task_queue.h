// The HTTP server's task queue: one worker per connection being served.
// A worker that finishes waits for the next connection and ends when none
// comes within its linger time, so the pool shrinks again after a burst; a
// new worker is started whenever no idle one is left, so no request ever
// waits for another (a request may make an inner request to the same
// server). At most `max_jobs` connections are served or queued at once:
// enqueue waits for room, which stops the accept loop while at the bound
// (the connections wait in the listen backlog) and leaves the process's
// descriptors to its devices. When no thread can be started, the job runs
// on the enqueuing thread; nothing a job throws leaves the queue.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "common/worker_thread.h"

namespace ruxo::tcmuruxo {

class GrowingTaskQueue : public httplib::TaskQueue {
 public:
  // `stopping` tells a waiting enqueue that the server is stopping: the job
  // is then taken beyond the bound (it ends at once).
  GrowingTaskQueue(size_t max_jobs, std::chrono::milliseconds idle_linger,
                   std::function<bool()> stopping);
  GrowingTaskQueue(const GrowingTaskQueue&) = delete;
  GrowingTaskQueue& operator=(const GrowingTaskQueue&) = delete;
  ~GrowingTaskQueue() override;

  void enqueue(std::function<void()> fn) override;
  // Lets the workers finish the queued work, then joins them.
  void shutdown() override;

  // True while an enqueue waits for room below the bound: a connection
  // that only idles should then give its place up.
  bool crowded() const { return crowded_.load(std::memory_order_relaxed); }

 private:
  using Workers = std::list<WorkerThread>;
  void Work(Workers::iterator self);
  // Joins the workers that ended on their own; with mutex_ held.
  void JoinEnded(std::unique_lock<std::mutex>& lock);

  const size_t max_jobs_;
  const std::chrono::milliseconds idle_linger_;
  const std::function<bool()> stopping_;
  std::mutex mutex_;
  std::condition_variable wake_;       // a job is queued, or shutdown
  std::condition_variable job_ended_;  // room below the bound
  std::deque<std::function<void()>> jobs_;
  size_t running_ = 0;  // jobs being run
  size_t waiting_ = 0;  // workers blocked waiting for a job
  bool shutting_down_ = false;
  std::atomic<bool> crowded_{false};
  Workers workers_;
  std::vector<Workers::iterator> ended_;  // workers that left, to be joined
};

}  // namespace ruxo::tcmuruxo

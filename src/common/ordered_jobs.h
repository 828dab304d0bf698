// Jobs that run side by side but are finished one at a time, in the order
// they were started: the work of each job runs on its own thread, and the
// finishing step (which must see the jobs in order) runs on the caller's.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "common/error.h"

namespace ruxo {

template <typename T>
class OrderedJobs {
 public:
  using Work = std::function<Error(T&)>;
  using Finish = std::function<void(T&, Error)>;

  // At most `depth` (at least 1) jobs run at once.
  OrderedJobs(size_t depth, Work work, Finish finish)
      : depth_(depth == 0 ? 1 : depth), work_(std::move(work)), finish_(std::move(finish)) {}
  OrderedJobs(const OrderedJobs&) = delete;
  OrderedJobs& operator=(const OrderedJobs&) = delete;
  // Jobs still running are waited for but not finished.
  ~OrderedJobs() {
    for (Job& job : jobs_) job.done.wait();
  }

  // Starts the work on `item`. With `depth` jobs already running, the
  // oldest is finished first.
  void Start(T item) {
    if (jobs_.size() >= depth_) FinishOldest();
    // The item lives on the heap, so the job's reference survives the
    // deque's growth.
    auto owned = std::make_unique<T>(std::move(item));
    T* raw = owned.get();
    std::future<Error> done = std::async(std::launch::async, [this, raw] { return work_(*raw); });
    jobs_.push_back(Job{std::move(owned), std::move(done)});
  }

  // Waits for the oldest job's work and finishes it; false when none is left.
  bool FinishOldest() {
    if (jobs_.empty()) return false;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    finish_(*job.item, job.done.get());
    return true;
  }

  bool Empty() const { return jobs_.empty(); }

 private:
  struct Job {
    std::unique_ptr<T> item;
    std::future<Error> done;
  };

  const size_t depth_;
  Work work_;
  Finish finish_;
  std::deque<Job> jobs_;
};

}  // namespace ruxo

// Jobs that run side by side but are finished one at a time, in the order
// they were started: the work of each job runs on its own thread, and the
// finishing step (which must see the jobs in order) runs on the caller's.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/worker_thread.h"

namespace ruxo {

template <typename T>
class OrderedJobs {
 public:
  using Work = std::function<Error(T&)>;
  using Finish = std::function<void(T&, Error)>;

  // At most `depth` (at least 1) jobs run at once, on threads named `name`.
  OrderedJobs(std::string_view name, size_t depth, Work work, Finish finish)
      : name_(name),
        depth_(depth == 0 ? 1 : depth),
        work_(std::move(work)),
        finish_(std::move(finish)) {}
  OrderedJobs(const OrderedJobs&) = delete;
  OrderedJobs& operator=(const OrderedJobs&) = delete;
  // Jobs still running are waited for (their threads join) but not finished.
  ~OrderedJobs() = default;

  // Starts the work on `item`. With `depth` jobs already running, the
  // oldest is finished first. When the system refuses a thread the work
  // runs on the caller's thread: slower, but nothing is lost.
  void Start(T item) {
    if (jobs_.size() >= depth_) FinishOldest();
    // The item and result live on the heap, so the job's references survive
    // the deque's growth.
    Job& job = jobs_.emplace_back(Job{std::make_unique<T>(std::move(item)),
                                      std::make_unique<Error>(), WorkerThread()});
    T* item_ptr = job.item.get();
    Error* result = job.result.get();
    if (job.thread.Start(name_, [this, item_ptr, result] { *result = work_(*item_ptr); })) {
      *result = work_(*item_ptr);
    }
  }

  // Waits for the oldest job's work and finishes it; false when none is left.
  bool FinishOldest() {
    if (jobs_.empty()) return false;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    job.thread.Join();
    finish_(*job.item, std::move(*job.result));
    return true;
  }

  bool Empty() const { return jobs_.empty(); }

 private:
  struct Job {
    std::unique_ptr<T> item;
    std::unique_ptr<Error> result;
    WorkerThread thread;
  };

  const std::string name_;
  const size_t depth_;
  Work work_;
  Finish finish_;
  std::deque<Job> jobs_;
};

}  // namespace ruxo

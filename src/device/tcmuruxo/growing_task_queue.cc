#include "device/tcmuruxo/growing_task_queue.h"

#include <pthread.h>

namespace ruxo::tcmuruxo {

namespace {

// A connection whose serving throws is given up; the exception would
// otherwise end the host process.
void RunJob(const std::function<void()>& job) {
  try {
    job();
  } catch (...) {
  }
}

}  // namespace

GrowingTaskQueue::~GrowingTaskQueue() { shutdown(); }

void GrowingTaskQueue::enqueue(std::function<void()> fn) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    // A woken worker stays counted as waiting until it runs, so each queued
    // job has a worker of its own.
    if (waiting_ <= jobs_.size()) workers_.emplace_back([this] { Work(); });
    jobs_.push_back(std::move(fn));
    wake_.notify_one();
    return;
  } catch (...) {
    // No thread (or memory) to be had. The exception must not reach the
    // accept loop, where it would end the host process.
  }
  // Served on the accepting thread: slower, but neither lost nor left
  // waiting behind a request that may itself wait for it.
  RunJob(fn);
}

void GrowingTaskQueue::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutting_down_ = true;
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (auto& worker : workers) worker.join();
}

void GrowingTaskQueue::Work() {
  pthread_setname_np(pthread_self(), "ruxo-http");
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      RunJob(job);
      lock.lock();
      continue;
    }
    if (shutting_down_) return;
    ++waiting_;
    wake_.wait(lock);
    --waiting_;
  }
}

}  // namespace ruxo::tcmuruxo

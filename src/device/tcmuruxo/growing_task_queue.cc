#include "device/tcmuruxo/growing_task_queue.h"

#include <pthread.h>

namespace ruxo::tcmuruxo {

GrowingTaskQueue::~GrowingTaskQueue() { shutdown(); }

void GrowingTaskQueue::enqueue(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.push_back(std::move(fn));
  // A woken worker stays counted as waiting until it runs, so each queued
  // job has a worker of its own.
  if (waiting_ >= jobs_.size()) {
    wake_.notify_one();
  } else {
    workers_.emplace_back([this] { Work(); });
  }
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
      job();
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

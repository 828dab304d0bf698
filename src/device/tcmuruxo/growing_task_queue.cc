#include "device/tcmuruxo/growing_task_queue.h"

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

// How often a waiting enqueue looks at the stop request.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(100);

}  // namespace

GrowingTaskQueue::GrowingTaskQueue(size_t max_jobs, std::chrono::milliseconds idle_linger,
                                   std::function<bool()> stopping)
    : max_jobs_(max_jobs < 1 ? 1 : max_jobs), idle_linger_(idle_linger), stopping_(std::move(stopping)) {}

GrowingTaskQueue::~GrowingTaskQueue() { shutdown(); }

void GrowingTaskQueue::JoinEnded(std::unique_lock<std::mutex>& lock) {
  std::vector<Workers::iterator> ended;
  ended.swap(ended_);
  if (ended.empty()) return;
  // An ended worker only has its return left; joining it is quick, but not
  // under the lock its last steps may still take.
  std::vector<WorkerThread> threads;
  for (auto it : ended) {
    threads.push_back(std::move(*it));
    workers_.erase(it);
  }
  lock.unlock();
  for (auto& t : threads) t.Join();
  lock.lock();
}

void GrowingTaskQueue::enqueue(std::function<void()> fn) {
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_ + jobs_.size() >= max_jobs_ && !shutting_down_ && !(stopping_ && stopping_())) {
      crowded_.store(true, std::memory_order_relaxed);
      job_ended_.wait_for(lock, kStopCheckInterval);
    }
    crowded_.store(false, std::memory_order_relaxed);
    JoinEnded(lock);
    // A woken worker stays counted as waiting until it takes its job, so
    // each queued job has a worker of its own.
    bool served = waiting_ > jobs_.size();
    if (!served) {
      auto self = workers_.emplace(workers_.end());
      served = self->Start("ruxo-http", [this, self] { Work(self); }).ok();
      if (!served) workers_.erase(self);
    }
    if (served) {
      jobs_.push_back(std::move(fn));
      wake_.notify_one();
      return;
    }
  } catch (...) {
    // No thread (or memory) to be had. The exception must not reach the
    // accept loop, where it would end the host process.
  }
  // Served on the accepting thread: slower, but neither lost nor left
  // waiting behind a request that may itself wait for it.
  RunJob(fn);
}

void GrowingTaskQueue::shutdown() {
  std::unique_lock<std::mutex> lock(mutex_);
  shutting_down_ = true;
  wake_.notify_all();
  job_ended_.notify_all();
  // Workers end once the queued jobs are done; each puts itself on ended_.
  while (!workers_.empty()) {
    JoinEnded(lock);
    if (!workers_.empty()) job_ended_.wait_for(lock, kStopCheckInterval);
  }
}

void GrowingTaskQueue::Work(Workers::iterator self) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      lock.unlock();
      RunJob(job);
      job = nullptr;
      lock.lock();
      --running_;
      job_ended_.notify_all();
      continue;
    }
    if (shutting_down_) break;
    ++waiting_;
    const bool woken = wake_.wait_for(lock, idle_linger_, [this] {
      return !jobs_.empty() || shutting_down_;
    });
    --waiting_;
    if (!woken) break;  // idle for its whole linger: the pool shrinks
  }
  ended_.push_back(self);
  job_ended_.notify_all();
}

}  // namespace ruxo::tcmuruxo

// The statistics thread of a block cache: a line or two in the device log
// every period until it is asked to stop.
#pragma once

#include <chrono>

#include "common/bounded_queue.h"
#include "common/error.h"
#include "common/logger.h"
#include "common/worker_thread.h"
#include "ruxo/driver/brevon/block_cache_counters.h"

namespace ruxo::brevon {

class StatsThread {
 public:
  StatsThread() = default;
  ~StatsThread() { Stop(); }
  StatsThread(const StatsThread&) = delete;
  StatsThread& operator=(const StatsThread&) = delete;

  // Logs `counters` every `period`; a restore device leaves out the object
  // line. The logger and counters must outlive the thread.
  Error Start(LineLogger& logger, bool restore, std::chrono::milliseconds period,
              const BlockCacheCounters& counters);
  // Asks the thread to stop without waiting; false when a request is queued
  // already.
  bool RequestStop() { return done_.TryPush(true); }
  // Stops the thread and waits for it.
  void Stop();
  void Join() { thread_.Join(); }

 private:
  void Run(LineLogger& logger, bool restore, std::chrono::milliseconds period,
           const BlockCacheCounters& counters);

  BoundedQueue<bool> done_{1};
  WorkerThread thread_;
};

}  // namespace ruxo::brevon

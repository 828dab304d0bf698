/*
 * Logs block cache counters from a worker thread, with a one-slot queue serving as both timer and
 * stop signal. The loop started by Start waits on that queue for one period at a time, and a
 * queued value or the queue's closing ends it.
 */
#include "ruxo/driver/brevon/stats_thread.h"

namespace ruxo::brevon {

Error StatsThread::Start(LineLogger& logger, bool restore, std::chrono::milliseconds period,
                         const BlockCacheCounters& counters) {
  return thread_.Start("ruxo-statistics", [this, &logger, restore, period, &counters] {
    Run(logger, restore, period, counters);
  });
}

void StatsThread::Stop() {
  // Closing comes before the join: without it or an earlier RequestStop the loop would never
  // return.
  done_.Close();
  thread_.Join();
}

void StatsThread::Run(LineLogger& logger, bool restore, std::chrono::milliseconds period,
                      const BlockCacheCounters& counters) {
  // The wait precedes the logging, so with a 60 s period a device stopped after 90 s has logged
  // once.
  for (;;) {
    // A value (or a closed queue) is the stop request; a timeout is a tick.
    if (done_.PopFor(period) || done_.Closed()) return;
    if (!restore) {
      RUXO_LOGF(logger,
                "INFO: objects (created, uploaded): %llu, %llu, flush errors: %llu, disk cache "
                "errors: %llu\n",
                static_cast<unsigned long long>(counters.created_objects()),
                static_cast<unsigned long long>(counters.uploaded_objects()),
                static_cast<unsigned long long>(counters.flush_errors()),
                static_cast<unsigned long long>(counters.disk_cache_errors()));
    }
    const DriverStats& stats = counters.stats();
    RUXO_LOGF(logger, "INFO: num_read_block_requests: %llu, num_write_block_requests: %llu\n",
              static_cast<unsigned long long>(stats.num_read_block_requests.load()),
              static_cast<unsigned long long>(stats.num_write_block_requests.load()));
  }
}

}  // namespace ruxo::brevon

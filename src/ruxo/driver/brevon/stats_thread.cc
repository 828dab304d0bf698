// The statistics thread of a block cache.
#include "ruxo/driver/brevon/block_cache.h"

namespace ruxo::brevon {

void BlockCache::log_stats() {
  for (;;) {
    // A value (or a closed queue) is the stop request; a timeout is a tick.
    if (stat_thread_done_chan.PopFor(ticker) || stat_thread_done_chan.Closed()) return;
    if (!op_restore) {
      RUXO_LOGF(*logger,
                "INFO: objects (created, uploaded): %llu, %llu, flush errors: %llu, disk cache "
                "errors: %llu\n",
                static_cast<unsigned long long>(num_objectfiles.load()),
                static_cast<unsigned long long>(num_uploaded_objects.load()),
                static_cast<unsigned long long>(flush_errors.load()),
                static_cast<unsigned long long>(disk_cache_errors.load()));
    }
    RUXO_LOGF(*logger, "INFO: num_read_block_requests: %llu, num_write_block_requests: %llu\n",
              static_cast<unsigned long long>(stats.num_read_block_requests.load()),
              static_cast<unsigned long long>(stats.num_write_block_requests.load()));
  }
}

}  // namespace ruxo::brevon

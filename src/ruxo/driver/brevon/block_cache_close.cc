// Closing a block cache: refuse new I/O, hand dirty special blocks to the
// pipeline (unless aborting), drain every queued block into object files,
// finish or skip the uploads, then close the index, the block map file and
// the clone data file, and stop the download handler.
#include "logutil/log_util.h"
#include "ruxo/driver/brevon/block_cache.h"
#include "ruxo/driver/brevon/download_handler.h"

namespace ruxo::brevon {

void BlockCache::FlushSpecialBlocks() {
  size_t held = 0;
  std::vector<BlockData> dirty = special_.DirtyBlocks(held);
  RUXO_LOGF(*logger_, "INFO: Number of entries in special blocks cache: %zu", held);
  RUXO_LOGF(*logger_, "INFO: Number of dirty special blocks: %zu", dirty.size());
  RUXO_LOGF(*logger_, "INFO: Adding special blocks to the channel...");
  pipeline_.Enqueue(dirty);
}

Error BlockCache::Close(bool abort) {
  // From here on reads, writes, read-ahead and unmap are refused; only the
  // first of concurrent or repeated closes goes on.
  if (!io_gate_.Shut()) return Error::New("block cache is already closed");
  // Set before the wait below: a write inside may wait on a full queue
  // behind uploads, which an abort makes give up.
  pipeline_.SetAbort(abort);
  // Calls already inside finish before anything is torn down.
  io_gate_.Drain();
  counters_.stats().num_special_cache_entries.store(special_.held());
  if (abort) {
    RUXO_LOGF(*logger_, "INFO: Will not flush special blocks\n");
  } else {
    FlushSpecialBlocks();
  }
  pipeline_.Drain();
  RUXO_LOGF(*logger_, "INFO: number of uploaded objects: %llu, flush errors: %llu, disk cache errors: %llu\n",
            static_cast<unsigned long long>(counters_.uploaded_objects()),
            static_cast<unsigned long long>(counters_.flush_errors()),
            static_cast<unsigned long long>(counters_.disk_cache_errors()));
  RUXO_LOGF(*logger_, "INFO: Stopping timer thread...\n");
  stats_thread_.RequestStop();

  // A close that leaves data outside the object store says so; an abort
  // gives the uploads up on purpose.
  Error result = abort ? Error() : pipeline_.Failure();
  if (result) RUXO_LOGF(*logger_, "%s\n", result.c_str());
  RUXO_LOGF(*logger_, "INFO: Closing DB blockmap file...\n");
  if (Error err = index_.Close(*logger_); err) result = err;
  if (!spec_.IsRestore()) {
    RUXO_LOGF(*logger_, "INFO: Closing compact blockmap file...\n");
    if (Error err = pipeline_.CloseBlockMapFile(); err) result = err;
  }
  if (spec_.IsRestore()) clone_.Close();
  RUXO_LOGF(*logger_, "INFO: Closing download handler...\n");
  if (download_handler_) download_handler_->Close();
  pipeline_.Stop();
  stats_thread_.Join();
  return result;
}

}  // namespace ruxo::brevon

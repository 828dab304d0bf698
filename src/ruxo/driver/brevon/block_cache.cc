#include "ruxo/driver/brevon/block_cache.h"

#include "cloudio/cloudio_util.h"
#include "logutil/log_util.h"
#include "ruxo/driver/brevon/download_handler.h"

namespace ruxo::brevon {

BlockCache::BlockCache() = default;

BlockCache::~BlockCache() {
  // Close ends the worker threads; the statistics thread may be left over
  // by a construction that failed after starting it.
  stat_thread_done_chan.Close();
  stats_thread.Join();
}

DriverStats& BlockCache::Stats() {
  stats.cloud_stats.store(cloudioutil ? &cloudioutil->Stats() : nullptr,
                          std::memory_order_release);
  stats.logutil_stats.store(logutil != nullptr ? &logutil->Stats() : nullptr,
                            std::memory_order_release);
  stats.restore_stats.store(downloadHandler ? &downloadHandler->Stats() : nullptr,
                            std::memory_order_release);
  return stats;
}

CacheState BlockCache::GetState() {
  CacheState state;
  state.First_flush_error = first_flush_error.Text();
  state.Stats = &Stats();
  state.Comment = spec.comment;
  state.BlockmapFile = spec.metadata.sparse_blockmap_file;
  state.Flush_errors = flush_errors.load();
  state.Processed_data = processed_data.load();
  state.Num_created_objects = num_objectfiles.load();
  state.Num_uploaded_objects = num_uploaded_objects.load();
  state.Channel_wait_count = channel_wait_count.load();
  return state;
}

void BlockCache::RecordFlushError(const Error& err) {
  flush_errors.fetch_add(1);
  first_flush_error.SetIfFirst(err);
}

void BlockCache::RecordPipelineFailure(const Error& err) {
  RecordFlushError(err);
  pipeline_failures.fetch_add(1);
  first_pipeline_failure.SetIfFirst(err);
}

}  // namespace ruxo::brevon

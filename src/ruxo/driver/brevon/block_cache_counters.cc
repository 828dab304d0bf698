#include "ruxo/driver/brevon/block_cache_counters.h"

namespace ruxo::brevon {

void BlockCacheCounters::Link(const cloudio::Stats* cloud, const logutil::Stats* logutil,
                              const RestoreStats* restore) {
  stats_.cloud_stats.store(cloud, std::memory_order_release);
  stats_.logutil_stats.store(logutil, std::memory_order_release);
  stats_.restore_stats.store(restore, std::memory_order_release);
}

CacheState BlockCacheCounters::State(const std::string& comment,
                                     const std::string& blockmap_file) {
  CacheState state;
  state.first_flush_error = first_flush_error_.Text();
  state.stats = &stats_;
  state.comment = comment;
  state.blockmap_file = blockmap_file;
  state.flush_errors = flush_errors_.load();
  state.processed_data = processed_data_.load();
  state.num_created_objects = created_objects_.load();
  state.num_uploaded_objects = uploaded_objects_.load();
  state.channel_wait_count = channel_wait_count_.load();
  return state;
}

void BlockCacheCounters::RecordFlushError(const Error& err) {
  flush_errors_.fetch_add(1);
  first_flush_error_.SetIfFirst(err);
}

void BlockCacheCounters::RecordPipelineFailure(const Error& err) {
  RecordFlushError(err);
  pipeline_failures_.fetch_add(1);
  first_pipeline_failure_.SetIfFirst(err);
}

}  // namespace ruxo::brevon

// The counters of one block cache: the device's request counters served
// under "stats", the background failures with the first error of each
// kind, and the object counts of the offload pipeline. Every value is read
// and changed atomically from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "ruxo/driver/brevon/cache_state.h"
#include "ruxo/driver/brevon/driver_stats.h"
#include "ruxo/driver/brevon/first_error.h"

namespace ruxo::brevon {

class BlockCacheCounters {
 public:
  // The request and cache counters, changed in place by their counting sites.
  DriverStats& stats() { return stats_; }
  const DriverStats& stats() const { return stats_; }
  // Links the nested records shown inside "stats"; null ones show as empty
  // objects.
  void Link(const cloudio::Stats* cloud, const logutil::Stats* logutil,
            const RestoreStats* restore);
  // A new status record with the live counters inside.
  CacheState State(const std::string& comment, const std::string& blockmap_file);

  // Counts one background failure and keeps its error if it is the first.
  void RecordFlushError(const Error& err);
  // Counts a background failure whose error its caller logged itself.
  void CountFlushError() { flush_errors_.fetch_add(1); }
  // A failure of the flush, close or upload threads, which leaves blocks
  // out of object files, the index or the object store; also counted as a
  // background failure.
  void RecordPipelineFailure(const Error& err);
  uint64_t flush_errors() const { return flush_errors_.load(); }
  uint64_t pipeline_failures() const { return pipeline_failures_.load(); }
  std::string FirstPipelineFailureText() const { return first_pipeline_failure_.Text(); }

  // Failures to make or fill an object file; from the first one on, writes
  // are refused.
  void CountDiskCacheError() { disk_cache_errors_.fetch_add(1); }
  uint64_t disk_cache_errors() const { return disk_cache_errors_.load(); }
  // Lets a test provoke (and lift) the refusal without breaking a file.
  void set_disk_cache_errors(uint64_t n) { disk_cache_errors_.store(n); }

  void CountProcessed(uint64_t bytes) { processed_data_.fetch_add(bytes); }
  void CountChannelWaits(uint64_t waits) { channel_wait_count_.fetch_add(waits); }
  // An object file filled and closed, waiting in the staging area.
  void CountObjectFileWritten() {
    staged_object_files_.fetch_add(1);
    created_objects_.fetch_add(1);
  }
  // An object uploaded, its staged file removed.
  void CountObjectUploaded() {
    uploaded_objects_.fetch_add(1);
    staged_object_files_.fetch_sub(1);
  }
  uint64_t created_objects() const { return created_objects_.load(); }
  uint64_t uploaded_objects() const { return uploaded_objects_.load(); }
  int32_t staged_object_files() const { return staged_object_files_.load(); }

 private:
  DriverStats stats_;
  std::atomic<uint64_t> flush_errors_{0};
  FirstError first_flush_error_;
  std::atomic<uint64_t> pipeline_failures_{0};
  FirstError first_pipeline_failure_;
  std::atomic<uint64_t> disk_cache_errors_{0};
  std::atomic<uint64_t> processed_data_{0};
  std::atomic<uint64_t> channel_wait_count_{0};
  std::atomic<int32_t> staged_object_files_{0};
  std::atomic<uint64_t> created_objects_{0};
  std::atomic<uint64_t> uploaded_objects_{0};
};

}  // namespace ruxo::brevon

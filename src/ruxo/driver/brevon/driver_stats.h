// A device's request and cache counters, served inside the device status
// under "stats". Every counter is updated and read atomically: status
// requests read them on REST threads while the I/O caller and the worker
// threads change them. The three nested records are linked, not copied, so
// the status shows their live values.
#pragma once

#include <atomic>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace ruxo::cloudio {
struct Stats;
}
namespace ruxo::logutil {
struct Stats;
}

namespace ruxo::brevon {

struct RestoreStats;

struct DriverStats {
  using Counter = std::atomic<uint64_t>;

  Counter num_read_io_requests{0};
  Counter num_write_io_requests{0};
  Counter num_unmap_requests{0};
  Counter num_unmap_errors{0};
  Counter num_readahead_requests{0};
  Counter num_readahead_req_blocks{0};
  Counter num_readahead_object_reads{0};
  Counter num_read_block_requests{0};
  Counter num_read_split_requests{0};
  Counter num_write_block_requests{0};
  Counter num_unmap_block_requests{0};
  Counter num_special_cache_reads{0};
  Counter num_special_cache_read_hits{0};
  Counter num_special_cache_writes{0};
  Counter num_special_cache_write_hits{0};
  Counter num_special_cache_entries{0};  // set, not counted
  Counter num_offload_read_cache_hits{0};
  Counter num_offload_read_cache_entries{0};
  Counter num_dirty_offload_read_cache_entries{0};
  Counter num_offload_read_cache_updates{0};
  Counter num_device_writes_after_close{0};
  Counter num_device_reads_after_close{0};
  Counter num_skipped_object_uploads{0};
  Counter num_restore_read_cache_hits{0};
  Counter num_restore_read_cache_writes{0};
  Counter num_restore_read_cache_entries{0};
  Counter num_restore_read_cache_prunes{0};
  Counter num_read_zerodata_returns{0};
  Counter readahead_channel_wait_time_ns{0};

  std::atomic<const cloudio::Stats*> cloud_stats{nullptr};
  std::atomic<const logutil::Stats*> logutil_stats{nullptr};
  std::atomic<const RestoreStats*> restore_stats{nullptr};

  // The counters, then "cloud_stats", "logutil_stats" and "restore_stats"
  // (an empty object for a record not linked).
  nlohmann::ordered_json ToJson() const;
};

// Calls visit(key, counter) for every counter in status order.
template <typename S, typename Visit>
void VisitDriverCounters(S& s, Visit&& visit) {
  visit("num_read_io_requests", s.num_read_io_requests);
  visit("num_write_io_requests", s.num_write_io_requests);
  visit("num_unmap_requests", s.num_unmap_requests);
  visit("num_unmap_errors", s.num_unmap_errors);
  visit("num_readahead_requests", s.num_readahead_requests);
  visit("num_readahead_req_blocks", s.num_readahead_req_blocks);
  visit("num_readahead_object_reads", s.num_readahead_object_reads);
  visit("num_read_block_requests", s.num_read_block_requests);
  visit("num_read_split_requests", s.num_read_split_requests);
  visit("num_write_block_requests", s.num_write_block_requests);
  visit("num_unmap_block_requests", s.num_unmap_block_requests);
  visit("num_special_cache_reads", s.num_special_cache_reads);
  visit("num_special_cache_read_hits", s.num_special_cache_read_hits);
  visit("num_special_cache_writes", s.num_special_cache_writes);
  visit("num_special_cache_write_hits", s.num_special_cache_write_hits);
  visit("num_special_cache_entries", s.num_special_cache_entries);
  visit("num_offload_read_cache_hits", s.num_offload_read_cache_hits);
  visit("num_offload_read_cache_entries", s.num_offload_read_cache_entries);
  visit("num_dirty_offload_read_cache_entries", s.num_dirty_offload_read_cache_entries);
  visit("num_offload_read_cache_updates", s.num_offload_read_cache_updates);
  visit("num_device_writes_after_close", s.num_device_writes_after_close);
  visit("num_device_reads_after_close", s.num_device_reads_after_close);
  visit("num_skipped_object_uploads", s.num_skipped_object_uploads);
  visit("num_restore_read_cache_hits", s.num_restore_read_cache_hits);
  visit("num_restore_read_cache_writes", s.num_restore_read_cache_writes);
  visit("num_restore_read_cache_entries", s.num_restore_read_cache_entries);
  visit("num_restore_read_cache_prunes", s.num_restore_read_cache_prunes);
  visit("num_read_zerodata_returns", s.num_read_zerodata_returns);
  visit("readahead_channel_wait_time_ns", s.readahead_channel_wait_time_ns);
}

}  // namespace ruxo::brevon

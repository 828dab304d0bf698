// Counters of the cloud I/O utility, shown as "cloud_stats" in the device
// status. Each counter is updated and read atomically; the record as a whole
// is not a consistent snapshot.
#pragma once

#include <atomic>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace ruxo::cloudio {

struct Stats {
  std::atomic<uint64_t> num_cloud_reads{0};
  std::atomic<uint64_t> num_cloud_read_errors{0};
  std::atomic<uint64_t> num_cloud_read_successful_retries{0};
  std::atomic<uint64_t> total_cloud_read_size{0};
  std::atomic<uint64_t> total_cloud_read_time_ns{0};
  std::atomic<uint64_t> num_cloud_writes{0};
  std::atomic<uint64_t> num_cloud_write_errors{0};
  std::atomic<uint64_t> num_cloud_write_successful_retries{0};
  std::atomic<uint64_t> total_cloud_write_time_ns{0};
  std::atomic<uint64_t> total_cloud_write_size{0};
  std::atomic<uint64_t> num_skipped_object_uploads{0};

  // The counters under their status keys, in the status's fixed order.
  nlohmann::ordered_json ToJson() const;
};

}  // namespace ruxo::cloudio

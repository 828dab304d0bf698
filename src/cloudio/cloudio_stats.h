// Counters of the cloud I/O utility, shown as "cloud_stats" in the device
// status. Each counter is updated and read atomically; the record as a whole
// is not a consistent snapshot.
#pragma once

#include <atomic>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace ruxo::cloudio {

struct Stats {
  std::atomic<uint64_t> NumCloudReads{0};
  std::atomic<uint64_t> NumCloudReadErrors{0};
  std::atomic<uint64_t> NumCloudReadSuccessfulRetries{0};
  std::atomic<uint64_t> TotalCloudReadSize{0};
  std::atomic<uint64_t> TotalCloudReadTimeNs{0};
  std::atomic<uint64_t> NumCloudWrites{0};
  std::atomic<uint64_t> NumCloudWriteErrors{0};
  std::atomic<uint64_t> NumCloudWriteSuccessfulRetries{0};
  std::atomic<uint64_t> TotalCloudWriteTimeNs{0};
  std::atomic<uint64_t> TotalCloudWriteSize{0};
  std::atomic<uint64_t> NumSkippedObjectUploads{0};

  // The counters under their status keys, in the status's fixed order.
  nlohmann::ordered_json ToJson() const;
};

}  // namespace ruxo::cloudio

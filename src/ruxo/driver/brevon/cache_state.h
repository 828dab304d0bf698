// The device status: built anew for every status request from the block
// cache's counters, with the live DriverStats record inside.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "ruxo/driver/brevon/driver_stats.h"

namespace ruxo::brevon {

struct CacheState {
  std::string comment;
  std::string blockmap_file;  // the record file (sparse_blockmap_file)
  uint64_t flush_errors = 0;
  uint64_t processed_data = 0;
  uint64_t num_created_objects = 0;
  uint64_t num_uploaded_objects = 0;
  uint64_t channel_wait_count = 0;
  std::string first_flush_error;
  const DriverStats* stats = nullptr;  // live, owned by the block cache

  // Keys in status order; "stats" is an empty object without a record.
  nlohmann::ordered_json ToJson() const;
};

}  // namespace ruxo::brevon

// Counters of a device's download handler, shown as "restore_stats" in the
// device status, with the object cache's counters inside as "cache_stats".
#pragma once

#include <atomic>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "ruxo/driver/brevon/object_cache_stats.h"

namespace ruxo::brevon {

struct RestoreStats {
  // Ranges handed to ReadAhead, summed over all announcements.
  std::atomic<int64_t> num_readahead_reads{0};
  // Linked (not copied) by the handler's Stats.
  std::atomic<const ObjectCacheStats*> cache_stats{nullptr};

  // "num_readahead_reads", then "cache_stats" (an empty object before it is
  // linked).
  nlohmann::ordered_json ToJson() const;
};

}  // namespace ruxo::brevon

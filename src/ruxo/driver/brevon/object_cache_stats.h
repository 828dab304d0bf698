// Counters of a device's object cache, shown as "cache_stats" inside
// "restore_stats". They change only under the cache's mutex; the status reads
// them from other threads, so each one is atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace ruxo::brevon {

struct ObjectCacheStats {
  std::atomic<int64_t> cache_size{0};    // bytes of the whole mapping
  std::atomic<int64_t> chunk_size{0};    // bytes per entry
  std::atomic<int64_t> num_hits{0};      // lookups that found their chunk
  std::atomic<int64_t> num_reuse{0};     // entries taken by evicting a chunk
  std::atomic<int64_t> num_first_use{0};  // entries taken while empty
  std::atomic<int64_t> num_add_free{0};   // entries given back after a failed download

  // The counters under their status keys, in the status's fixed order.
  nlohmann::ordered_json ToJson() const;
};

}  // namespace ruxo::brevon

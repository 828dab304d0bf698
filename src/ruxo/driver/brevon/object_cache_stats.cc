#include "ruxo/driver/brevon/object_cache_stats.h"

namespace ruxo::brevon {

nlohmann::ordered_json ObjectCacheStats::ToJson() const {
  nlohmann::ordered_json j;
  j["cache_size"] = cache_size.load(std::memory_order_relaxed);
  j["chunk_size"] = chunk_size.load(std::memory_order_relaxed);
  j["num_hits"] = num_hits.load(std::memory_order_relaxed);
  j["num_reuse"] = num_reuse.load(std::memory_order_relaxed);
  j["num_first_use"] = num_first_use.load(std::memory_order_relaxed);
  j["num_add_free"] = num_add_free.load(std::memory_order_relaxed);
  return j;
}

}  // namespace ruxo::brevon

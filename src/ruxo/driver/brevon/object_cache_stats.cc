/*
 * Copies the counters into an ordered JSON object with one relaxed load each, so a snapshot taken
 * during updates can mix older and newer values.
 */
#include "ruxo/driver/brevon/object_cache_stats.h"

namespace ruxo::brevon {

nlohmann::ordered_json ObjectCacheStats::ToJson() const {
  nlohmann::ordered_json j;
  j["cache_size"] = CacheSize.load(std::memory_order_relaxed);
  j["chunk_size"] = ChunkSize.load(std::memory_order_relaxed);
  j["num_hits"] = NumHits.load(std::memory_order_relaxed);
  j["num_reuse"] = NumReuse.load(std::memory_order_relaxed);
  j["num_first_use"] = NumFirstUse.load(std::memory_order_relaxed);
  j["num_add_free"] = NumAddFree.load(std::memory_order_relaxed);
  return j;
}

}  // namespace ruxo::brevon

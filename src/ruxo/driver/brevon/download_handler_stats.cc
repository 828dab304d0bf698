/*
 * Turns the handler's live counters into JSON for the device status, loading each atomic
 * separately, so the figures need not belong to one instant.
 */
#include "ruxo/driver/brevon/download_handler_stats.h"

namespace ruxo::brevon {

nlohmann::ordered_json RestoreStats::ToJson() const {
  nlohmann::ordered_json j;
  j["num_readahead_reads"] = num_readahead_reads.load(std::memory_order_relaxed);
  const ObjectCacheStats* cache = cache_stats.load(std::memory_order_acquire);
  j["cache_stats"] = cache != nullptr ? cache->ToJson() : nlohmann::ordered_json::object();
  return j;
}

}  // namespace ruxo::brevon

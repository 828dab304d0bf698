/*
 * Renders the status as JSON that keeps its keys in insertion order. CacheState nests the
 * DriverStats record under its stats key, and that record in turn nests the three linked ones,
 * with an empty object for a link that is not set.
 */
#include "ruxo/driver/brevon/cache_state.h"

#include "cloudio/cloudio_stats.h"
#include "logutil/log_util.h"
#include "ruxo/driver/brevon/download_handler_stats.h"

namespace ruxo::brevon {

namespace {

template <typename Record>
nlohmann::ordered_json LinkedJson(const std::atomic<const Record*>& link) {
  // Loaded once, so the null test and the call use the same pointer even if the link changes in
  // between.
  const Record* record = link.load(std::memory_order_acquire);
  return record != nullptr ? record->ToJson() : nlohmann::ordered_json::object();
}

}  // namespace

nlohmann::ordered_json DriverStats::ToJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Each counter is loaded separately, so values in one status may stem from slightly different
  // moments.
  VisitDriverCounters(*this, [&](const char* key, const Counter& c) { out[key] = c.load(); });
  out["cloud_stats"] = LinkedJson(cloud_stats);
  out["logutil_stats"] = LinkedJson(logutil_stats);
  out["restore_stats"] = LinkedJson(restore_stats);
  return out;
}

nlohmann::ordered_json CacheState::ToJson() const {
  return nlohmann::ordered_json{
      {"comment", comment},
      {"blockmap_file", blockmap_file},
      {"flush_errors", flush_errors},
      {"processed_data", processed_data},
      {"num_created_objects", num_created_objects},
      {"num_uploaded_objects", num_uploaded_objects},
      {"channel_wait_count", channel_wait_count},
      {"first_flush_error", first_flush_error},
      {"stats", stats != nullptr ? stats->ToJson() : nlohmann::ordered_json::object()},
  };
}

}  // namespace ruxo::brevon

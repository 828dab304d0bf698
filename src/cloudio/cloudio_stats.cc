/*
 * Copies the counters into a JSON object with a separate atomic load for each, so it can run while
 * other threads are counting.
 */
#include "cloudio/cloudio_stats.h"

namespace ruxo::cloudio {

nlohmann::ordered_json Stats::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // ordered_json keeps the order of insertion, so moving one of these lines changes the output.
  // The write time stands before the write size, the reverse of the reads.
  j["num_cloud_reads"] = num_cloud_reads.load();
  j["num_cloud_read_errors"] = num_cloud_read_errors.load();
  j["num_cloud_read_successful_retries"] = num_cloud_read_successful_retries.load();
  j["total_cloud_read_size"] = total_cloud_read_size.load();
  j["total_cloud_read_time_ns"] = total_cloud_read_time_ns.load();
  j["num_cloud_writes"] = num_cloud_writes.load();
  j["num_cloud_write_errors"] = num_cloud_write_errors.load();
  j["num_cloud_write_successful_retries"] = num_cloud_write_successful_retries.load();
  j["total_cloud_write_time_ns"] = total_cloud_write_time_ns.load();
  j["total_cloud_write_size"] = total_cloud_write_size.load();
  j["num_skipped_object_uploads"] = num_skipped_object_uploads.load();
  return j;
}

}  // namespace ruxo::cloudio

/*
 * Turns the live counters into a JSON object while other threads may still be updating them.
 * Members print in the order they are inserted, so moving a line changes the output; note that
 * reads list size before time, writes time before size.
 */
#include "cloudio/cloudio_stats.h"

namespace ruxo::cloudio {

nlohmann::ordered_json Stats::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["num_cloud_reads"] = NumCloudReads.load();
  j["num_cloud_read_errors"] = NumCloudReadErrors.load();
  j["num_cloud_read_successful_retries"] = NumCloudReadSuccessfulRetries.load();
  j["total_cloud_read_size"] = TotalCloudReadSize.load();
  j["total_cloud_read_time_ns"] = TotalCloudReadTimeNs.load();
  j["num_cloud_writes"] = NumCloudWrites.load();
  j["num_cloud_write_errors"] = NumCloudWriteErrors.load();
  j["num_cloud_write_successful_retries"] = NumCloudWriteSuccessfulRetries.load();
  j["total_cloud_write_time_ns"] = TotalCloudWriteTimeNs.load();
  j["total_cloud_write_size"] = TotalCloudWriteSize.load();
  j["num_skipped_object_uploads"] = NumSkippedObjectUploads.load();
  return j;
}

}  // namespace ruxo::cloudio

/*
 * Builds the retry settings by laying the given values over the defaults.
 */
#include "cloudio/cloudio_options.h"

namespace ruxo::cloudio {

namespace {
void Take(const std::map<std::string, int64_t>& values, const char* key, int64_t& field) {
  // Values are not range-checked here; CloudioUtil raises zero or negative ones to its minimum
  // where it uses them.
  if (auto it = values.find(key); it != values.end()) field = it->second;
}
}  // namespace

Options NewOptions(const std::map<std::string, int64_t>& values) {
  Options o;
  Take(values, "num_read_attempts", o.numReadAttempts);
  Take(values, "num_write_attempts", o.numWriteAttempts);
  Take(values, "read_retry_interval_secs", o.readRetryIntervalSecs);
  Take(values, "write_retry_interval_secs", o.writeRetryIntervalSecs);
  return o;
}

}  // namespace ruxo::cloudio

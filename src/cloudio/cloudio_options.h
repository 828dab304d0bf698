// Attempts and pauses of the cloud I/O utility.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace ruxo::cloudio {

struct Options {
  int64_t numReadAttempts = 3;
  int64_t numWriteAttempts = 5;
  int64_t readRetryIntervalSecs = 5;
  // Upper bound of the random pause after a failed upload attempt.
  int64_t writeRetryIntervalSecs = 30;
};

// Reads "num_read_attempts", "num_write_attempts", "read_retry_interval_secs"
// and "write_retry_interval_secs"; a present key is taken unchanged, an
// absent one keeps its default (3, 5, 5, 30).
Options NewOptions(const std::map<std::string, int64_t>& values);

}  // namespace ruxo::cloudio

// Attempts and pauses of the cloud I/O utility.
#pragma once

#include <cstdint>

namespace ruxo::cloudio {

struct Options {
  int64_t num_read_attempts = 3;
  int64_t num_write_attempts = 5;
  // Pause after a failed read attempt.
  int64_t read_retry_interval_secs = 5;
  // Upper bound of the random pause after a failed upload attempt.
  int64_t write_retry_interval_secs = 30;
};

}  // namespace ruxo::cloudio

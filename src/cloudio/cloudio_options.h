// Attempts and pauses of the cloud I/O utility.
#pragma once

#include <cstdint>

namespace ruxo::cloudio {

struct Options {
  int64_t numReadAttempts = 3;
  int64_t numWriteAttempts = 5;
  // Pause after a failed read attempt.
  int64_t readRetryIntervalSecs = 5;
  // Upper bound of the random pause after a failed upload attempt.
  int64_t writeRetryIntervalSecs = 30;
};

}  // namespace ruxo::cloudio

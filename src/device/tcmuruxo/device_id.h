// Device ids: the current time in whole seconds since 1970 plus a
// non-negative 63-bit pseudo-random number from a process-wide source that
// is never seeded (the time makes ids of different runs differ). The sum
// wraps modulo 2^64 into the signed range.
#pragma once

#include <cstdint>

namespace ruxo::tcmuruxo {

int64_t FormDeviceId(uint64_t unix_seconds, uint64_t random63);

// A new id from the clock and the process-wide source.
int64_t NewDeviceId();

}  // namespace ruxo::tcmuruxo

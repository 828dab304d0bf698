// The printspacemap report: every range of a spacemap file, then totals and
// statistics of the allocated and the freed ranges.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace ruxo::blockmap {

// Writes to `out` (not owned). Failed writes are ignored. A read failure is
// returned after the range lines before it, without the totals.
Error PrintSpacemap(int out, const std::string& spacemapFile, uint32_t blockSize,
                    uint64_t deviceSize, uint64_t cacheSize);

}  // namespace ruxo::blockmap

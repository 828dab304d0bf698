// A dump that can be read only once (a pipe) is copied into an unnamed
// temporary file first, so that the trim can read it twice: once for where
// every metaslab starts, once for their ranges.
#pragma once

#include <string>

#include "common/error.h"
#include "common/fileio.h"

namespace ruxo::korbel {

// Copies what is left to read of `fd` into a new file in `dir` that is
// removed at once (it goes with its descriptor); returns that file,
// positioned at its start. Costs as much space in `dir` as the dump holds.
Result<UniqueFd> SpoolToTempFile(int fd, const std::string& dir);

}  // namespace ruxo::korbel

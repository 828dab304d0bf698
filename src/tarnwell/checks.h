// Checks of the settings after the argument scan, before anything is opened.
#pragma once

#include "tarnwell/run_error.h"
#include "tarnwell/settings.h"

namespace ruxo::tarnwell {

// Iterations or a generated input without count, then what the run cannot
// serve: a missing if= or of=, a generated block size the pattern routine
// cannot fill, and byte spans (count, skip or seek times a block size) beyond
// the largest file offset.
RunError CheckSettings(const Settings& s);

// records x block size + 1 when it stays within the largest file offset.
bool SpanFits(uint64_t records, uint64_t block_size, uint64_t* span);

}  // namespace ruxo::tarnwell

// The key=value argument scan.
#pragma once

#include "common/error.h"
#include "tarnwell/settings.h"

namespace ruxo::tarnwell {

// Fills `settings` from argv[1..argc-1]; a later key overrides an earlier one.
// The error's text is the complete message for standard error.
Error scanargs(int argc, const char* const* argv, Settings* settings);

}  // namespace ruxo::tarnwell

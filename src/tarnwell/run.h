// The whole run of tarnwell: arguments, checks, opening, passes, totals.
#pragma once

namespace ruxo::tarnwell {

// Returns the exit status.
int Run(int argc, char** argv);

}  // namespace ruxo::tarnwell

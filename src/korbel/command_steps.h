// The steps of each korbel command, after its flags were parsed. Each
// returns the error whose text is the run's fatal line, or success.
#pragma once

#include "common/error.h"
#include "korbel/command_run.h"

namespace ruxo::korbel {

// Reports (steps_reports.cc).
Error RunStat(CommandRun& run);
Error RunPrintbin(CommandRun& run);
Error RunPrintobj(CommandRun& run);
Error RunPrintdupes(CommandRun& run);

// Test data (steps_gentestdata.cc).
Error RunGentestdata(CommandRun& run);

}  // namespace ruxo::korbel

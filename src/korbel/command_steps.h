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
Error RunPrintspacemap(CommandRun& run);

// Block map rewrites (steps_rewrite.cc).
Error RunDedupe(CommandRun& run);
Error RunMergedata(CommandRun& run);
Error RunCondense(CommandRun& run);

// Record index commands and block map checks (steps_index.cc).
Error RunCreatesparse(CommandRun& run);
Error RunTruncate(CommandRun& run);
Error RunVerifydb(CommandRun& run);
Error RunCmpobjectmap(CommandRun& run);

// Metaslab trim (steps_trim.cc).
Error RunTrim(CommandRun& run);

// Test data (steps_gentestdata.cc).
Error RunGentestdata(CommandRun& run);

}  // namespace ruxo::korbel

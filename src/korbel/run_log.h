// The log file of one korbel run: "korbel_" + nine random digits + ".txt" in
// a log directory, mode 0600, lines with date, time and source position.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/logger.h"

namespace ruxo::korbel {

// The directory the installed program logs to.
inline constexpr const char kRunLogDir[] = "/opt/pellux/log";

// Creates the run log in `dir` and announces its path ("Logfile: ...") on
// the process log. Each failure is told on the process log too, by the step
// that failed ("ERR: TempFile() failed: ...", "ERR: Rename() failed: ...",
// "ERR: Failed to open log file: ...").
Result<std::unique_ptr<LineLogger>> OpenRunLog(const std::string& dir);

}  // namespace ruxo::korbel

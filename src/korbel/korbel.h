// The korbel program: one block map command per run (see commands.h).
#pragma once

#include <string>

namespace ruxo::korbel {

// Exit statuses of a run.
enum ExitStatus : int {
  kExitDone = 0,
  kExitFailed = 1,      // no command, a command's fatal error
  kExitUnknown = 2,     // a command word or flag korbel does not know
  kExitNoRunLog = 3,    // the run log could not be set up
};

// Runs the command of argv, with its run log in `logDir`. Returns the exit
// status, except that a help request or a flag error ends the process
// (statuses 0 and 2).
int Main(int argc, char** argv, const std::string& logDir);

}  // namespace ruxo::korbel

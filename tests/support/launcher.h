// Runs a child program in a view of the file system of its own, through the
// launcher ctest runs every test with (tests/support/test_launcher.cc).
#pragma once

#include <string>
#include <vector>

#include "support/subprocess.h"

namespace ruxo::testing {

// A folder mounted over another in the child's view.
struct ViewBind {
  std::string from;
  std::string to;
};

// Runs `command` (the program, then its arguments) with standard input
// `input` in a private mount namespace where `binds` are mounted, in
// `workDir`, under `limits`. The launcher's own failures end with status 125
// and a line on standard error.
ProcessResult RunInPrivateView(const std::vector<ViewBind>& binds, const std::string& workDir,
                               const std::vector<std::string>& command,
                               const std::string& input = "", const ProcessLimits& limits = {});

}  // namespace ruxo::testing

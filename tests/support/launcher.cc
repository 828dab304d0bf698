/*
 * Flattens the binds, working directory and command into one argument list and runs the launcher
 * program with it, passing its result straight back.
 */
#include "support/launcher.h"

namespace ruxo::testing {

ProcessResult RunInPrivateView(const std::vector<ViewBind>& binds, const std::string& workDir,
                               const std::vector<std::string>& command, const std::string& input,
                               const ProcessLimits& limits) {
  std::vector<std::string> args;
  for (const ViewBind& b : binds) {
    args.push_back("--bind");
    args.push_back(b.from + ":" + b.to);
  }
  if (!workDir.empty()) {
    args.push_back("--chdir");
    args.push_back(workDir);
  }
  // Ends the launcher's own options, since `command` may hold a `--world` itself.
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  return RunProcess(RUXO_TEST_LAUNCHER, args, input, limits);
}

}  // namespace ruxo::testing

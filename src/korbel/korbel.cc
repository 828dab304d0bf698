/*
 * Takes one command from its word in argv to an exit status: look the word up, open the run log,
 * parse the flags, run, finish. Each step that fails returns before the next one starts.
 */
#include "korbel/korbel.h"

#include <unistd.h>

#include <vector>

#include "common/flags.h"
#include "common/logger.h"
#include "common/quote.h"
#include "korbel/command_run.h"
#include "korbel/command_word.h"
#include "korbel/commands.h"
#include "korbel/run_log.h"
#include "korbel/usage.h"

namespace ruxo::korbel {

int Main(int argc, char** argv, const std::string& logDir) {
  if (argc < 2) {
    PrintUsage(argc > 0 ? argv[0] : "korbel");
    return kExitFailed;
  }
  const std::string word = LowerCommandWord(argv[1]);
  const Command* command = FindCommand(word);
  if (command == nullptr) {
    RUXO_PLOG("%s is not valid command.\n", QuoteText(word).c_str());
    return kExitUnknown;
  }
  // Opened only after the word is known, so a mistyped command creates no log file.
  auto log = OpenRunLog(logDir);
  if (!log.ok()) return kExitNoRunLog;
  LineLogger& runLog = *log.value;

  Options opt;
  FlagSet flags(word);
  if (command->common_flags) DefineCommonFlags(flags, opt);
  command->define_flags(flags, opt);
  // argc is at least 2 here, so argv + 2 is at most the end of the arguments and the list may be
  // empty.
  flags.ParseOrExit(std::vector<std::string>(argv + 2, argv + argc), STDERR_FILENO);

  CommandRun run(opt, flags.Args(), runLog);
  if (Error err = command->run(run); err) {
    if (!run.failureTold()) RUXO_LOGF(runLog, "%s", err.c_str());
    return kExitFailed;
  }
  run.Finish();
  return kExitDone;
}

}  // namespace ruxo::korbel

// The fourteen korbel commands: the flags each registers and its steps.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/flags.h"
#include "korbel/command_run.h"
#include "korbel/options.h"

namespace ruxo::korbel {

struct Command {
  std::string_view word;
  // False only for gentestdata, whose flag set holds its own flags alone.
  bool common_flags;
  void (*define_flags)(FlagSet& flags, Options& opt);
  Error (*run)(CommandRun& run);
};

// The command of a lower-case word; null when there is none.
const Command* FindCommand(std::string_view word);

}  // namespace ruxo::korbel

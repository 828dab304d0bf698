// The steps of each korbel command, after its flags were parsed.
#pragma once

#include "common/error.h"
#include "korbel/command_run.h"

namespace ruxo::korbel {

}  // namespace ruxo::korbel

// The text korbel prints when it is started without a command.
#pragma once

#include <string>

namespace ruxo::korbel {

// Writes the usage lines through the process log, one line each.
void PrintUsage(const std::string& program);

}  // namespace ruxo::korbel

// The help, try-help and version texts.
#pragma once

#include <string>

namespace ruxo::tarnwell {

std::string HelpText(const std::string& program_name);
std::string TryHelpLine(const std::string& program_name);
std::string VersionLine(const std::string& program_name);

}  // namespace ruxo::tarnwell

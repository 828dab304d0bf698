// The command word as korbel compares and shows it.
#pragma once

#include <string>
#include <string_view>

namespace ruxo::korbel {

// Lower case, letters outside ASCII included; a byte that is not valid UTF-8
// becomes U+FFFD.
std::string LowerCommandWord(std::string_view word);

}  // namespace ruxo::korbel

// Quoting of outside text for messages: double quotes around it, with
// backslash escapes for quotes, backslashes, bytes that are not valid UTF-8
// and characters that cannot be printed (as Go's %q shows a string).
#pragma once

#include <string>
#include <string_view>

namespace ruxo {

std::string QuoteText(std::string_view text);

}  // namespace ruxo

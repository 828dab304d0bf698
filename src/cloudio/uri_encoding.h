// Percent-encoding of request paths, as both stores sign them.
#pragma once

#include <string>
#include <string_view>

namespace ruxo::cloudio {

// Every byte but the unreserved A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex);
// "/" is kept when keep_slash is true.
std::string UriEncode(std::string_view text, bool keep_slash);

}  // namespace ruxo::cloudio

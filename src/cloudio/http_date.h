// Time stamps of the store protocols.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ruxo::cloudio {

using SystemTime = std::chrono::system_clock::time_point;

// "20130524T000000Z" (UTC), the request time of Signature Version 4.
std::string AmzDate(SystemTime t);

// "Fri, 24 May 2013 00:00:00 GMT", the HTTP date (RFC 7231 IMF-fixdate).
std::string HttpDate(SystemTime t);

// "Mon Jan  2 15:04:05 MST 2006" in local time (the day right-aligned).
std::string UnixDateLocal(SystemTime t);

// Parses an IMF-fixdate; nothing for any other text.
std::optional<SystemTime> ParseHttpDate(std::string_view text);

}  // namespace ruxo::cloudio

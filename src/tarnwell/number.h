// Numbers of the command line: decimal, with an optional multiplicative
// suffix (b 512, k 1024, m 2^20, g 2^30) and "x" products such as 2kx3.
#pragma once

#include <cstdint>

namespace ruxo::tarnwell {

// Sets *invalid (and returns 0) for text it cannot read, and for a suffix or
// a product that does not fit 64 bits.
uint64_t parse_integer(const char* text, bool* invalid);

// parse_integer for sizes and counts: a minus sign, which parse_integer
// wraps into a huge value (iterations=-5 would run 4294967291 passes), makes
// the text invalid too.
uint64_t parse_count(const char* text, bool* invalid);

}  // namespace ruxo::tarnwell

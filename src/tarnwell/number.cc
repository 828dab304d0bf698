#include "tarnwell/number.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace ruxo::tarnwell {

namespace {
bool EndsNumber(char c) { return c == '\0' || c == ' '; }
}  // namespace

uint64_t parse_integer(const char* text, bool* invalid) {
  char* p = nullptr;
  // The system's conversion: leading blanks and a sign are accepted, a minus
  // sign wraps and an overflow saturates.
  uint64_t n = std::strtoull(text, &p, 10);
  int shift = 0;
  switch (*p) {
    case '\0':
    case ' ':
      return n;
    case 'b': case 'B': shift = 9; break;
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    case 'x': case 'X': break;
    default:
      *invalid = true;
      return 0;
  }
  if (shift != 0) {
    // Tested before the shift, which would drop the high bits silently.
    if (n > (std::numeric_limits<uint64_t>::max() >> shift)) {
      *invalid = true;
      return 0;
    }
    n <<= shift;
    ++p;
  }
  if (*p == 'x' || *p == 'X') {
    // For 2kx3, n is 2048 here, the call returns 3 and the result is 6144.
    uint64_t factor = parse_integer(p + 1, invalid);
    if (*invalid) return 0;
    if (factor != 0 && n > std::numeric_limits<uint64_t>::max() / factor) {
      *invalid = true;
      return 0;
    }
    return n * factor;
  }
  if (!EndsNumber(*p)) {
    *invalid = true;
    return 0;
  }
  return n;
}

uint64_t parse_count(const char* text, bool* invalid) {
  // A number or a factor of a product can only hold a minus as its sign.
  if (std::strchr(text, '-') != nullptr) {
    *invalid = true;
    return 0;
  }
  return parse_integer(text, invalid);
}

}  // namespace ruxo::tarnwell

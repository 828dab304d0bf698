// Decimal signed 64-bit integers as device ids arrive in texts: an optional
// sign, then decimal digits only. Errors name the text and tell a syntax
// error from a range error, e.g.
//   strconv.ParseInt: parsing "abc": invalid syntax
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace ruxo::tcmuruxo {

Result<int64_t> ParseDecimalInt64(std::string_view text);

}  // namespace ruxo::tcmuruxo

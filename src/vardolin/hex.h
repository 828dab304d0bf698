// Hex text of the encrypted form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruxo::vardolin {

// Lower-case digits, two per byte, appended to `out`.
void AppendHex(const uint8_t* data, size_t len, std::string* out);

// Decodes pair by pair from the start (either case) and stops at the first
// pair that is not two hex digits or at a lone last character.
std::vector<uint8_t> DecodeHexPrefix(std::string_view text);

}  // namespace ruxo::vardolin

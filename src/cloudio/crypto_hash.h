// Hashes, MACs and encodings that request signing needs (OpenSSL).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ruxo::cloudio {

// Lower-case hex of the bytes.
std::string HexEncode(std::span<const uint8_t> bytes);

// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);
std::string Sha256Hex(std::span<const uint8_t> data);

// Lower-case hex SHA-256 of the first `size` bytes of the open file `fd`,
// read with pread from offset 0.
Result<std::string> Sha256HexOfFile(int fd, int64_t size);

// Raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string HmacSha256(std::string_view key, std::string_view data);

std::string Base64Encode(std::string_view bytes);
// Standard alphabet with padding; anything else fails.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace ruxo::cloudio

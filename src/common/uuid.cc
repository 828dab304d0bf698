/*
 * Wraps libuuid's generation, parsing and printing around a plain 16-byte array, and adds a hash
 * for use as a container key.
 */
#include "common/uuid.h"

#include <uuid/uuid.h>

#include <cstring>

namespace ruxo {

Uuid Uuid::NewRandom() {
  Uuid u;
  uuid_generate_random(u.bytes.data());
  return u;
}

Result<Uuid> Uuid::Parse(std::string_view text) {
  if (text.size() != 36) {
    return Error::Format("invalid UUID length: %zu", text.size());
  }
  // uuid_parse needs a NUL-terminated string, which a string_view does not promise; the length
  // check above makes the fixed-size copy fit.
  char buf[37];
  std::memcpy(buf, text.data(), 36);
  buf[36] = '\0';
  Uuid u;
  if (uuid_parse(buf, u.bytes.data()) != 0) {
    return Error::New("invalid UUID format");
  }
  return u;
}

Uuid Uuid::FromBytes(const uint8_t* p) {
  Uuid u;
  std::memcpy(u.bytes.data(), p, 16);
  return u;
}

std::string Uuid::String() const {
  char buf[37];
  uuid_unparse_lower(bytes.data(), buf);
  return std::string(buf, 36);
}

bool Uuid::IsNil() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

size_t UuidHash::operator()(const Uuid& u) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  // Multiplying one half keeps the order of the halves significant; a plain XOR would give 0
  // whenever both halves are equal.
  return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

}  // namespace ruxo

// Big-endian integers of 1 to 8 bytes, as the persistent formats store them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ruxo::be {

// Writes the low `width` bytes (1..8) of v, most significant first.
inline void PutUint(uint8_t* p, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) {
    p[width - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// Reads `width` bytes (1..8) as an unsigned big-endian number.
inline uint64_t GetUint(const uint8_t* p, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

inline void PutU16(uint8_t* p, uint16_t v) { PutUint(p, v, 2); }
inline void PutU32(uint8_t* p, uint32_t v) { PutUint(p, v, 4); }
inline void PutU64(uint8_t* p, uint64_t v) { PutUint(p, v, 8); }
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(GetUint(p, 2)); }
inline uint32_t GetU32(const uint8_t* p) { return static_cast<uint32_t>(GetUint(p, 4)); }
inline uint64_t GetU64(const uint8_t* p) { return GetUint(p, 8); }

}  // namespace ruxo::be

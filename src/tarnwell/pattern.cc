#include "tarnwell/pattern.h"

#include <algorithm>
#include <cstring>

namespace ruxo::tarnwell {

namespace {

struct Level {
  int32_t span_blocks;  // span g in block sizes
  int32_t pieces;       // piece f = g / pieces
  int32_t period;       // P
  int32_t repeat;       // e
};

Level LevelOf(int type) {
  switch (type) {
    case 2: return {1, 56, 24000, 5};
    case 5: return {2, 4, 75000, 100};
    default: return {2, 2, 100000, 600};
  }
}

// Copies n bytes, but stops at the first zero byte of the source and pads
// the rest of the n bytes with zeros.
void CopyPiece(uint8_t* out, const uint8_t* src, size_t n) {
  const void* zero = std::memchr(src, 0, n);
  size_t len = zero == nullptr ? n : static_cast<size_t>(static_cast<const uint8_t*>(zero) - src);
  std::memcpy(out, src, len);
  std::memset(out + len, 0, n - len);
}

}  // namespace

int PatternType(InputKind kind) {
  switch (kind) {
    case InputKind::kRandLow: return 2;
    case InputKind::kRandMed: return 5;
    case InputKind::kRandHigh: return 10;
    default: return 0;
  }
}

std::string PatternRefusal(int type, uint64_t block_size) {
  const Level lv = LevelOf(type);
  if (block_size >= (uint64_t{1} << 30)) return "it must be below 1073741824 bytes";
  uint64_t piece = block_size * static_cast<uint64_t>(lv.span_blocks) / lv.pieces;
  if (piece == 0) {
    return "it must be at least " + std::to_string(lv.pieces / lv.span_blocks) + " bytes";
  }
  if (block_size % static_cast<uint64_t>(lv.period) == 0) {
    return "it must not be a multiple of " + std::to_string(lv.period) + " bytes";
  }
  if (type == 5 && block_size > static_cast<uint64_t>(lv.period) && block_size % 2 != 0) {
    return "above " + std::to_string(lv.period) + " bytes it must be even";
  }
  return {};
}

void genPseudoRand(uint64_t m, int type, const uint8_t* source, uint8_t* out, int32_t b,
                   Prng& prng) {
  const Level lv = LevelOf(type);
  const int32_t c = 2 * b;
  const int32_t g = lv.span_blocks * b;
  const int32_t f = g / lv.pieces;
  const int32_t len = b % lv.period;
  const int32_t h = g / f + (g % f != 0 ? 1 : 0);

  uint64_t repeat_index = 0;
  if (m % static_cast<uint64_t>(lv.repeat) == 0) repeat_index = m % static_cast<uint64_t>(g / len);
  const auto l = static_cast<int32_t>(repeat_index);

  int32_t pos = 0;
  while (pos + f < b && pos + len < b) {
    if (l != 0) {
      CopyPiece(out + pos, source + static_cast<size_t>(len) * l, static_cast<size_t>(len));
      pos += len;
    } else {
      CopyPiece(out + pos, source + static_cast<size_t>(f) * (prng.Next() % h),
                static_cast<size_t>(f));
      pos += f;
    }
  }

  // The tail: consecutive source bytes from a random piece start, zeros
  // included, wrapping to the source's beginning at its end.
  const int32_t start = f * (prng.Next() % h);
  if (pos < b - 1) {
    const auto n = static_cast<size_t>(b - 1 - pos);
    const size_t first = std::min(n, static_cast<size_t>(c - start));
    std::memcpy(out + pos, source + start, first);
    std::memcpy(out + pos + first, source, n - first);
  }
  out[b - 1] = 0;
}

}  // namespace ruxo::tarnwell

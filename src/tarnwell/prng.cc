/*
 * Expands one seed into four state words and steps them for each 64-bit output, which feeds byte
 * fills and bounded draws.
 */
#include "tarnwell/prng.h"

#include <cstring>

namespace ruxo::tarnwell {

namespace {
// k must be 1 to 63, since a shift by 64 is undefined.
uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint64_t SplitMix(uint64_t* x) {
  uint64_t z = (*x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
}  // namespace

Prng::Prng(uint64_t seed) {
  // Each call advances the seed, so even seed 0 cannot give the all-zero state, which would repeat
  // forever.
  for (auto& word : s_) word = SplitMix(&seed);
}

// xoshiro256**
uint64_t Prng::NextWord() {
  uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

void Prng::FillBytes(uint8_t* out, size_t len) {
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w = NextWord();
    std::memcpy(out + i, &w, 8);
  }
  if (i < len) {
    uint64_t w = NextWord();
    std::memcpy(out + i, &w, len - i);
  }
}

int32_t generaterandomvalue(Prng& prng, int32_t n) {
  int32_t sum = 0;
  // n = 40000 leaves 7233, so the sum is at most 32767 + 7232 = 39999.
  while (n > 32767) {
    n -= 32767;
    sum += prng.Next() % 32768;
  }
  if (n > 0) sum += prng.Next() % n;
  return sum;
}

}  // namespace ruxo::tarnwell

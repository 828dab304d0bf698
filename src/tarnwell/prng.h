// The process's pseudo-random source: a private generator (no lock, no
// library call per byte), seeded once. Not for anything secret.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ruxo::tarnwell {

class Prng {
 public:
  explicit Prng(uint64_t seed);

  // A draw from 0 to 2^31 - 1.
  int32_t Next() { return static_cast<int32_t>(NextWord() >> 33); }
  // Fills `len` bytes with the generator's output, eight bytes per step.
  void FillBytes(uint8_t* out, size_t len);

 private:
  uint64_t NextWord();
  uint64_t s_[4];
};

// A value from 0 to n - 1 (0 when n is 0), summed from draws of at most
// 32768 values each, so not uniform when n exceeds 32767.
int32_t generaterandomvalue(Prng& prng, int32_t n);

}  // namespace ruxo::tarnwell

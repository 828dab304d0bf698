// 64-bit values as four 16-bit limbs, least significant first, and the
// limb-wise random draw that picks skip and seek offsets.
#pragma once

#include <array>
#include <cstdint>

#include "tarnwell/prng.h"

namespace ruxo::tarnwell {

using Limbs = std::array<int32_t, 4>;

Limbs ToLimbs(uint64_t value);
uint64_t FromLimbs(const Limbs& limbs);

// a = a + b modulo 2^64.
void addcomponents(Limbs& a, const Limbs& b);
// a = a - b modulo 2^64.
void subcomponents(Limbs& a, const Limbs& b);
// The result of a subtraction that went below 0: the top limb's high bit.
bool IsNegative(const Limbs& a);

// A value below `bound` (0 for a bound of 0): one non-zero limb of the bound
// is picked at random; limbs below it are free, it is drawn strictly below
// the bound's, and limbs above it up to and including the bound's.
Limbs DrawBelow(Prng& prng, const Limbs& bound);

}  // namespace ruxo::tarnwell

// Blocks of the generated inputs randlow, randmed and randhigh: pseudo-random
// data with three different responses to compression.
#pragma once

#include <cstdint>
#include <string>

#include "tarnwell/prng.h"
#include "tarnwell/settings.h"

namespace ruxo::tarnwell {

// The type number of a pseudo-random input (2, 5 or 10); 0 for the others.
int PatternType(InputKind kind);

// Why genPseudoRand cannot fill blocks of `block_size` bytes of the given
// type, or empty when it can. Besides the sizes for which the routine has no
// defined output, randmed refuses odd sizes above its period, whose last
// piece would start too close to the end of the source.
std::string PatternRefusal(int type, uint64_t block_size);

// Fills `out` (b bytes) for record m of its pass from `source` (2b bytes).
// b must pass PatternRefusal.
void genPseudoRand(uint64_t m, int type, const uint8_t* source, uint8_t* out, int32_t b,
                   Prng& prng);

}  // namespace ruxo::tarnwell

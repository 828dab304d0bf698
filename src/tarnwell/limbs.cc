/*
 * Splits 64-bit values into 16-bit limbs held in 32-bit integers, which leaves room for a carry,
 * and adds, subtracts and draws random values limb by limb.
 */
#include "tarnwell/limbs.h"

namespace ruxo::tarnwell {

Limbs ToLimbs(uint64_t value) {
  Limbs out{};
  for (auto& limb : out) {
    limb = static_cast<int32_t>(value % 65536);
    value /= 65536;
  }
  return out;
}

uint64_t FromLimbs(const Limbs& limbs) {
  uint64_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 16 | static_cast<uint16_t>(limbs[i]);
  return v;
}

void addcomponents(Limbs& a, const Limbs& b) {
  int32_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    int32_t sum = a[i] + b[i] + carry;
    a[i] = sum & 0xffff;
    carry = sum >> 16;
  }
}

void subcomponents(Limbs& a, const Limbs& b) {
  Limbs negated{};
  // Two's complement: invert, then add 1. For 5 - 7 the low limb goes 0xfff8, 0xfff9, then 0xfffe,
  // and the upper limbs end as 0xffff.
  for (int i = 0; i < 4; ++i) negated[i] = 0xffff - b[i];
  addcomponents(negated, Limbs{1, 0, 0, 0});
  addcomponents(a, negated);
}

bool IsNegative(const Limbs& a) { return a[3] > 0x7fff; }

Limbs DrawBelow(Prng& prng, const Limbs& bound) {
  int nonzero[4];
  int count = 0;
  for (int p = 0; p < 4; ++p) {
    if (bound[p] != 0) nonzero[count++] = p;
  }
  Limbs out{};
  if (count == 0) return out;
  // A zero limb cannot be picked, as no value lies strictly below it.
  int q = nonzero[prng.Next() % count];
  for (int p = 0; p < 4; ++p) {
    if (p < q) {
      out[p] = generaterandomvalue(prng, 65536);
    } else if (p == q) {
      out[p] = generaterandomvalue(prng, bound[q]);
    } else {
      out[p] = generaterandomvalue(prng, bound[p] + 1);
    }
  }
  return out;
}

}  // namespace ruxo::tarnwell

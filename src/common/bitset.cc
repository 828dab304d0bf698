/*
 * Stores bit i in word i / 64 and treats words beyond the end as zero. Storage grows only when
 * needed, so equal sets can differ in word count.
 */
#include "common/bitset.h"

#include <algorithm>
#include <bit>

namespace ruxo {

void BitSet::Set(size_t i, bool value) {
  size_t w = i / 64;
  if (w >= words_.size()) {
    if (!value) return;
    words_.resize(w + 1, 0);
  }
  uint64_t mask = uint64_t{1} << (i % 64);
  if (value) {
    words_[w] |= mask;
  } else {
    words_[w] &= ~mask;
  }
}

size_t BitSet::Count() const {
  size_t n = 0;
  for (uint64_t w : words_) n += static_cast<size_t>(std::popcount(w));
  return n;
}

std::optional<size_t> BitSet::NextSet(size_t from) const {
  size_t w = from / 64;
  if (w >= words_.size()) return std::nullopt;
  // Drops the bits below from in its word: for 70, bits 64 to 69.
  uint64_t cur = words_[w] & (~uint64_t{0} << (from % 64));
  while (true) {
    if (cur != 0) return w * 64 + static_cast<size_t>(std::countr_zero(cur));
    if (++w >= words_.size()) return std::nullopt;
    cur = words_[w];
  }
}

size_t BitSet::Len() const {
  for (size_t w = words_.size(); w > 0; --w) {
    if (words_[w - 1] != 0) {
      // A lone word of value 8 has 60 leading zeros, giving 64 - 60 = 4.
      return (w - 1) * 64 + 64 - static_cast<size_t>(std::countl_zero(words_[w - 1]));
    }
  }
  return 0;
}

void BitSet::Fill(size_t n) {
  words_.assign(std::max(words_.size(), (n + 63) / 64), 0);
  size_t full = n / 64;
  for (size_t i = 0; i < full; ++i) words_[i] = ~uint64_t{0};
  // For n = 70 this sets the low six bits of word 1. For a multiple of 64, words_[full] may not
  // exist.
  if (n % 64 != 0) words_[full] = (uint64_t{1} << (n % 64)) - 1;
}

// Masks only the last word, so the storage must already be sized for num_bits.
void BitSet::Trim(size_t num_bits) {
  if (num_bits % 64 != 0 && !words_.empty()) {
    words_.back() &= (uint64_t{1} << (num_bits % 64)) - 1;
  }
}

bool BitSet::operator==(const BitSet& other) const {
  const auto& a = words_.size() >= other.words_.size() ? words_ : other.words_;
  const auto& b = words_.size() >= other.words_.size() ? other.words_ : words_;
  for (size_t i = 0; i < a.size(); ++i) {
    uint64_t bw = i < b.size() ? b[i] : 0;
    if (a[i] != bw) return false;
  }
  return true;
}

}  // namespace ruxo

// A bit set of any length that grows on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ruxo {

class BitSet {
 public:
  BitSet() = default;
  explicit BitSet(size_t num_bits) { Resize(num_bits); }

  // Number of bits addressable without growing (a multiple of 64 or more).
  size_t Capacity() const { return words_.size() * 64; }
  void Resize(size_t num_bits) { words_.resize((num_bits + 63) / 64, 0); Trim(num_bits); }

  void Set(size_t i, bool value = true);
  void Clear(size_t i) { Set(i, false); }
  bool Test(size_t i) const {
    size_t w = i / 64;
    return w < words_.size() && ((words_[w] >> (i % 64)) & 1U) != 0;
  }

  // Number of set bits.
  size_t Count() const;
  // The first set bit at or after `from`.
  std::optional<size_t> NextSet(size_t from) const;
  // One past the highest set bit; 0 when no bit is set.
  size_t Len() const;
  bool Any() const { return Len() != 0; }

  void ClearAll() { words_.assign(words_.size(), 0); }
  // Sets bits [0, n) and clears all others.
  void Fill(size_t n);

  // Word access for bulk conversion: word w holds bits [64w, 64w + 64),
  // bit i at (i % 64). SetWord grows the set as needed.
  size_t NumWords() const { return words_.size(); }
  uint64_t Word(size_t w) const { return w < words_.size() ? words_[w] : 0; }
  void SetWord(size_t w, uint64_t value) {
    if (w >= words_.size()) {
      if (value == 0) return;
      words_.resize(w + 1, 0);
    }
    words_[w] = value;
  }

  // Sets equal when the same bits are set, whatever their capacities.
  bool operator==(const BitSet& other) const;

 private:
  void Trim(size_t num_bits);
  std::vector<uint64_t> words_;
};

}  // namespace ruxo

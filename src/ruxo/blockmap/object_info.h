// One object record of a binary block map file: which positions of an object
// hold blocks (the bitmap) and which device block each used position holds.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "common/bitset.h"
#include "common/error.h"
#include "common/uuid.h"

namespace ruxo::blockmap {

struct ObjectInfo {
  Uuid object_id;
  uint32_t total_num_blocks = 0;  // positions the record describes
  uint32_t used_num_blocks = 0;   // positions in use = block numbers listed
  std::array<uint8_t, 32> hash{};
  std::string object_dir;  // at most 255 bytes
  bool owned = false;
  BitSet bitmap;                     // bit i set: position i holds a block
  std::vector<uint64_t> used_blocks;  // block numbers in position order
  uint32_t num_ranges = 0;            // runs of a version 2 block field

  // Replaces the bitmap: positions [0, numBits) become val (0 or 1), all
  // others clear.
  void FillBitmap(uint32_t numBits, uint32_t val);
  // Sets each listed position of the bitmap to val (0 or 1).
  void SetBits(uint32_t val, std::initializer_list<uint32_t> positions);
  void SetBits(uint32_t val, std::span<const uint32_t> positions);

  // Decodes a stored block field (the bytes right after the bitmap) into
  // used_blocks. used_num_blocks, and for version 2 num_ranges and
  // total_num_blocks, must be set. indexBytes must be 1..8, and for version 2
  // rangeBytes 1..4. Version 1 reads used_num_blocks block numbers; any other
  // version reads num_ranges runs and leaves trailing entries 0 when the runs
  // hold fewer blocks than used_num_blocks. A corrupt field (too short, more
  // blocks in runs than used_num_blocks, more used than total positions) is an
  // error and leaves the record unchanged.
  Error ParseData(std::span<const uint8_t> data, uint8_t indexBytes, uint8_t rangeBytes,
                  uint8_t version);

  // Compares object_id, total_num_blocks, used_num_blocks, hash, object_dir, owned,
  // bitmap and used_blocks in that order; the first difference gives false
  // with "<field> does not match: <a>, <b>". num_ranges is not compared.
  Result<bool> Equals(const ObjectInfo& other) const;
};

}  // namespace ruxo::blockmap

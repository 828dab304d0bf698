// The on-disk form of an object record: fixed part, bitmap, block field.
//
//   0   16  ObjectId          56  256 ObjectDir, NUL-padded
//   16  4   TotalNumBlocks    312 1   Owned
//   20  4   UsedNumBlocks     313 4   NumRanges (version 2 only)
//   24  32  Hash              then B = ⌈TotalNumBlocks ÷ 8⌉ bitmap bytes,
//                             then the block field.
//
// Version 1 selects the version 1 layout; every other version is read and
// written as version 2. All sizes are 64-bit so that hostile counts cannot
// wrap.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bitset.h"
#include "common/error.h"
#include "ruxo/blockmap/object_info.h"

namespace ruxo::blockmap {

// 313 for version 1, else 317.
uint64_t ObjectFixedPartSize(uint8_t version);
// ⌈totalNumBlocks ÷ 8⌉.
uint64_t BitmapBytes(uint32_t totalNumBlocks);
// Length of the stored block field: version 1 used_num_blocks × indexBytes,
// else num_ranges × (indexBytes + rangeBytes).
uint64_t BlockFieldBytes(const ObjectInfo& object, uint8_t indexBytes, uint8_t rangeBytes,
                         uint8_t version);

// Decodes the fixed part (ObjectFixedPartSize(version) bytes) into a record
// without bitmap and blocks; num_ranges stays 0 for version 1. owned is true
// for any non-zero byte.
Result<ObjectInfo> DecodeObjectFixedPart(std::span<const uint8_t> data, uint8_t version);

// The bitmap as a big-endian number: position i is bit (i mod 8) of byte
// B − 1 − ⌊i ÷ 8⌋.
BitSet DecodeBitmap(std::span<const uint8_t> data);
// Writes the bitmap into out.size() bytes; fails when a position at or above
// 8 × out.size() is set.
Error EncodeBitmap(const BitSet& bitmap, std::span<uint8_t> out);

// Encodes a whole record into two buffers (replacing their contents): the
// fixed part with the bitmap, and the block field. Version 2 turns runs of
// consecutive block numbers into (first, length) pairs; a run longer than
// rangeBytes can count is split. Fails without output when object_dir is
// longer than 255 bytes, the bitmap does not fit B bytes, or used_blocks does
// not hold used_num_blocks entries.
Error EncodeObjectRecord(const ObjectInfo& object, uint8_t indexBytes, uint8_t rangeBytes,
                         uint8_t version, std::vector<uint8_t>& fixedPart,
                         std::vector<uint8_t>& blockField);

}  // namespace ruxo::blockmap

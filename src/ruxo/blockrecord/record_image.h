// Record images as the record file stores them in a slot (record_codec.h):
// listing their blocks, checking them, and rebuilding them without removed
// blocks. Used by tools that rewrite slots in place, outside RecordManager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace ruxo::blockrecord {

// Refuses an image that cannot be walked safely as the slot of record
// `recordId`: runs that do not fit in its bytes, more runs than a record has
// blocks, runs outside the record's block numbers, or runs out of ascending
// order or overlapping (the record file writes them ascending).
Error CheckRecordImage(std::span<const uint8_t> image, uint64_t recordId,
                       uint64_t numBlocksInRecord);

struct RecordBlocks {
  size_t image_size = 0;  // 4 + 24 x runs; 0 for an image without runs
  size_t num_blocks = 0;  // block numbers written
};

// Writes the block numbers of the image's runs, in stored order, to
// blockNums; stops at the end of either span.
RecordBlocks GetBlocksForRecord(std::span<const uint8_t> image, std::span<uint64_t> blockNums);

// Rebuilds image into out without the blocks whose entry in blockNums is 0
// (block 0 is never stored): consecutive kept blocks at consecutive offsets
// of one object share a run. Each kept block must be one of the image's,
// whose runs are ascending (CheckRecordImage). Returns the new image's size,
// 0 when no block is left (then nothing is written). out must hold 4 + 24
// bytes per kept block.
Result<size_t> SerializeRecord(std::span<const uint8_t> image, std::span<uint8_t> out,
                               std::span<const uint64_t> blockNums, uint32_t bsize);

}  // namespace ruxo::blockrecord

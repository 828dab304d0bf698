// Settings of a record file trim: text keys to integers. The trim driver
// fills the absent keys with defaults; record trimming reads the record
// file's geometry from them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/error.h"

namespace ruxo::blockmap {

using TrimSettings = std::map<std::string, int64_t>;

inline constexpr char kBlockSizeSetting[] = "blockSize";
inline constexpr char kNumMaxMetaslabBlocksSetting[] = "numMaxMetaslabBlocks";
inline constexpr char kNumBlocksInRecordSetting[] = "numBlocksInRecord";
inline constexpr char kMaxRecordSizeSetting[] = "maxRecordSize";

struct RecordGeometry {
  uint64_t num_blocks_in_record = 0;
  uint64_t max_record_size = 0;  // slot size in bytes
  uint32_t bsize = 0;
};

// The record file geometry of settings: all three keys present, the block
// size and blocks per record from 1 to 2^32 - 1, and a slot large enough for
// a record's every block (a smaller one would let rewritten records spill
// into the next slot).
Result<RecordGeometry> ReadRecordGeometry(const TrimSettings& settings);

}  // namespace ruxo::blockmap

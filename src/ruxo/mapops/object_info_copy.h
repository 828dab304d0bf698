// A copy of a stored object record, filtered against an exclusion index: the
// step of dedupe, merge and condense that drops the blocks that have moved.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"
#include "ruxo/blockmap/index.h"
#include "ruxo/blockmap/object_info.h"

namespace ruxo::blockmap {

struct CopiedObject {
  ObjectInfo object;
  int64_t overridden = 0;  // used positions the exclusion index took away
};

// A new record from the stored one `source`, whose block field is `data` (as
// ObjectInfo::ParseData takes it). Without an exclusion index every used
// position is kept. With one, a used position i keeps its block only where
// the index places that block in this object at byte offset offsets[i];
// every other position is cleared and counted as overridden. num_ranges of the
// copy is 0 (the writer recomputes runs). Fails on a corrupt block field, a
// failed lookup, a block number 0, more used positions than listed blocks, or
// a used position past the end of `offsets`. Leaves `source` unchanged and
// shares nothing but the index, so copies may run side by side.
Result<CopiedObject> CopyObject(const ObjectInfo& source, std::span<const uint8_t> data,
                                uint8_t indexBytes, uint8_t rangeBytes, uint8_t version,
                                Index* exclusionIndex, std::span<const uint32_t> offsets);

}  // namespace ruxo::blockmap

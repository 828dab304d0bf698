// Synthetic block map files, so that the block map operations can be run
// without a real device: every object full, every block listed once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "ruxo/blockmap/block_map.h"
#include "ruxo/blockmap/object_info.h"

namespace ruxo::blockmap {

struct GeneratedBlockMap {
  BlockMap header;
  std::vector<ObjectInfo> objects;
};

// Writes `path` with numObjects records of numBlocksPerObject used blocks
// each, all in one random object directory. Record i holds the blocks
// blockOffset + numBlocksPerObject × i + j + 1 for j < numBlocksPerObject,
// taken modulo 2^32. The header describes a device of 2^64 − 1 bytes with
// 4 KiB blocks and objects of numBlocksPerObject blocks (the object size
// also modulo 2^32).
Result<GeneratedBlockMap> GenerateTestBlockmap(const std::string& path, uint32_t numObjects,
                                               uint32_t numBlocksPerObject, uint32_t blockOffset,
                                               uint8_t version, bool markAsDedupe);

// Writes `path` with a header as above for `objectDir` and then `objects` in
// order. A failing record ends the file after the records before it.
Result<GeneratedBlockMap> GenerateTestBlockmapWithObjects(const std::string& path,
                                                          const std::string& objectDir,
                                                          std::vector<ObjectInfo> objects,
                                                          uint32_t numBlocksPerObject,
                                                          uint8_t version, bool markAsDedupe);

}  // namespace ruxo::blockmap

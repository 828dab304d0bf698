// The block index: for a device's block number, the object and byte offset
// that hold it, and the registration of new objects' blocks. RecordIndex
// (record_index.h) is its implementation over the index store and the
// record file.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/uuid.h"
#include "ruxo/blockmap/locations.h"
#include "ruxo/blockmap/object_info.h"

namespace ruxo::blockmap {

class Index {
 public:
  virtual ~Index() = default;

  // Registers an object directory; every call takes a new pointer.
  virtual Result<uint32_t> AddObjectDir(const std::string& objectDir) = 0;
  virtual uint32_t BlockSize() const = 0;
  // After Close the index may not be used again.
  virtual Error Close() = 0;
  // Removes the locations of count blocks from blocknum, keeping those that
  // exclusionIndex (another index, or null) finds; returns how many it removed.
  virtual Result<int64_t> DeleteBlockRange(uint64_t blocknum, uint32_t count,
                                           Index* exclusionIndex) = 0;
  // found = false without an error when the block has no location.
  virtual Lookup<BlockLocation> Get(uint64_t blocknum) = 0;
  // Visits the locations of `count` blocks from `first` in order, with null
  // for a block that has none; the first error ends the walk. The answers
  // equal Get's, but a run of blocks shares each record lock and each
  // pointer resolution. This default asks Get block by block.
  using RangeVisitor = std::function<void(uint64_t blocknum, const BlockLocation* loc)>;
  virtual Error GetRange(uint64_t first, uint32_t count, const RangeVisitor& visit) {
    for (uint32_t i = 0; i < count; ++i) {
      Lookup<BlockLocation> got = Get(first + i);
      if (got.err) return got.err;
      visit(first + i, got.found ? &got.value : nullptr);
    }
    return {};
  }
  virtual Result<BlockLocation> GetBlockLocation(const BlockLocationIndirect& loc) = 0;
  // Blocks without a location get no entry.
  virtual Result<std::unordered_map<uint64_t, BlockLocationIndirect>> GetBlockLocationsIndirect(
      std::span<const uint64_t> blocknums) = 0;
  // Sorts locs in place by id pointer and offset and groups them into runs.
  virtual Result<std::vector<BlocksLocation>> GetBlocksLocations(
      std::span<BlockLocationIndirect> locs, uint32_t blockSize) = 0;
  virtual Lookup<BlockLocationIndirect> GetIndirect(uint64_t blocknum) = 0;
  // found = false always comes with an error: a pointer the store lacks.
  virtual Lookup<std::string> GetObjectDir(uint32_t pointer) = 0;
  virtual Lookup<Uuid> GetObjectId(uint32_t pointer) = 0;
  // Indexes a stored object record whose block field is `data`.
  virtual Error ProcessObject(ObjectInfo info, std::span<const uint8_t> data,
                              uint32_t objectDirPointer, uint8_t version, uint8_t indexBytes,
                              uint8_t rangeBytes, uint32_t blockSize) = 0;
  // Block i of blockNums lies at offset i × blockSize of the object.
  virtual Error PutObject(uint32_t objectDirPointer, const Uuid& objectId,
                          std::span<const uint64_t> blockNums, uint32_t blockSize) = 0;
};

}  // namespace ruxo::blockmap

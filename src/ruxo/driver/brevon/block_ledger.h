// Where the block cache finds a written block on its way from the write to
// an object file: its queued copies (written, not yet in an object file)
// and its staged locations (in an object file not yet uploaded).
//
//   state             queued copies   staged locations   a read is answered by
//   queued            1 or more       none               the newest queued copy
//   queued + staged   1 or more       1 or more          the newest queued copy
//   staged            none            1 or more          the newest staged location
//   indexed           none            none               the record index
//
// A write queues a copy (Queue). The close step writes an object's blocks,
// then hands each over (HandOver): it adds the staged location first and
// only then drops the oldest queued copy, so a reader that finds no queued
// copy finds the staged location. The object is in the record index before
// its upload (or, for local object files, the index update) drops the
// oldest staged location (DropStaged), so a reader that finds neither finds
// the index. A block that failed to flush loses its oldest copy
// (DropQueued) and reads as what the index holds.
//
// Invariants (CheckInvariants):
//  - no block is listed without a copy or a location;
//  - a block's newest queued copy, the one reads and object files take,
//    holds one whole block;
//  - every staged location lies inside an object's data area.
//
// Lookups probe the queued copies before the staged locations. Locks: the
// queued copies and the staged locations have one each, never held
// together except by CheckInvariants (queued first, then staged); HandOver
// adds under the staged lock, releases it and only then drops under the
// queued one, which is what keeps the block findable. A staged read holds its lock across the file read, so
// that no upload drops the location and removes the file under it. One
// lock for both would make the hand-over a single step, but the close and
// upload threads' changes would then contend with the writer's queueing:
// on the driver bench random writes came out somewhat slower, nothing
// faster.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "common/uuid.h"
#include "ruxo/blockmap/locations.h"
#include "ruxo/driver/brevon/queued_copies.h"

namespace ruxo::brevon {

// One entry of the dirty-block queue. Block number 0 with no data is the
// marker that Close queues last; 0 is never a device block.
struct BlockData {
  uint64_t blocknum = 0;
  BytesView data;
};

class BlockLedger {
 public:
  // `object_blocks` blocks of `blocksize` bytes make an object's data area.
  BlockLedger(uint32_t blocksize, uint32_t object_blocks);
  BlockLedger(const BlockLedger&) = delete;
  BlockLedger& operator=(const BlockLedger&) = delete;

  // Room for about this many blocks in each state (only a hint).
  void Reserve(size_t queued_blocks, size_t staged_blocks);

  // Adds a queued copy of each block, newest last.
  void Queue(std::span<const BlockData> blocks);
  // Drops the block's oldest queued copy.
  void DropQueued(uint64_t blocknum);
  // The newest queued copy of each block; an empty view where there is none.
  std::vector<BytesView> NewestQueued(std::span<const uint64_t> blocks) const;
  // Blocks[i] now lies in `object` at offsets[i]: adds the staged location,
  // then drops the oldest queued copy.
  void HandOver(const std::string& objectdir, const Uuid& object,
                std::span<const uint64_t> blocks, std::span<const uint32_t> offsets);
  // Drops each block's oldest staged location.
  void DropStaged(std::span<const uint64_t> blocks);

  // Copies the newest queued copy into `out`; false when there is none.
  bool ReadQueued(uint64_t blocknum, std::span<uint8_t> out) const;

  struct StagedRead {
    bool found = false;
    blockmap::BlockLocation location;
    Error err;  // what read(location) returned
  };
  // Calls read(location) with the newest staged location while the
  // location cannot be dropped.
  template <typename ReadFile>
  StagedRead ReadStaged(uint64_t blocknum, ReadFile&& read) const {
    std::shared_lock lock(staged_lock_);
    auto it = staged_.find(blocknum);
    if (it == staged_.end() || it->second.empty()) return {};
    const blockmap::BlockLocation& newest = it->second.back();
    return {.found = true, .location = newest, .err = read(newest)};
  }

  size_t queued_blocks() const;
  size_t staged_blocks() const;
  // The invariants listed above; an error naming the first one broken.
  Error CheckInvariants() const;

 private:
  const uint32_t blocksize_;
  const uint32_t object_blocks_;
  mutable std::shared_mutex queued_lock_;
  std::unordered_map<uint64_t, QueuedCopies> queued_;  // oldest first
  mutable std::shared_mutex staged_lock_;
  std::unordered_map<uint64_t, std::vector<blockmap::BlockLocation>> staged_;  // oldest first
};

}  // namespace ruxo::brevon

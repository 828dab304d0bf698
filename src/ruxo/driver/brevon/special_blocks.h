// The special blocks of a device (the ranges its specification names): held
// in memory for the device's whole life once written or read, and handed
// to the offload pipeline by Close when written.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/byte_buffer.h"
#include "ruxo/driver/brevon/block_ledger.h"
#include "ruxo/driver/brevon/driver_stats.h"

namespace ruxo::brevon {

class SpecialBlocks {
 public:
  // `numbers` are the special block numbers; hits and entries are counted
  // in `stats`.
  SpecialBlocks(std::unordered_set<uint64_t> numbers, uint32_t blocksize, DriverStats& stats);
  SpecialBlocks(const SpecialBlocks&) = delete;
  SpecialBlocks& operator=(const SpecialBlocks&) = delete;

  bool any() const { return !numbers_.empty(); }
  size_t count() const { return numbers_.size(); }
  bool IsSpecial(uint64_t blocknum) const {
    return !numbers_.empty() && numbers_.count(blocknum) != 0;
  }

  // A write: the block's held copy becomes `data` (zero-filled past len)
  // and is marked dirty.
  void Update(uint64_t blocknum, const uint8_t* data, size_t len);
  // Holds a clean copy of a special block that a read brought in, unless
  // one is held.
  void HoldRead(uint64_t blocknum, const uint8_t* data);
  // Copies the held block into `out`; false when none is held.
  bool ReadHeld(uint64_t blocknum, std::span<uint8_t> out);
  // Blocks held now.
  size_t held() const;
  // The written blocks in ascending order, as views of the held copies;
  // `held` is set to the number of blocks held.
  std::vector<BlockData> DirtyBlocks(size_t& held) const;

 private:
  // A special block held in memory for the device's whole life.
  struct Held {
    SharedBytes data;    // one block
    bool dirty = false;  // set by every write, never cleared
  };

  const std::unordered_set<uint64_t> numbers_;
  const uint32_t blocksize_;
  DriverStats& stats_;
  mutable std::mutex lock_;
  std::unordered_map<uint64_t, Held> blocks_;
};

}  // namespace ruxo::brevon

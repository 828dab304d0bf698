/*
 * Keeps one in-memory copy per block number, all guarded by one mutex. A write creates or
 * overwrites the copy and marks it dirty, while a block read from elsewhere is added clean only
 * where no copy exists, so it cannot replace written data. Entries are never erased, and
 * DirtyBlocks lists the written ones.
 */
#include "ruxo/driver/brevon/special_blocks.h"

#include <algorithm>
#include <cstring>

namespace ruxo::brevon {

SpecialBlocks::SpecialBlocks(std::unordered_set<uint64_t> numbers, uint32_t blocksize,
                             DriverStats& stats)
    : numbers_(std::move(numbers)), blocksize_(blocksize), stats_(stats) {
  blocks_.reserve(numbers_.size());
}

// The number is not checked against numbers_ here: callers filter with IsSpecial, or ordinary
// blocks would be held for good.
void SpecialBlocks::Update(uint64_t blocknum, const uint8_t* data, size_t len) {
  std::lock_guard lock(lock_);
  auto it = blocks_.find(blocknum);
  if (it != blocks_.end()) {
    stats_.num_special_cache_write_hits.fetch_add(1);
    std::memcpy(it->second.data.data(), data, std::min(len, it->second.data.size()));
    it->second.dirty = true;
    return;
  }
  stats_.num_special_cache_writes.fetch_add(1);
  SharedBytes buf = SharedBytes::Allocate(blocksize_);
  size_t n = std::min<size_t>(len, blocksize_);
  std::memcpy(buf.data(), data, n);
  std::memset(buf.data() + n, 0, blocksize_ - n);
  blocks_.emplace(blocknum, Held{std::move(buf), true});
}

void SpecialBlocks::HoldRead(uint64_t blocknum, const uint8_t* data) {
  std::lock_guard lock(lock_);
  if (blocks_.count(blocknum) != 0) return;
  blocks_.emplace(blocknum, Held{SharedBytes::CopyOf(data, blocksize_), false});
  stats_.num_special_cache_reads.fetch_add(1);
}

bool SpecialBlocks::ReadHeld(uint64_t blocknum, std::span<uint8_t> out) {
  // numbers_ is const, so this test needs no lock.
  if (numbers_.empty()) return false;
  std::lock_guard lock(lock_);
  auto it = blocks_.find(blocknum);
  if (it == blocks_.end()) return false;
  stats_.num_special_cache_read_hits.fetch_add(1);
  std::memcpy(out.data(), it->second.data.data(), std::min(out.size(), it->second.data.size()));
  return true;
}

size_t SpecialBlocks::held() const {
  std::lock_guard lock(lock_);
  return blocks_.size();
}

std::vector<BlockData> SpecialBlocks::DirtyBlocks(size_t& held) const {
  std::vector<BlockData> dirty;
  {
    std::lock_guard lock(lock_);
    // Counted under the same lock as the listing, so both describe one moment.
    held = blocks_.size();
    for (const auto& [blocknum, block] : blocks_) {
      if (block.dirty) dirty.push_back(BlockData{blocknum, block.data.View()});
    }
  }
  // The map iterates in no useful order; sorting touches only the local list, so it runs after the
  // lock is released.
  std::sort(dirty.begin(), dirty.end(),
            [](const BlockData& a, const BlockData& b) { return a.blocknum < b.blocknum; });
  return dirty;
}

}  // namespace ruxo::brevon

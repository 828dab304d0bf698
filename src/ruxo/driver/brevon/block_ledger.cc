/*
 * Maps each block number to two lists, queued copies and staged locations, that grow at the back
 * and shrink at the front, so the back is the newest and drops follow the order of the writes. A
 * block is erased with its last entry, so the map sizes count blocks rather than copies. Changes
 * take a map's lock exclusively, while lookups share it. HandOver links the two maps by moving
 * blocks from the first to the second.
 */
#include "ruxo/driver/brevon/block_ledger.h"

#include <algorithm>

namespace ruxo::brevon {

namespace {
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

void PopOldest(QueuedCopies& copies) { copies.pop_front(); }
void PopOldest(std::vector<blockmap::BlockLocation>& locations) {
  locations.erase(locations.begin());
}

// Drops the oldest entry listed for `blocknum`, and the block with its last
// one.
template <typename Map>
void DropOldest(Map& map, uint64_t blocknum) {
  auto it = map.find(blocknum);
  if (it == map.end()) return;
  // With copies A and B listed, the first drop leaves B, the second erases the block and a third
  // finds nothing and returns. The test also covers an empty list, from which nothing could be
  // popped.
  if (it->second.size() <= 1) {
    map.erase(it);
  } else {
    PopOldest(it->second);
  }
}
}  // namespace

BlockLedger::BlockLedger(uint32_t blocksize, uint32_t object_blocks)
    : blocksize_(blocksize), object_blocks_(object_blocks) {}

void BlockLedger::Reserve(size_t queued_blocks, size_t staged_blocks) {
  {
    std::unique_lock lock(queued_lock_);
    queued_.reserve(queued_blocks);
  }
  std::unique_lock lock(staged_lock_);
  staged_.reserve(staged_blocks);
}

void BlockLedger::Queue(std::span<const BlockData> blocks) {
  std::unique_lock lock(queued_lock_);
  // A block listed twice in the span gets two copies, the later one newest. The whole span goes in
  // under one lock, so no reader sees part of it.
  for (const BlockData& b : blocks) queued_[b.blocknum].push_back(b.data);
}

void BlockLedger::DropQueued(uint64_t blocknum) {
  std::unique_lock lock(queued_lock_);
  DropOldest(queued_, blocknum);
}

std::vector<BytesView> BlockLedger::NewestQueued(std::span<const uint64_t> blocks) const {
  // Sized up front so that entry i always answers blocks[i], with a default view left where
  // nothing is queued.
  std::vector<BytesView> newest(blocks.size());
  std::shared_lock lock(queued_lock_);
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto it = queued_.find(blocks[i]);
    if (it != queued_.end() && !it->second.empty()) newest[i] = it->second.back();
  }
  return newest;
}

// Needs one offset for each block, as both spans are read with the same index.
void BlockLedger::HandOver(const std::string& objectdir, const Uuid& object,
                           std::span<const uint64_t> blocks, std::span<const uint32_t> offsets) {
  {
    std::unique_lock lock(staged_lock_);
    for (size_t i = 0; i < blocks.size(); ++i) {
      staged_[blocks[i]].push_back(blockmap::BlockLocation{objectdir, object, offsets[i]});
    }
  }
  // Only now: a reader that misses the queued copy finds the location.
  std::unique_lock lock(queued_lock_);
  // Drops one copy per hand-over, not all of them. If a block was queued as v1 and then v2, the
  // first hand-over drops v1, and v2 goes on answering reads until the second.
  for (uint64_t b : blocks) DropOldest(queued_, b);
}

void BlockLedger::DropStaged(std::span<const uint64_t> blocks) {
  std::unique_lock lock(staged_lock_);
  for (uint64_t b : blocks) DropOldest(staged_, b);
}

bool BlockLedger::ReadQueued(uint64_t blocknum, std::span<uint8_t> out) const {
  std::shared_lock lock(queued_lock_);
  auto it = queued_.find(blocknum);
  if (it == queued_.end() || it->second.empty()) return false;
  const BytesView& newest = it->second.back();
  // Copied while the lock is held, so that no drop can remove the copy midway. The smaller size
  // bounds the copy; if the queued copy is shorter, the rest of the output keeps its old bytes.
  std::memcpy(out.data(), newest.data, std::min(out.size(), newest.size));
  return true;
}

size_t BlockLedger::queued_blocks() const {
  std::shared_lock lock(queued_lock_);
  return queued_.size();
}

size_t BlockLedger::staged_blocks() const {
  std::shared_lock lock(staged_lock_);
  return staged_.size();
}

// Holds both locks shared for the whole check, so no block moves between the maps while they are
// walked.
Error BlockLedger::CheckInvariants() const {
  std::shared_lock queued_lock(queued_lock_);
  std::shared_lock staged_lock(staged_lock_);
  for (const auto& [blocknum, list] : queued_) {
    if (list.empty()) return Error::Format("block %llu is queued without a copy", ull(blocknum));
    const BytesView& newest = list.back();
    if (newest.data == nullptr || newest.size != blocksize_) {
      return Error::Format("queued copy of block %llu holds %zu bytes, not %u", ull(blocknum),
                           newest.data == nullptr ? size_t{0} : newest.size, blocksize_);
    }
  }
  // The product is formed in 64 bits. With 4096-byte blocks and 1024 blocks per object it is
  // 4194304, so the last valid offset is 4190208; an aligned offset below the limit leaves room
  // for one whole block.
  const uint64_t data_area = uint64_t{blocksize_} * object_blocks_;
  for (const auto& [blocknum, list] : staged_) {
    if (list.empty()) return Error::Format("block %llu is staged without a location", ull(blocknum));
    for (const blockmap::BlockLocation& loc : list) {
      if (loc.object_id.IsNil() || loc.offset % blocksize_ != 0 || loc.offset >= data_area) {
        return Error::Format("staged location of block %llu at offset %u lies outside an object",
                             ull(blocknum), loc.offset);
      }
    }
  }
  return {};
}

}  // namespace ruxo::brevon

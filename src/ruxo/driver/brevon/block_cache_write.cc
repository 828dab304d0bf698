// The write side of the block cache: ordinary blocks become queued copies
// and entries of the dirty-block queue, special blocks stay in memory, and
// restore writes go straight into the clone data file.
#include <algorithm>
#include <cstring>

#include "common/fileio.h"
#include "logutil/log_util.h"
#include "ruxo/driver/brevon/block_cache.h"
#include "ruxo/driver/brevon/download_handler.h"

namespace ruxo::brevon {

// A run of one block, so single writes share the gate, counting and refusal rules of WriteRun.
Error BlockCache::Write(uint64_t blocknum, BytesView data) {
  return WriteRun(blocknum, std::span<const BytesView>(&data, 1));
}

// Special blocks are stored in memory at once, while ordinary ones are collected and queued
// together at the end. An error return does not undo the blocks before the refused one.
Error BlockCache::WriteRun(uint64_t first, std::span<const BytesView> blocks) {
  if (blocks.empty()) return {};
  // Counted as block-by-block writes would be: the first refused block ends
  // the run, and the blocks after it are never requested.
  IoGateHold hold(io_gate);
  if (!hold.entered()) {
    stats.num_write_block_requests.fetch_add(1);
    stats.num_device_writes_after_close.fetch_add(1);
    return Error::Format("Write(%llu) called after gateway instance is closed",
                         static_cast<unsigned long long>(first));
  }
  std::vector<BlockData> queued;
  queued.reserve(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    uint64_t blocknum = first + i;
    if (is_special(blocknum)) {
      // Special blocks are held whatever the flush errors say.
      update_special_block(blocknum, blocks[i].data, blocks[i].size);
      continue;
    }
    if (downloadHandler) downloadHandler->ClearBlockLoc(blocknum);
    if (disk_cache_errors.load() != 0) {
      // If the third block is refused, i is 2 and three requests are counted. The ordinary blocks
      // before it are still queued, as separate writes would have left them.
      stats.num_write_block_requests.fetch_add(i + 1);
      add_blocks_to_channel(queued);
      return flusherr;
    }
    queued.push_back(BlockData{blocknum, blocks[i]});
  }
  stats.num_write_block_requests.fetch_add(blocks.size());
  add_blocks_to_channel(queued);
  return {};
}

// Overwrites a held block in place or creates a new entry, and marks it dirty either way. Data
// shorter than the block is treated differently: 1000 bytes leave the rest of a held block as it
// was, but a new entry gets zeros after them.
void BlockCache::update_special_block(uint64_t blocknum, const uint8_t* data, size_t len) {
  std::lock_guard lock(special_blocks_lock);
  auto it = special_blocks.find(blocknum);
  if (it != special_blocks.end()) {
    stats.num_special_cache_write_hits.fetch_add(1);
    std::memcpy(it->second.data.data(), data, std::min(len, it->second.data.size()));
    it->second.dirty = true;
    return;
  }
  stats.num_special_cache_writes.fetch_add(1);
  SharedBytes buf = SharedBytes::Allocate(blocksize);
  size_t n = std::min<size_t>(len, blocksize);
  std::memcpy(buf.data(), data, n);
  std::memset(buf.data() + n, 0, blocksize - n);
  special_blocks.emplace(blocknum, SpecialBlock{std::move(buf), true});
}

// Keeps a block that was just read, marked not dirty. An existing entry wins, because a write may
// have stored newer data since the read began.
void BlockCache::hold_read_special_block(uint64_t blocknum, const uint8_t* data) {
  std::lock_guard lock(special_blocks_lock);
  if (special_blocks.count(blocknum) != 0) return;
  special_blocks.emplace(blocknum, SpecialBlock{SharedBytes::CopyOf(data, blocksize), false});
  stats.num_special_cache_reads.fetch_add(1);
}

bool BlockCache::held_special_block(uint64_t blocknum, std::span<uint8_t> out) {
  // Without special blocks there is nothing to find, so the lock is not taken.
  if (special_block_numbers.empty()) return false;
  std::lock_guard lock(special_blocks_lock);
  auto it = special_blocks.find(blocknum);
  if (it == special_blocks.end()) return false;
  stats.num_special_cache_read_hits.fetch_add(1);
  std::memcpy(out.data(), it->second.data.data(), std::min(out.size(), it->second.data.size()));
  return true;
}

void BlockCache::add_block_to_channel(BlockData blockdata) {
  add_blocks_to_channel(std::span<BlockData>(&blockdata, 1));
}

// Makes the blocks visible to _Read first and then hands them to the dirty-block queue.
void BlockCache::add_blocks_to_channel(std::span<BlockData> blocks) {
  if (blocks.empty()) return;
  {
    // Readers find the queued copy before the flush thread has the entry.
    std::unique_lock lock(qblocks_lock);
    // Appending keeps the copies of a block in write order, and _Read depends on the newest being
    // last.
    for (const BlockData& b : blocks) blocks_in_q[b.blocknum].push_back(b.data);
  }
  uint64_t waits = 0;
  // Called after qblocks_lock is released, since a push that has to wait would otherwise block
  // every reader of blocks_in_q.
  dirty_blocks_chan->PushMany(blocks, &waits);
  if (waits != 0) channel_wait_count.fetch_add(waits);
}

// buf must hold num_blocks whole blocks: special blocks are picked out by position, and all of buf
// goes to the file in one write.
Error BlockCache::WriteRestoreBlocks(std::span<const uint8_t> buf, uint64_t start_blocknum,
                                     uint32_t num_blocks) {
  stats.num_write_block_requests.fetch_add(num_blocks);
  IoGateHold hold(io_gate);
  if (!hold.entered()) {
    stats.num_device_writes_after_close.fetch_add(1);
    return Error::Format("Write(%llu:%u) called after gateway instance is closed",
                         static_cast<unsigned long long>(start_blocknum), num_blocks);
  }
  // Special blocks go into memory as well as into the file, because Read looks in memory first.
  if (!special_block_numbers.empty()) {
    for (uint32_t i = 0; i < num_blocks; ++i) {
      if (is_special(start_blocknum + i)) {
        update_special_block(start_blocknum + i, buf.data() + uint64_t{i} * blocksize, blocksize);
      }
    }
  }
  // Block 1 is at offset 0; with 4096-byte blocks, block 5 goes to 16384.
  const uint64_t offset = uint64_t{blocksize} * (start_blocknum - 1);
  if (Error err = PwriteFull(clonedataf.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
      err) {
    RUXO_MLOGF(*logutil, "ERR: Writing to clone data file failed, offset: %llu\n",
               static_cast<unsigned long long>(offset));
    return err;
  }
  // Recorded only after the write succeeded, because _Read takes an entry here as proof that the
  // clone data file has the block.
  std::lock_guard lock(cloneblocks_lock);
  for (uint32_t i = 0; i < num_blocks; ++i) cloneblocks.insert(start_blocknum + i);
  return {};
}

}  // namespace ruxo::brevon

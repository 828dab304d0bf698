// The write side of the block cache: ordinary blocks become queued copies
// and entries of the dirty-block queue, special blocks stay in memory, and
// restore writes go straight into the clone data file.
#include "logutil/log_util.h"
#include "ruxo/driver/brevon/block_cache.h"
#include "ruxo/driver/brevon/download_handler.h"

namespace ruxo::brevon {

// A run of one block, so single writes share the gate, counting and refusal rules of WriteRun.
Error BlockCache::Write(uint64_t blocknum, BytesView data) {
  return WriteRun(blocknum, std::span<const BytesView>(&data, 1));
}

Error BlockCache::WriteRun(uint64_t first, std::span<const BytesView> blocks) {
  if (blocks.empty()) return {};
  DriverStats& stats = counters_.stats();
  // Counted as block-by-block writes would be: the first refused block ends
  // the run, and the blocks after it are never requested.
  IoGateHold hold(io_gate_);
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
    if (special_.IsSpecial(blocknum)) {
      // Special blocks are held whatever the flush errors say.
      special_.Update(blocknum, blocks[i].data, blocks[i].size);
      continue;
    }
    ForgetCachedLocations(blocknum, 1);
    if (counters_.disk_cache_errors() != 0) {
      stats.num_write_block_requests.fetch_add(i + 1);
      pipeline_.Enqueue(queued);
      return Error::New("Returning error because there are already flush errors...\n");
    }
    queued.push_back(BlockData{blocknum, blocks[i]});
  }
  stats.num_write_block_requests.fetch_add(blocks.size());
  pipeline_.Enqueue(queued);
  return {};
}

void BlockCache::ForgetCachedLocations(uint64_t first, uint32_t count) {
  if (!download_handler_) return;
  for (uint32_t i = 0; i < count; ++i) download_handler_->ClearBlockLoc(first + i);
}

Error BlockCache::WriteRestoreBlocks(std::span<const uint8_t> buf, uint64_t start_blocknum,
                                     uint32_t num_blocks) {
  DriverStats& stats = counters_.stats();
  stats.num_write_block_requests.fetch_add(num_blocks);
  IoGateHold hold(io_gate_);
  if (!hold.entered()) {
    stats.num_device_writes_after_close.fetch_add(1);
    return Error::Format("Write(%llu:%u) called after gateway instance is closed",
                         static_cast<unsigned long long>(start_blocknum), num_blocks);
  }
  if (special_.any()) {
    for (uint32_t i = 0; i < num_blocks; ++i) {
      if (special_.IsSpecial(start_blocknum + i)) {
        special_.Update(start_blocknum + i, buf.data() + uint64_t{i} * blocksize_, blocksize_);
      }
    }
  }
  return clone_.WriteBlocks(buf.data(), buf.size(), start_blocknum, num_blocks);
}

}  // namespace ruxo::brevon

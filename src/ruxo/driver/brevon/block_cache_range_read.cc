// Range reads: a run of blocks split into the pieces that lie in memory, in
// the staging area, in the clone data file or in the object store; the
// object-store pieces go to the download handler as runs, so it can fetch
// whole chunks.
#include <cstring>

#include "logutil/log_util.h"
#include "ruxo/driver/brevon/block_cache.h"
#include "ruxo/driver/brevon/download_handler.h"

namespace ruxo::brevon {

namespace {
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

Result<MallocBuffer> CheckedResult(MallocBuffer buf, size_t size) {
  if (!buf.valid()) return Error::Format("cannot allocate %zu bytes for a read", size);
  return buf;
}

Result<MallocBuffer> ZeroedResult(size_t size) {
  return CheckedResult(MallocBuffer::Zeroed(size), size);
}

// For reads whose every byte is then written (a failed read discards it).
Result<MallocBuffer> UninitializedResult(size_t size) {
  return CheckedResult(MallocBuffer::Uninitialized(size), size);
}

constexpr auto kZeroAbsent = DownloadHandler::AbsentBlocks::kZero;
}  // namespace

Result<MallocBuffer> BlockCache::ReadOffloadBlocks(uint64_t start_blocknum, uint32_t num_blocks) {
  stats.num_read_block_requests.fetch_add(1);
  IoGateHold hold(io_gate);
  if (!hold.entered()) {
    stats.num_device_reads_after_close.fetch_add(1);
    return Error::Format("ReadOffloadBlocks(%llu, %u) called after gateway instance is closed",
                         ull(start_blocknum), num_blocks);
  }
  Result<MallocBuffer> result = ZeroedResult(size_t{num_blocks} * blocksize);
  if (!result.ok()) return result;
  uint8_t* out = result.value.data();

  uint64_t cloud_range_blocknum = 0;
  uint32_t cloud_range_count = 0;
  size_t cloud_range_offset = 0;
  int num_ranges = 0;
  auto read_pending = [&]() -> Error {
    if (cloud_range_count == 0) return {};
    Error err = ReadCloudBlocks(
        cloud_range_blocknum, cloud_range_count,
        std::span<uint8_t>(out + cloud_range_offset, size_t{cloud_range_count} * blocksize));
    cloud_range_count = 0;
    return err;
  };

  for (uint32_t i = 0; i < num_blocks; ++i) {
    const uint64_t blocknum = start_blocknum + i;
    const size_t offset = size_t{i} * blocksize;
    LocalLookup local = ReadLocalOrSpecialBlock(blocknum, std::span<uint8_t>(out + offset, blocksize));
    if (local.err) return local.err;
    if (local.found && !local.zero) {
      if (num_ranges == 0) num_ranges = 1;
      if (cloud_range_count != 0) {
        if (Error err = read_pending(); err) return err;
        ++num_ranges;
      }
    } else if (local.found) {
      if (Error err = read_pending(); err) return err;
    } else if (cloud_range_count == 0) {
      cloud_range_blocknum = blocknum;
      cloud_range_count = 1;
      cloud_range_offset = offset;
      ++num_ranges;
    } else {
      ++cloud_range_count;
    }
  }
  if (Error err = read_pending(); err) return err;
  if (num_ranges > 1) stats.num_read_split_requests.fetch_add(1);
  return result;
}

BlockCache::LocalLookup BlockCache::ReadLocalOrSpecialBlock(uint64_t blocknum,
                                                            std::span<uint8_t> data) {
  if (is_special(blocknum) && held_special_block(blocknum, data)) {
    return {.found = true, .zero = false, .err = {}};
  }
  LocalLookup local = ReadLocalBlock(blocknum, data);
  if (local.err || !local.found) return {.found = false, .zero = false, .err = local.err};
  if (is_special(blocknum)) hold_read_special_block(blocknum, data.data());
  return local;
}

BlockCache::LocalLookup BlockCache::ReadLocalBlock(uint64_t blocknum, std::span<uint8_t> data) {
  if (op_restore) {
    return {.found = false, .zero = false,
            .err = Error::New("Function ReadLocalBlock is not supported for restore")};
  }
  {
    std::shared_lock lock(qblocks_lock);
    auto it = blocks_in_q.find(blocknum);
    if (it != blocks_in_q.end() && !it->second.empty()) {
      const BytesView& newest = it->second.back();
      std::memcpy(data.data(), newest.data, std::min(data.size(), newest.size));
      return {.found = true, .zero = false, .err = {}};
    }
  }
  {
    std::shared_lock lock(bod_lock);
    auto it = blocks_in_offload_diskcache.find(blocknum);
    if (it != blocks_in_offload_diskcache.end() && !it->second.empty()) {
      const blockmap::BlockLocation& staged = it->second.back();
      Error err = read_from_file(blocknum, local_object_path(staged.object_id), data,
                                 int64_t{header_size_} + staged.offset);
      if (err.ok()) return {.found = true, .zero = false, .err = {}};
      RUXO_MLOGF(*logutil,
                 "WARN: Read(%llu) from disk cache file failed, reason: %s, will try to read "
                 "from cloud...\n",
                 ull(blocknum), err.c_str());
      return {.found = false, .zero = false, .err = {}};
    }
  }
  Lookup<blockmap::BlockLocation> loc;
  {
    std::lock_guard lock(bmap_lock);
    loc = bmap->Get(blocknum);
  }
  if (loc.err) return {.found = false, .zero = false, .err = loc.err};
  if (!loc.found) return {.found = true, .zero = true, .err = {}};
  return {.found = false, .zero = false, .err = {}};
}

Error BlockCache::ReadCloudBlocks(uint64_t start_blocknum, uint32_t num_blocks,
                                  std::span<uint8_t> data) {
  stats.num_read_block_requests.fetch_add(num_blocks);
  // The index holds these blocks now; an answer the handler remembered from
  // a read-ahead while a block was only queued (absent then) would hide it.
  for (uint32_t i = 0; i < num_blocks; ++i) downloadHandler->ClearBlockLoc(start_blocknum + i);
  if (Error err = downloadHandler->Read(data, start_blocknum, num_blocks); err) {
    RUXO_MLOGF(*logutil, "ERR: ReadCloudBlocks(%llu, %u) failed, reason: %s\n",
               ull(start_blocknum), num_blocks, err.c_str());
    return err;
  }
  if (!special_block_numbers.empty()) {
    for (uint32_t i = 0; i < num_blocks; ++i) {
      if (is_special(start_blocknum + i)) {
        hold_read_special_block(start_blocknum + i, data.data() + size_t{i} * blocksize);
      }
    }
  }
  return {};
}

BlockCache::RestoreRanges BlockCache::get_restore_block_ranges(uint64_t start_blocknum,
                                                                uint32_t num_blocks) {
  RestoreRanges ranges;
  std::lock_guard lock(cloneblocks_lock);
  bool previous = cloneblocks.count(start_blocknum) != 0;
  ranges.first_cloned = previous;
  ranges.starts.push_back(start_blocknum);
  if (cloneblocks.empty()) return ranges;
  for (uint32_t i = 1; i < num_blocks; ++i) {
    bool cloned = cloneblocks.count(start_blocknum + i) != 0;
    if (cloned != previous) {
      ranges.starts.push_back(start_blocknum + i);
      previous = cloned;
    }
  }
  return ranges;
}

Result<MallocBuffer> BlockCache::ReadRestoreBlocks(uint64_t start_blocknum, uint32_t num_blocks) {
  IoGateHold hold(io_gate);
  if (!hold.entered()) {
    stats.num_device_reads_after_close.fetch_add(1);
    return Error::Format("ReadRestoreBlocks(%llu, %u) called after gateway instance is closed",
                         ull(start_blocknum), num_blocks);
  }
  if (num_blocks == 0) return MallocBuffer::Zeroed(0);
  RestoreRanges ranges = get_restore_block_ranges(start_blocknum, num_blocks);
  // The clone data file and the download handler fill every byte.
  Result<MallocBuffer> result = UninitializedResult(size_t{num_blocks} * blocksize);
  if (!result.ok()) return result;
  uint8_t* out = result.value.data();

  if (ranges.starts.size() == 1) {
    std::span<uint8_t> all(out, size_t{num_blocks} * blocksize);
    if (ranges.first_cloned) {
      if (Error err = read_blocks_from_clone_into(start_blocknum, num_blocks, all); err) return err;
      return result;
    }
    if (Error err = downloadHandler->Read(all, start_blocknum, num_blocks, kZeroAbsent); err) {
      RUXO_MLOGF(*logutil, "ERR: downloadHandler.Read(%llu, %u) failed, reason: %s\n",
                 ull(start_blocknum), num_blocks, err.c_str());
      return err;
    }
    return result;
  }

  stats.num_read_split_requests.fetch_add(1);
  bool cloned = ranges.first_cloned;
  for (size_t r = 0; r < ranges.starts.size(); ++r, cloned = !cloned) {
    const uint64_t run_start = ranges.starts[r];
    const uint64_t run_end =
        r + 1 < ranges.starts.size() ? ranges.starts[r + 1] : start_blocknum + num_blocks;
    const auto run_len = static_cast<uint32_t>(run_end - run_start);
    std::span<uint8_t> part(out + (run_start - start_blocknum) * blocksize,
                            size_t{run_len} * blocksize);
    if (cloned) {
      if (Error err = read_blocks_from_clone_into(run_start, run_len, part); err) return err;
    } else if (Error err = downloadHandler->Read(part, run_start, run_len, kZeroAbsent); err) {
      RUXO_MLOGF(*logutil, "ERR: CopyRangeData(%llu, %u, %zu) failed, reason: %s\n",
                 ull(start_blocknum), num_blocks, part.size(), err.c_str());
      return err;
    }
  }
  return result;
}

Error BlockCache::ReadAhead(std::span<const uint64_t> start_block_list,
                            std::span<const uint32_t> blockcount_list) {
  IoGateHold hold(io_gate);
  if (!hold.entered()) {
    return Error::New("ReadAhead() called after gateway instance is closed");
  }
  return downloadHandler->ReadAhead(start_block_list, blockcount_list);
}

Error BlockCache::Unmap(uint64_t blocknum, uint32_t count) {
  IoGateHold hold(io_gate);
  if (!hold.entered()) {
    return Error::Format("Unmap(%llu:%u) called after gateway instance is closed", ull(blocknum),
                         count);
  }
  // The record index locks each record it changes; no block cache lock.
  return bmap->DeleteBlockRange(blocknum, count, nullptr).err;
}

}  // namespace ruxo::brevon

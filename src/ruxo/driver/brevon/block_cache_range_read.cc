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

// Restore reads pass this because their buffer starts uninitialized: the handler itself must write
// zeros for blocks without data.
constexpr auto kZeroAbsent = DownloadHandler::AbsentBlocks::kZero;
}  // namespace

Result<MallocBuffer> BlockCache::ReadOffloadBlocks(uint64_t start_blocknum, uint32_t num_blocks) {
  DriverStats& stats = counters_.stats();
  stats.num_read_block_requests.fetch_add(1);
  IoGateHold hold(io_gate_);
  if (!hold.entered()) {
    stats.num_device_reads_after_close.fetch_add(1);
    return Error::Format("ReadOffloadBlocks(%llu, %u) called after gateway instance is closed",
                         ull(start_blocknum), num_blocks);
  }
  Result<MallocBuffer> result = ZeroedResult(size_t{num_blocks} * blocksize_);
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
        std::span<uint8_t>(out + cloud_range_offset, size_t{cloud_range_count} * blocksize_));
    cloud_range_count = 0;
    return err;
  };

  for (uint32_t i = 0; i < num_blocks; ++i) {
    const uint64_t blocknum = start_blocknum + i;
    const size_t offset = size_t{i} * blocksize_;
    LocalLookup local = ReadLocalOrSpecialBlock(blocknum, std::span<uint8_t>(out + offset, blocksize_));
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
  if (special_.IsSpecial(blocknum) && special_.ReadHeld(blocknum, data)) {
    return {.found = true, .zero = false, .err = {}};
  }
  LocalLookup local = ReadLocalBlock(blocknum, data);
  if (local.err || !local.found) return {.found = false, .zero = false, .err = local.err};
  if (special_.IsSpecial(blocknum)) special_.HoldRead(blocknum, data.data());
  return local;
}

BlockCache::LocalLookup BlockCache::ReadLocalBlock(uint64_t blocknum, std::span<uint8_t> data) {
  if (spec_.IsRestore()) {
    return {.found = false, .zero = false,
            .err = Error::New("Function ReadLocalBlock is not supported for restore")};
  }
  if (ledger_.ReadQueued(blocknum, data)) return {.found = true, .zero = false, .err = {}};
  BlockLedger::StagedRead staged = ledger_.ReadStaged(
      blocknum, [&](const blockmap::BlockLocation& loc) { return ReadStagedFile(loc, data); });
  if (staged.found) {
    if (staged.err.ok()) return {.found = true, .zero = false, .err = {}};
    Error err = ReadStagedFromCloud(blocknum, staged, data);
    return {.found = err.ok(), .zero = false, .err = std::move(err)};
  }
  Lookup<blockmap::BlockLocation> loc = index_.Get(blocknum);
  if (loc.err) return {.found = false, .zero = false, .err = loc.err};
  if (!loc.found) return {.found = true, .zero = true, .err = {}};
  return {.found = false, .zero = false, .err = {}};
}

Error BlockCache::ReadCloudBlocks(uint64_t start_blocknum, uint32_t num_blocks,
                                  std::span<uint8_t> data) {
  counters_.stats().num_read_block_requests.fetch_add(num_blocks);
  // The index holds these blocks now; an answer the handler remembered from
  // a read-ahead while a block was only queued (absent then) would hide it.
  ForgetCachedLocations(start_blocknum, num_blocks);
  if (Error err = download_handler_->Read(data, start_blocknum, num_blocks); err) {
    RUXO_MLOGF(*logutil_, "ERR: ReadCloudBlocks(%llu, %u) failed, reason: %s\n",
               ull(start_blocknum), num_blocks, err.c_str());
    return err;
  }
  if (special_.any()) {
    for (uint32_t i = 0; i < num_blocks; ++i) {
      if (special_.IsSpecial(start_blocknum + i)) {
        special_.HoldRead(start_blocknum + i, data.data() + size_t{i} * blocksize_);
      }
    }
  }
  return {};
}

Result<MallocBuffer> BlockCache::ReadRestoreBlocks(uint64_t start_blocknum, uint32_t num_blocks) {
  IoGateHold hold(io_gate_);
  if (!hold.entered()) {
    counters_.stats().num_device_reads_after_close.fetch_add(1);
    return Error::Format("ReadRestoreBlocks(%llu, %u) called after gateway instance is closed",
                         ull(start_blocknum), num_blocks);
  }
  if (num_blocks == 0) return MallocBuffer::Zeroed(0);
  CloneFile::Ranges ranges = clone_.Split(start_blocknum, num_blocks);
  // The clone data file and the download handler fill every byte.
  Result<MallocBuffer> result = UninitializedResult(size_t{num_blocks} * blocksize_);
  if (!result.ok()) return result;
  uint8_t* out = result.value.data();

  if (ranges.starts.size() == 1) {
    std::span<uint8_t> all(out, size_t{num_blocks} * blocksize_);
    if (ranges.first_cloned) {
      if (Error err = clone_.ReadInto(start_blocknum, num_blocks, all); err) return err;
      return result;
    }
    if (Error err = download_handler_->Read(all, start_blocknum, num_blocks, kZeroAbsent); err) {
      RUXO_MLOGF(*logutil_, "ERR: downloadHandler.Read(%llu, %u) failed, reason: %s\n",
                 ull(start_blocknum), num_blocks, err.c_str());
      return err;
    }
    return result;
  }

  counters_.stats().num_read_split_requests.fetch_add(1);
  bool cloned = ranges.first_cloned;
  for (size_t r = 0; r < ranges.starts.size(); ++r, cloned = !cloned) {
    const uint64_t run_start = ranges.starts[r];
    const uint64_t run_end =
        r + 1 < ranges.starts.size() ? ranges.starts[r + 1] : start_blocknum + num_blocks;
    const auto run_len = static_cast<uint32_t>(run_end - run_start);
    std::span<uint8_t> part(out + (run_start - start_blocknum) * blocksize_,
                            size_t{run_len} * blocksize_);
    if (cloned) {
      if (Error err = clone_.ReadInto(run_start, run_len, part); err) return err;
    } else if (Error err = download_handler_->Read(part, run_start, run_len, kZeroAbsent); err) {
      RUXO_MLOGF(*logutil_, "ERR: CopyRangeData(%llu, %u, %zu) failed, reason: %s\n",
                 ull(start_blocknum), num_blocks, part.size(), err.c_str());
      return err;
    }
  }
  return result;
}

Error BlockCache::ReadAhead(std::span<const uint64_t> start_block_list,
                            std::span<const uint32_t> blockcount_list) {
  IoGateHold hold(io_gate_);
  if (!hold.entered()) {
    return Error::New("ReadAhead() called after gateway instance is closed");
  }
  return download_handler_->ReadAhead(start_block_list, blockcount_list);
}

Error BlockCache::Unmap(uint64_t blocknum, uint32_t count) {
  IoGateHold hold(io_gate_);
  if (!hold.entered()) {
    return Error::Format("Unmap(%llu:%u) called after gateway instance is closed", ull(blocknum),
                         count);
  }
  return index_.DeleteBlockRange(blocknum, count);
}

}  // namespace ruxo::brevon

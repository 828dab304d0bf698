// Byte-addressed I/O of a driver, turned into block operations.
#include <cstring>

#include "ruxo/driver/brevon/driver_impl.h"

namespace ruxo::brevon {

namespace {
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
}  // namespace

// Block numbers start at 1, and the end fields describe the last byte inside the range, not the
// one after it. With 4096-byte blocks, offset 6144 and count 4096 start in block 2 at byte 2048
// and end in block 3 at byte 2047, so num_blocks is 2. The count must be at least 1, since the
// last byte is found as offset + count - 1.
R2B range_to_block(uint64_t offset, uint64_t count, uint32_t block_size) {
  R2B r;
  r.start_block_num = offset / block_size + 1;
  r.start_offset_in_block = static_cast<uint32_t>(offset % block_size);
  r.end_block_num = (offset + count - 1) / block_size + 1;
  r.end_offset_in_block = static_cast<uint32_t>((offset + count - 1) % block_size);
  r.num_blocks = r.end_block_num - r.start_block_num + 1;
  return r;
}

void DriverImpl::CountRequest(SizeHistogram& histogram, uint32_t count) {
  std::lock_guard lock(histogram_lock_);
  // The division rounds down, so a write shorter than one block is counted under key 0.
  ++histogram[count / blocksize_];
}

// Every failure of Pread ends here. With propagation on, the block cache's own error goes back if
// there is one, otherwise the message becomes the error. With it off, the caller gets zeros as a
// success, and only the log and the counter tell that the read failed; a failed allocation is
// still an error.
Result<MallocBuffer> DriverImpl::read_return_on_error(uint32_t count, const std::string& message,
                                                      const Error& cause) {
  logutil_->Log(message);
  if (spec_.options.propagate_device_read_errors) {
    return cause ? cause : Error::New(message);
  }
  blockcache_->Stats().num_read_zerodata_returns.fetch_add(1);
  MallocBuffer zeros = MallocBuffer::Zeroed(count);
  if (!zeros.valid()) return Error::Format("cannot allocate %u bytes for a read", count);
  return zeros;
}

Result<MallocBuffer> DriverImpl::Pread(uint32_t count, uint64_t offset) {
  DriverStats& stats = blockcache_->Stats();
  // Counted before the checks below, so refused reads are in the request count and the histogram,
  // but not in the block count.
  stats.num_read_io_requests.fetch_add(1);
  CountRequest(read_req_size_hg_, count);
  const bool restore = spec_.IsRestore();
  const char* name = restore ? "ReadRestoreBlocks" : "ReadOffloadBlocks";
  if (offset % blocksize_ != 0) {
    return read_return_on_error(
        count,
        StringPrintf("ERR: %s: offset (%llu) doesn't fall on block size (%u) boundary \n", name,
                     ull(offset), blocksize_),
        {});
  }
  if (count % blocksize_ != 0) {
    return read_return_on_error(
        count,
        StringPrintf("ERR: %s: size (%u) is not multiple of block size (%u)\n", name, count,
                     blocksize_),
        {});
  }
  const uint32_t n = count / blocksize_;
  stats.num_read_block_requests.fetch_add(n);
  const uint64_t first = offset / blocksize_ + 1;
  Result<MallocBuffer> data =
      restore ? blockcache_->ReadRestoreBlocks(first, n) : blockcache_->ReadOffloadBlocks(first, n);
  if (!data.ok()) {
    return read_return_on_error(
        count, StringPrintf("ERR: %s(%llu, %u) failed\n", name, ull(offset), n), data.err);
  }
  // A successful read hands back exactly `count` bytes; a result of another size is treated like a
  // failed read.
  if (data.value.size() != count) {
    return read_return_on_error(
        count,
        StringPrintf(
            "ERR: %s(%llu, %u) failed, returned data size (%zu) doesn't match required size (%u)\n",
            name, ull(offset), n, data.value.size(), count),
        {});
  }
  return data;
}

// Unlike Pread, this never substitutes zeros for a failed read: Pwrite would merge them into the
// block and overwrite the bytes around the new data.
Result<SharedBytes> DriverImpl::ReadForMerge(uint64_t blocknum) {
  Result<SharedBytes> block = blockcache_->Read(blocknum);
  if (!block.ok()) {
    logutil_->Log(StringPrintf("ERR: blockcache.Read(%llu) failed: %s\n", ull(blocknum),
                               block.err.c_str()));
  }
  return block;
}

Error DriverImpl::Pwrite(SharedBytes buf, uint32_t count, uint64_t offset) {
  blockcache_->Stats().num_write_io_requests.fetch_add(1);
  CountRequest(write_req_size_hg_, count);
  // Restore writes branch off before the checks here because they have their own and accept whole
  // blocks only.
  if (spec_.IsRestore()) return WriteRestoreBlocks(buf, count, offset);
  // The source pointers and views below are all computed from `count`, so the buffer must hold
  // exactly that many bytes.
  if (buf.size() != count) {
    std::string msg = StringPrintf("ERR: Pwrite: buf size (%zu) is not same as count (%u)\n",
                                   buf.size(), count);
    logutil_->Log(msg);
    return Error::New(std::move(msg));
  }
  // range_to_block needs at least one byte, so an empty write ends here as a success.
  if (count == 0) return {};
  const uint32_t bs = blocksize_;
  const R2B r = range_to_block(offset, count, bs);
  const uint8_t* src = buf.data();

  // A partial block is merged in a buffer of its own; neither the caller's
  // buffer nor the block read for the merge is changed.
  auto merged = [&](uint64_t blocknum, uint32_t from, const uint8_t* bytes,
                    uint32_t len) -> Result<BytesView> {
    // Read, merge and write back is not one atomic step; it relies on the single I/O caller per
    // device, as another write to the same block in between would be lost.
    Result<SharedBytes> old = ReadForMerge(blocknum);
    if (!old.ok()) return old.err;
    SharedBytes block = SharedBytes::CopyOf(old.value.data(), bs);
    std::memcpy(block.data() + from, bytes, len);
    return block.View();
  };

  // First block.
  if (r.start_offset_in_block != 0) {
    // A write that ends inside its first block supplies only `count` bytes; otherwise the head
    // runs to the block's end. At start offset 2048 with 4096-byte blocks, a 512-byte write merges
    // 512 bytes and a 12288-byte write merges 2048.
    const uint32_t head = r.num_blocks == 1 ? count : bs - r.start_offset_in_block;
    Result<BytesView> first = merged(r.start_block_num, r.start_offset_in_block, src, head);
    if (!first.ok()) return first.err;
    if (Error err = blockcache_->Write(r.start_block_num, first.value); err) return err;
    // Past this chain the write spans at least two blocks; each single-block case returns, so the
    // last-block step never writes the first block a second time.
    if (r.num_blocks == 1) return {};
  } else if (count > bs) {
    if (Error err = blockcache_->Write(r.start_block_num, buf.View(0, bs)); err) return err;
  } else if (count == bs) {
    return blockcache_->Write(r.start_block_num, buf.View(0, bs));
  } else {
    Result<BytesView> only = merged(r.start_block_num, 0, src, count);
    if (!only.ok()) return only.err;
    return blockcache_->Write(r.start_block_num, only.value);
  }

  // Last block.
  const uint32_t tail = r.end_offset_in_block + 1;
  // A write ending on a block boundary needs no merge read, and its last block goes out as a view
  // of the caller's buffer.
  if (tail == bs) {
    if (Error err = blockcache_->Write(r.end_block_num, buf.View(count - bs, bs)); err) return err;
  } else {
    Result<BytesView> last = merged(r.end_block_num, 0, src + count - tail, tail);
    if (!last.ok()) return last.err;
    if (Error err = blockcache_->Write(r.end_block_num, last.value); err) return err;
  }

  // Middle blocks, low to high, as views into the caller's buffer.
  if (r.num_blocks > 2) {
    // Reached only once both end blocks were written without error. An earlier failure returns at
    // once, and blocks already handed over are not taken back.
    const uint64_t middle = r.num_blocks - 2;
    std::vector<BytesView> views;
    views.reserve(middle);
    // Skips the bytes that went into the first block. For 12288 bytes at offset 6144 and 4096-byte
    // blocks, the range covers blocks 2 to 5: the head takes 2048 bytes, the views for blocks 3
    // and 4 start at 2048 and 6144, and the tail takes the last 2048. An aligned start skips one
    // full block.
    const size_t first_middle = bs - r.start_offset_in_block;
    for (uint64_t k = 0; k < middle; ++k) views.push_back(buf.View(first_middle + k * bs, bs));
    return blockcache_->WriteRun(r.start_block_num + 1, views);
  }
  return {};
}

// Nothing is merged here, so offset and size must both be block multiples. The first check that
// fails supplies the message, and nothing reaches the block cache.
Error DriverImpl::WriteRestoreBlocks(const SharedBytes& buf, uint32_t count, uint64_t offset) {
  std::string msg;
  if (offset % blocksize_ != 0) {
    msg = StringPrintf("ERR: WriteRestoreBlocks: offset (%llu) doesn't fall on block size (%u) boundary \n",
                       ull(offset), blocksize_);
  } else if (count % blocksize_ != 0) {
    msg = StringPrintf("ERR: WriteRestoreBlocks: size (%u) is not multiple of block size (%u)\n",
                       count, blocksize_);
  } else if (buf.size() != count) {
    msg = StringPrintf("ERR: WriteRestoreBlocks: buf size (%zu) is not same as count (%u)\n",
                       buf.size(), count);
  }
  if (!msg.empty()) {
    logutil_->Log(msg);
    return Error::New(std::move(msg));
  }
  const uint32_t n = count / blocksize_;
  if (Error err = blockcache_->WriteRestoreBlocks(std::span<const uint8_t>(buf.data(), count),
                                                  offset / blocksize_ + 1, n);
      err) {
    // The log line leaves out the reason, which reaches the caller in the returned error.
    logutil_->Log(StringPrintf("ERR: WriteRestoreBlocks(%llu, %u) failed\n", ull(offset), n));
    return err;
  }
  return {};
}

Error DriverImpl::Unmap(uint64_t offset, uint64_t length) {
  DriverStats& stats = blockcache_->Stats();
  stats.num_unmap_requests.fetch_add(1);
  const uint64_t n = length / blocksize_;
  stats.num_unmap_block_requests.fetch_add(n);
  const uint64_t first = offset / blocksize_ + 1;
  Error err = blockcache_->Unmap(first, static_cast<uint32_t>(n));
  if (err) {
    // One failed unmap counts twice, as an unmap error and as a flush error.
    stats.num_unmap_errors.fetch_add(1);
    blockcache_->CountFlushError();
    logutil_->Log(StringPrintf("DeleteBlockRange(%llu:%u) failed, reason: %s\n", ull(first),
                               static_cast<uint32_t>(n), err.c_str()));
  }
  return err;
}

Error DriverImpl::ReadAhead(const std::vector<uint64_t>& blocknum_list,
                            const std::vector<uint32_t>& blockcount_list) {
  DriverStats& stats = blockcache_->Stats();
  stats.num_readahead_requests.fetch_add(1);
  // Summed in 64 bits so that many 32-bit counts cannot wrap. The total covers what was announced,
  // including lists that are then refused.
  uint64_t blocks = 0;
  for (uint32_t c : blockcount_list) blocks += c;
  stats.num_readahead_req_blocks.fetch_add(blocks);
  // Both lists as given: the download handler refuses lists of different
  // lengths with an error of its own.
  return blockcache_->ReadAhead(blocknum_list, blockcount_list);
}

}  // namespace ruxo::brevon

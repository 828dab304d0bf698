// Whole-buffer transfers through a device's ring.
#include <algorithm>

#include "tcmu/host_internal.h"

namespace ruxo::tcmu {

namespace {

// Moves whole buffers through the device's command ring by cutting them into commands, queueing a
// batch and running it. Reads and writes share one loop, while an unmap or a flush is queued once
// and run at once. The completions that Run returns are searched in order, and the first nonzero
// status becomes the caller's error.
Error FirstFailure(const std::vector<Completion>& done) {
  for (const Completion& c : done) {
    if (c.status != 0) {
      return Error::Format("command %llu (opcode 0x%02x) completed with status %d",
                           static_cast<unsigned long long>(c.ticket), c.opcode, c.status);
    }
  }
  return Error();
}

}  // namespace

Error Device::Transfer(Direction dir, uint64_t lba, std::span<uint8_t> buf,
                       const TransferOptions& o) {
  const size_t bs = config_.block_size;
  if (bs == 0 || o.command_bytes == 0 || o.command_bytes % bs != 0 || buf.size() % bs != 0) {
    return Error::New("transfer and command sizes must be whole blocks");
  }
  const unsigned depth = std::max(1u, o.queue_depth);
  size_t at = 0;
  while (at < buf.size()) {
    // With 512-byte blocks, 4096-byte commands and a depth of 2, a 10240-byte buffer goes out as
    // two commands of 8 blocks at lba and lba + 8, then, after a Run, one of 4 blocks at lba + 16.
    for (unsigned q = 0; q < depth && at < buf.size(); ++q) {
      size_t bytes = std::min(o.command_bytes, buf.size() - at);
      auto blocks = static_cast<uint32_t>(bytes / bs);
      uint64_t cmd_lba = lba + at / bs;
      auto queued = dir == Direction::kRead
                        ? QueueRead(cmd_lba, blocks, buf.subspan(at), o.iov_entry_bytes, o.cdb)
                        : QueueWrite(cmd_lba, blocks, buf.subspan(at), o.iov_entry_bytes, o.cdb);
      if (!queued.ok()) {
        // Commands queued earlier in this batch have not run yet; dropping them keeps a later Run
        // from executing part of a failed transfer.
        ring_.clear();
        return queued.err;
      }
      at += bytes;
    }
    if (Error err = FirstFailure(Run())) return err;
  }
  return Error();
}

Error Device::WriteBuffer(uint64_t lba, std::span<const uint8_t> data, const TransferOptions& o) {
  // Only read from: a WRITE's iovecs carry the caller's bytes to the handler.
  std::span<uint8_t> buf(const_cast<uint8_t*>(data.data()), data.size());
  return Transfer(Direction::kWrite, lba, buf, o);
}

Error Device::ReadBuffer(uint64_t lba, std::span<uint8_t> out, const TransferOptions& o) {
  return Transfer(Direction::kRead, lba, out, o);
}

Error Device::Unmap(uint64_t lba, uint64_t blocks) {
  std::vector<UnmapRange> ranges;
  // A range counts its blocks in 32 bits, so 5000000000 blocks become two ranges, of 4294967295
  // and 705032705.
  for (uint64_t at = 0; at < blocks; at += UINT32_MAX) {
    ranges.push_back({lba + at, static_cast<uint32_t>(std::min<uint64_t>(UINT32_MAX, blocks - at))});
  }
  auto queued = QueueUnmap(ranges);
  if (!queued.ok()) return queued.err;
  return FirstFailure(Run());
}

Error Device::Flush() {
  auto queued = QueueFlush();
  if (!queued.ok()) return queued.err;
  return FirstFailure(Run());
}

}  // namespace ruxo::tcmu

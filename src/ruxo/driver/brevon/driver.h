// One virtual block device as the rest of the system sees it: byte-addressed
// reads, writes, unmaps and read-ahead turned into block operations of the
// device's block cache, plus close and status.
//
// One I/O caller per device at a time is assumed; Close and GetCacheState
// arrive concurrently from other threads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "ruxo/driver/brevon/cache_state.h"
#include "ruxo/driver/brevon/opspec.h"

namespace ruxo::brevon {

class Driver {
 public:
  virtual ~Driver() = default;

  // Fills defaults, validates, opens the device log and builds the block
  // cache with its threads. Failures are returned with their message text.
  static Result<std::shared_ptr<Driver>> NewDriver(OpSpec spec);

  // Reads `count` bytes at byte `offset`. Without propagate_device_read_errors
  // a failure answers `count` zero bytes instead.
  virtual Result<MallocBuffer> Pread(uint32_t count, uint64_t offset) = 0;
  // Writes the first `count` bytes of `buf` at byte `offset`. The driver keeps
  // `buf` (its aligned blocks are queued without a copy).
  virtual Error Pwrite(SharedBytes buf, uint32_t count, uint64_t offset) = 0;
  // Forgets the blocks of a byte range.
  virtual Error Unmap(uint64_t offset, uint64_t length) = 0;
  // Announces runs of blocks (first block number, block count) about to be read.
  virtual Error ReadAhead(const std::vector<uint64_t>& blocknum_list,
                          const std::vector<uint32_t>& blockcount_list) = 0;
  // Closes (or, with abort, abandons uploads and special blocks) the device.
  virtual Error Close(bool abort) = 0;
  // True once a close or abort has run its course: the device's threads have
  // ended and its index and files are closed, also when the close reported
  // a failure. False while the device is open or a close is under way.
  virtual bool IsShutDown() const = 0;
  // A fresh status record with live statistics.
  virtual CacheState GetCacheState() = 0;
};

}  // namespace ruxo::brevon

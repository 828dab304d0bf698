// A spacemap file: which byte ranges of a device are allocated and which are
// free, as 17-byte records back to back (type byte, then big-endian offset and
// length in bytes). Offsets count from 12 MiB into the device. Spacemap reads
// them as ranges of the device's block numbering (numbered from 1), and also
// gives the three fixed regions of every device that a truncation keeps.
//
// Reads go forward only, cacheSize bytes per refill. Used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "common/fileio.h"

namespace ruxo::blockmap {

inline constexpr uint8_t kRangeFree = 0;
inline constexpr uint8_t kRangeAllocated = 1;
// Only the fixed device regions carry it; a file never does.
inline constexpr uint8_t kRangeSpecial = 2;

inline constexpr uint64_t kSpacemapRecordSize = 17;
// Where offset 0 of a spacemap lies on the device.
inline constexpr uint64_t kSpacemapOffsetBase = 0xC00000;

struct BlockRange {
  uint64_t blocknum = 0;  // first block
  uint32_t count = 0;
  uint8_t type = kRangeFree;

  bool operator==(const BlockRange&) const = default;
};

class Spacemap {
 public:
  // Read-only: the file must exist. Read-write: created with mode 0600 when
  // missing, never truncated. cacheSize is raised to a multiple of 17; with
  // 0 every read fails. blockSize must be a power of two.
  static Result<Spacemap> Open(const std::string& filename, bool readOnly, uint32_t blockSize,
                               uint64_t deviceSize, uint64_t cacheSize);

  // A spacemap without a file: every read fails.
  Spacemap() = default;
  Spacemap(Spacemap&&) noexcept = default;
  Spacemap& operator=(Spacemap&&) noexcept = default;

  // The next record; ErrEOF() at the end of the file. A partial record at
  // the end is dropped when whole records came with it in the same refill.
  Result<BlockRange> ReadRange();
  // The first 8.5 MiB, the last 64.5 MiB and the 512 KiB from 72.5 MiB
  // before the end, in that order.
  std::array<BlockRange, 3> GetSpecialRanges() const;
  // Writes one record at the file's current position.
  Error WriteRange(const BlockRange& range);
  Error Close();

  uint64_t cacheMaxSize() const { return cache_max_size_; }
  uint32_t ashift() const { return ashift_; }

 private:
  Spacemap(UniqueFd file, uint64_t cacheMaxSize, uint32_t ashift, uint64_t deviceSize)
      : file_(std::move(file)), cache_max_size_(cacheMaxSize), ashift_(ashift),
        device_size_(deviceSize) {}

  Error Refill();

  UniqueFd file_;
  MallocBuffer cache_;  // made at the first read
  uint64_t cache_max_size_ = 0;
  uint64_t cache_size_ = 0;   // bytes the last refill delivered
  uint64_t cache_index_ = 0;  // next record in the cache
  uint32_t ashift_ = 0;
  uint64_t device_size_ = 0;
};

inline Result<Spacemap> OpenSpacemap(const std::string& filename, bool readOnly,
                                     uint32_t blockSize, uint64_t deviceSize,
                                     uint64_t cacheSize) {
  return Spacemap::Open(filename, readOnly, blockSize, deviceSize, cacheSize);
}

}  // namespace ruxo::blockmap

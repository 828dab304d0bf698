/*
 * Translates between the byte ranges of a spacemap file and block ranges, shifting by ashift_ in
 * both directions. Open only prepares the object; ReadRange serves records from a cache and calls
 * Refill when less than one record is left, which is also how the first read starts. WriteRange
 * goes past the cache but moves the same file position that Refill reads from.
 */
#include "ruxo/blockmap/spacemap.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cinttypes>

#include "common/bigendian.h"

namespace ruxo::blockmap {

namespace {

// C++ leaves a shift by 64 or more undefined; here it yields 0.
uint64_t ShiftLeft(uint64_t v, uint32_t s) { return s >= 64 ? 0 : v << s; }
uint64_t ShiftRight(uint64_t v, uint32_t s) { return s >= 64 ? 0 : v >> s; }

// Block number of the device byte `fromEnd` bytes before its end; a device too
// small for that starts at its first block rather than wrapping far past it.
uint64_t BlockOfDeviceOffset(uint64_t deviceSize, uint64_t fromEnd, uint32_t ashift) {
  // For a 1 GiB device, 4 KiB blocks and fromEnd 0x4080000 this is 245632 + 1 = 245633.
  return ShiftRight(deviceSize > fromEnd ? deviceSize - fromEnd : 0, ashift) + 1;
}

}  // namespace

Result<Spacemap> Spacemap::Open(const std::string& filename, bool readOnly, uint32_t blockSize,
                                uint64_t deviceSize, uint64_t cacheSize) {
  if (blockSize == 0) return Error::New("Spacemap: block size 0");
  // Refill overwrites the cache from its start, so a record must not straddle two refills. A size
  // of 100 leaves 15 over 17 and becomes 102, six whole records.
  if (cacheSize % kSpacemapRecordSize != 0) {
    cacheSize += kSpacemapRecordSize - cacheSize % kSpacemapRecordSize;
  }
  // The base-2 logarithm: 4096 has bit width 13, giving 12.
  const auto ashift = static_cast<uint32_t>(std::bit_width(blockSize) - 1);
  auto file = readOnly ? OpenFile(filename, O_RDONLY) : OpenFile(filename, O_RDWR | O_CREAT, 0600);
  if (!file.ok()) return file.err;
  return Spacemap(std::move(file.value), cacheSize, ashift, deviceSize);
}

Error Spacemap::Refill() {
  if (!cache_.valid()) {
    cache_ = MallocBuffer::Uninitialized(cache_max_size_);
    if (!cache_.valid()) {
      return Error::Format("Spacemap: cannot allocate a read cache of %" PRIu64 " bytes",
                           cache_max_size_);
    }
  }
  // Fills the whole cache unless the file ends first.
  uint64_t got = 0;
  bool atEnd = false;
  while (got < cache_max_size_) {
    ssize_t n = ::read(file_.get(), cache_.data() + got, cache_max_size_ - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read spacemap", errno);
    }
    if (n == 0) {
      atEnd = true;
      break;
    }
    got += static_cast<uint64_t>(n);
  }
  // atEnd separates a finished file from a cache size of 0, with which the loop never reads.
  if (got == 0 && atEnd) return ErrEOF();
  // A 40-byte file shows the effect of the cache size: with 51 bytes its last 6 arrive with two
  // whole records and are dropped, with 34 they arrive alone and fail here.
  if (got < kSpacemapRecordSize) {
    return Error::Format("Spacemap read returned %" PRIu64 " bytes, less than one %" PRIu64
                         "-byte range record",
                         got, kSpacemapRecordSize);
  }
  cache_size_ = got;
  cache_index_ = 0;
  return {};
}

Result<BlockRange> Spacemap::ReadRange() {
  if (cache_size_ - cache_index_ < kSpacemapRecordSize) {
    if (Error err = Refill()) return err;
  }
  const uint8_t* rec = cache_.data() + cache_index_;
  cache_index_ += kSpacemapRecordSize;
  BlockRange range;
  range.type = rec[0];
  // With 4 KiB blocks, offset 0 becomes 0xC00000 >> 12 = 3072, plus 1 for numbering from 1: block
  // 3073.
  range.blocknum = ShiftRight(be::GetU64(rec + 1) + kSpacemapOffsetBase, ashift_) + 1;
  range.count = static_cast<uint32_t>(ShiftRight(be::GetU64(rec + 9), ashift_));
  return range;
}

std::array<BlockRange, 3> Spacemap::GetSpecialRanges() const {
  constexpr uint32_t kHeadSize = 0x880000;          // the first 8.5 MiB
  constexpr uint64_t kTailSize = 0x4080000;         // the last 64.5 MiB
  constexpr uint64_t kNearTailFromEnd = 0x4880000;  // 512 KiB from 72.5 MiB before the end
  constexpr uint64_t kNearTailSize = 0x80000;
  // With 4 KiB blocks the three counts are 2176, 16512 and 128.
  const uint32_t headCount = ashift_ >= 32 ? 0 : kHeadSize >> ashift_;
  return {{
      {1, headCount, kRangeSpecial},
      {BlockOfDeviceOffset(device_size_, kTailSize, ashift_),
       static_cast<uint32_t>(ShiftRight(kTailSize, ashift_)), kRangeSpecial},
      {BlockOfDeviceOffset(device_size_, kNearTailFromEnd, ashift_),
       static_cast<uint32_t>(ShiftRight(kNearTailSize, ashift_)), kRangeSpecial},
  }};
}

Error Spacemap::WriteRange(const BlockRange& range) {
  uint8_t rec[kSpacemapRecordSize];
  rec[0] = range.type;
  // The inverse of ReadRange: block 3073 gives offset 0 with 4 KiB blocks. A block before the base
  // wraps around as an unsigned value, and the addition in ReadRange wraps it back.
  be::PutU64(rec + 1, ShiftLeft(range.blocknum - 1, ashift_) - kSpacemapOffsetBase);
  be::PutU64(rec + 9, ShiftLeft(range.count, ashift_));
  return WriteFull(file_.get(), rec, sizeof rec);
}

Error Spacemap::Close() { return file_.Close(); }

}  // namespace ruxo::blockmap

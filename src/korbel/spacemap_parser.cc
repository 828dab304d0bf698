/*
 * Replays one dump range into a metaslab's bitmap and defines the shared end-of-dump error.
 * ProcessSpacemapRange turns byte offsets into block numbers, refuses a range that does not fit,
 * and only then lets MarkBits write. MarkBits does no bounds check of its own, so it relies on
 * those tests.
 */
#include "korbel/spacemap_parser.h"

#include <cinttypes>
#include <cstring>

namespace ruxo::korbel {

// Leaked on purpose: made once before main and compared by identity.
const Error& ERR_NO_MORE_METASLABS = *new Error(Error::New("ERR_NO_MORE_METASLABS"));

namespace {

// Sets (value true) or clears bits [first, first + count), whole bytes at once
// where the run covers them.
void MarkBits(std::span<uint8_t> bitmap, uint64_t first, uint64_t count, bool value) {
  uint64_t bit = first;
  uint64_t end = first + count;
  auto markOne = [&](uint64_t b) {
    auto mask = static_cast<uint8_t>(1U << (b % 8));
    if (value) {
      bitmap[b / 8] |= mask;
    } else {
      bitmap[b / 8] &= static_cast<uint8_t>(~mask);
    }
  };
  // With first 5 and count 14, this loop marks bits 5 to 7, memset fills byte 1 (bits 8 to 15) and
  // the last loop marks bits 16 to 18.
  for (; bit < end && bit % 8 != 0; ++bit) markOne(bit);
  uint64_t wholeBytes = (end - bit) / 8;
  if (wholeBytes > 0) {
    std::memset(bitmap.data() + bit / 8, value ? 0xFF : 0x00, wholeBytes);
    bit += wholeBytes * 8;
  }
  for (; bit < end; ++bit) markOne(bit);
}

}  // namespace

Result<MarkedBlocks> ProcessSpacemapRange(std::span<uint8_t> bitmap, uint8_t type,
                                          uint64_t offset, uint64_t size, uint64_t bsize,
                                          uint64_t startBlock, uint64_t endBlock) {
  if (bsize == 0) return Error::New("Block size 0 given for a metaslab range");
  if (offset % bsize != 0) {
    return Error::Format("Range offset (%" PRIu64 ") is not multiple of block size", offset);
  }
  if (size % bsize != 0) {
    return Error::Format("Range size (%" PRIu64 ") is not multiple of block size", size);
  }
  uint64_t n = size / bsize;
  uint64_t first = DumpOffsetBlock(offset, bsize);
  // For an empty range this is first - 1, which is no wrap; hence the n > 0 test below.
  uint64_t last = first + n - 1;
  // A wrapped last block lies below the first one.
  if (last >= endBlock || (n > 0 && last < first)) {
    return Error::Format("Block range %" PRIu64 "-%" PRIu64
                         " doesn't fit in the bitmap, last block in bitmap: %" PRIu64 "\n",
                         first, last, endBlock - 1);
  }
  if (n == 0) return MarkedBlocks{};
  if (first < startBlock) {
    return Error::Format("Block range %" PRIu64 "-%" PRIu64
                         " starts before the bitmap, first block in bitmap: %" PRIu64 "\n",
                         first, last, startBlock);
  }
  // The window can hold more blocks than the bitmap has bits: 20 blocks give a 2-byte file, so
  // positions 16 to 19 are refused here. The subtraction cannot wrap, as last >= first >=
  // startBlock by now.
  if (last - startBlock >= uint64_t{bitmap.size()} * 8) {
    return Error::Format("Block range %" PRIu64 "-%" PRIu64
                         " lies past the bitmap's %zu bytes, which end at block %" PRIu64 "\n",
                         first, last, bitmap.size(), startBlock + bitmap.size() * 8 - 1);
  }
  MarkBits(bitmap, first - startBlock, n, type != 0);
  if (type != 0) return MarkedBlocks{n, 0};
  return MarkedBlocks{0, n};
}

}  // namespace ruxo::korbel

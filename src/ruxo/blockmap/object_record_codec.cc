/*
 * Translates between ObjectInfo and the stored record: a fixed part, the bitmap, then the block
 * field. EncodeObjectRecord puts the first two into one buffer and the block field into another,
 * as plain block numbers for version 1 and as runs otherwise. Decoding is split:
 * DecodeObjectFixedPart yields the counts from which BitmapBytes and BlockFieldBytes derive the
 * sizes of what follows, and DecodeBitmap reads the bitmap. Integers are big-endian.
 */
#include "ruxo/blockmap/object_record_codec.h"

#include <algorithm>
#include <cstring>

#include "common/bigendian.h"
#include "ruxo/blockmap/block_map.h"

namespace ruxo::blockmap {

namespace {

// Byte offsets within the fixed part. The directory field covers bytes 56 to 311; version 1 ends
// after the owned byte at 313, and other versions add a 4-byte run count. The assertions tie these
// offsets to the shared header sizes.
constexpr size_t kOffObjectId = 0;
constexpr size_t kOffTotalNumBlocks = 16;
constexpr size_t kOffUsedNumBlocks = 20;
constexpr size_t kOffHash = 24;
constexpr size_t kOffObjectDir = 56;
constexpr size_t kOffOwned = 312;
constexpr size_t kOffNumRanges = 313;
static_assert(kOffNumRanges == kObjectHeaderSizeV1);
static_assert(kOffNumRanges + 4 == kObjectHeaderSizeV2);

// The longest run a length field of `rangeBytes` bytes can count (the
// length is a 32-bit value stored in its low bytes).
uint64_t MaxRunLength(uint8_t rangeBytes) {
  // One byte counts up to 255 and two up to 65535. From four bytes on the limit stays at the
  // 32-bit maximum, which also avoids a shift by 64 at eight bytes.
  return rangeBytes >= 4 ? UINT32_MAX : (uint64_t{1} << (8 * rangeBytes)) - 1;
}

// Stores the low `width` bytes (1..8) of v big-endian with one 8-byte store;
// the bytes after them are scratch that the next store overwrites, so the
// buffer needs 8 bytes of slack.
inline void PutLowBytes(uint8_t* p, uint64_t v, unsigned width) {
  // The shift moves the wanted bytes to the top, and the swap puts them first in memory on a
  // little-endian machine. For v = 0x1234 and width 2 the bytes are 12 34, then six zeros. A width
  // of 0 would shift by 64, which is undefined.
  const uint64_t image = __builtin_bswap64(v << (8 * (8 - width)));
  std::memcpy(p, &image, 8);
}
// A 1-byte field at the very end still stores 8 bytes, 7 of them past the field.
constexpr size_t kSlack = 8;

// Runs of consecutive block numbers, each (first, length), into out.
void EncodeRuns(const std::vector<uint64_t>& blocks, uint8_t indexBytes, uint8_t rangeBytes,
                std::vector<uint8_t>& out, uint32_t& numRuns) {
  const size_t runBytes = size_t{indexBytes} + rangeBytes;
  const uint64_t maxRun = MaxRunLength(rangeBytes);
  numRuns = 0;
  // Sized for the worst case once, so the loop never reallocates.
  out.resize(blocks.size() * runBytes + kSlack);
  uint8_t* p = out.data();
  size_t i = 0;
  while (i < blocks.size()) {
    const uint64_t first = blocks[i];
    // blocks[j] continues the run when blocks[j] − j == first − i (mod 2^64).
    const uint64_t base = first - i;
    // Caps a run at what its length field can count: with one range byte, 300 consecutive blocks
    // become runs of 255 and 45.
    const size_t end = static_cast<size_t>(std::min<uint64_t>(blocks.size(), i + maxRun));
    // For blocks 10, 11, 12, 40 the base is 10; 11 − 1 and 12 − 2 match it but 40 − 3 does not,
    // giving (10, 3) and then (40, 1). The list is not sorted, because its order is the position
    // order, so 5, 4 makes two runs.
    size_t j = i + 1;
    while (j < end && blocks[j] - j == base) ++j;
    const uint64_t len = j - i;
    // The block number goes first: its 8-byte store spills into the length field, which the next
    // store then fills.
    PutLowBytes(p, first, indexBytes);
    PutLowBytes(p + indexBytes, len, rangeBytes);
    p += runBytes;
    ++numRuns;
    i += len;
  }
  // Drops the slack and the room that merged blocks did not need, so the size is exactly the
  // encoded runs.
  out.resize(static_cast<size_t>(p - out.data()));
}

void EncodeBlockNumbers(const std::vector<uint64_t>& blocks, uint8_t indexBytes,
                        std::vector<uint8_t>& out) {
  out.resize(blocks.size() * indexBytes + kSlack);
  uint8_t* p = out.data();
  for (uint64_t b : blocks) {
    PutLowBytes(p, b, indexBytes);
    p += indexBytes;
  }
  out.resize(blocks.size() * indexBytes);
}

}  // namespace

uint64_t ObjectFixedPartSize(uint8_t version) {
  return version == 1 ? kObjectHeaderSizeV1 : kObjectHeaderSizeV2;
}

// Rounds up to whole bytes: 9 positions take 2 bytes and 0 take none. Widening first keeps the + 7
// from wrapping near the 32-bit maximum.
uint64_t BitmapBytes(uint32_t totalNumBlocks) { return (uint64_t{totalNumBlocks} + 7) / 8; }

uint64_t BlockFieldBytes(const ObjectInfo& object, uint8_t indexBytes, uint8_t rangeBytes,
                         uint8_t version) {
  if (version == 1) return uint64_t{object.used_num_blocks} * indexBytes;
  // Relies on num_ranges as read from a stored record. EncodeObjectRecord writes its run count to
  // the buffer and leaves the object's field alone, so after encoding the block field's own size
  // is the one to use.
  return uint64_t{object.num_ranges} * (uint64_t{indexBytes} + rangeBytes);
}

Result<ObjectInfo> DecodeObjectFixedPart(std::span<const uint8_t> data, uint8_t version) {
  const uint64_t need = ObjectFixedPartSize(version);
  if (data.size() < need) {
    return Error::Format("Object record fixed part is %zu bytes, needs %llu", data.size(),
                         static_cast<unsigned long long>(need));
  }
  ObjectInfo o;
  o.object_id = Uuid::FromBytes(&data[kOffObjectId]);
  o.total_num_blocks = be::GetU32(&data[kOffTotalNumBlocks]);
  o.used_num_blocks = be::GetU32(&data[kOffUsedNumBlocks]);
  std::memcpy(o.hash.data(), &data[kOffHash], o.hash.size());
  const uint8_t* dir = &data[kOffObjectDir];
  // The name ends at the first zero byte; without one it takes the whole field, so the search must
  // not run past it.
  const void* nul = std::memchr(dir, 0, kNameFieldSize);
  const size_t dirLen =
      nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - dir) : kNameFieldSize;
  o.object_dir.assign(reinterpret_cast<const char*>(dir), dirLen);
  o.owned = data[kOffOwned] != 0;
  if (version != 1) o.num_ranges = be::GetU32(&data[kOffNumRanges]);
  return o;
}

// The stored image is the bit set as one big-endian number, so byte k from
// the end holds bits [8k, 8k + 8): little-endian words read backwards.
BitSet DecodeBitmap(std::span<const uint8_t> data) {
  const size_t n = data.size();
  // Sized in whole bytes, so a record of 9 positions gives a set of 16 bits.
  BitSet bits(n * 8);
  for (size_t w = 0; w * 8 < n; ++w) {
    uint64_t word = 0;
    const size_t bytes = std::min<size_t>(8, n - w * 8);
    for (size_t k = 0; k < bytes; ++k) {
      // For the bytes 01 80, the last one (80) supplies bits 0 to 7 and sets bit 7, and the 01
      // before it sets bit 8. With 10 bytes, word 0 takes the last eight and word 1 the first two.
      word |= uint64_t{data[n - 1 - (w * 8 + k)]} << (8 * k);
    }
    bits.SetWord(w, word);
  }
  return bits;
}

Error EncodeBitmap(const BitSet& bitmap, std::span<uint8_t> out) {
  const size_t n = out.size();
  // Without this check, positions beyond the last byte would be dropped silently. The limit is
  // counted in whole bytes, matching the size DecodeBitmap gives its sets.
  if (bitmap.Len() > n * 8) {
    return Error::Format("blockmap: bitmap position %zu does not fit %zu bitmap bytes",
                         bitmap.Len() - 1, n);
  }
  for (size_t w = 0; w * 8 < n; ++w) {
    const uint64_t word = bitmap.Word(w);
    const size_t bytes = std::min<size_t>(8, n - w * 8);
    for (size_t k = 0; k < bytes; ++k) {
      out[n - 1 - (w * 8 + k)] = static_cast<uint8_t>(word >> (8 * k));
    }
  }
  return {};
}

Error EncodeObjectRecord(const ObjectInfo& object, uint8_t indexBytes, uint8_t rangeBytes,
                         uint8_t version, std::vector<uint8_t>& fixedPart,
                         std::vector<uint8_t>& blockField) {
  if (object.object_dir.size() > kMaxNameLength) {
    return Error::Format("objectDir's length (%zu) cannot be more than 255",
                         object.object_dir.size());
  }
  if (indexBytes < 1 || indexBytes > 8 || (version != 1 && (rangeBytes < 1 || rangeBytes > 8))) {
    return Error::Format("blockmap: cannot encode blocks in %u index bytes and %u range bytes",
                         indexBytes, rangeBytes);
  }
  const uint64_t fixedSize = ObjectFixedPartSize(version);
  const uint64_t bitmapSize = BitmapBytes(object.total_num_blocks);
  // Clears what an earlier record left in the reused buffer. The zeros also pad the directory
  // name, which at no more than 255 bytes keeps a terminator in its field.
  fixedPart.assign(fixedSize + bitmapSize, 0);
  uint8_t* p = fixedPart.data();
  std::memcpy(p + kOffObjectId, object.object_id.bytes.data(), 16);
  be::PutU32(p + kOffTotalNumBlocks, object.total_num_blocks);
  be::PutU32(p + kOffUsedNumBlocks, object.used_num_blocks);
  std::memcpy(p + kOffHash, object.hash.data(), object.hash.size());
  std::memcpy(p + kOffObjectDir, object.object_dir.data(), object.object_dir.size());
  p[kOffOwned] = object.owned ? 1 : 0;
  if (Error err = EncodeBitmap(object.bitmap, std::span(p + fixedSize, bitmapSize))) {
    return err;
  }
  // The stored count tells a reader how many block numbers to expect, so it must equal the list's
  // length. Errors up to here leave blockField untouched, but fixedPart is already overwritten.
  if (object.used_blocks.size() != object.used_num_blocks) {
    return Error::New("blockmap: Specified number of blocks not present");
  }
  if (version == 1) {
    EncodeBlockNumbers(object.used_blocks, indexBytes, blockField);
  } else {
    uint32_t numRuns = 0;
    EncodeRuns(object.used_blocks, indexBytes, rangeBytes, blockField, numRuns);
    // The run count is known only after encoding, so it is filled in last. In version 1 these
    // offsets already belong to the bitmap and must not be written.
    be::PutU32(p + kOffNumRanges, numRuns);
  }
  return {};
}

}  // namespace ruxo::blockmap

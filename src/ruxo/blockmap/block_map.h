// The header of a binary block map file: the device and object geometry that
// every object record after it is laid out by.
//
// On disk: 543 bytes at offset 0, big-endian, fields packed in declaration
// order. Records follow back to back (object_info.h, object_record_codec.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "ruxo/blockmap/errors.h"

namespace ruxo::blockmap {

class BlockMapWriter;

inline constexpr size_t kBlockMapHeaderSize = 543;
// Object root and directory fields: NUL-padded, so at most 255 bytes of text.
inline constexpr size_t kNameFieldSize = 256;
inline constexpr size_t kMaxNameLength = 255;
// Fixed part of an object record by format version.
inline constexpr uint64_t kObjectHeaderSizeV1 = 313;
inline constexpr uint64_t kObjectHeaderSizeV2 = 317;
inline constexpr uint8_t kDedupedFlag = 0x80;

// Bytes left of n's 8-byte big-endian form once leading zero bytes are
// dropped; 1 for 0.
uint8_t countBytes(uint64_t n);

// ⌈a ÷ b⌉ taken in double precision, as the format defines its derived
// widths. Saturates instead of overflowing: a zero divisor of a non-zero
// dividend gives UINT64_MAX, 0 ÷ 0 gives 0.
uint64_t CeilQuotient(uint64_t a, uint64_t b);

struct BlockMap {
  uint8_t version_info = 0;  // low 7 bits: version; bit 7: deduped
  uint64_t device_size = 0;
  uint32_t block_size = 0;
  uint8_t index_bytes = 0;  // width of a stored block number
  uint64_t max_object_size = 0;
  std::array<uint8_t, kNameFieldSize> object_root{};
  std::array<uint8_t, kNameFieldSize> object_dir{};
  int64_t timestamp = 0;  // seconds since 1970
  uint8_t incremental = 0;

  uint8_t Version() const { return version_info & 0x7F; }
  void SetVersion(uint8_t v) {
    version_info = static_cast<uint8_t>((version_info & kDedupedFlag) | (v & 0x7F));
  }
  bool Deduped() const { return (version_info & kDedupedFlag) != 0; }
  void SetDeduped(bool deduped) {
    version_info = static_cast<uint8_t>(deduped ? (version_info | kDedupedFlag)
                                               : (version_info & ~kDedupedFlag));
  }
  // Fixed part of an object record: 313 for version 1, else 317.
  uint64_t ObjectHeaderSize() const {
    return Version() == 1 ? kObjectHeaderSizeV1 : kObjectHeaderSizeV2;
  }
  // The field up to its first NUL (all 256 bytes when there is none).
  std::string GetObjectDir() const;
  std::string GetObjectRoot() const;
  // max_object_size ÷ block_size, truncated.
  uint32_t NumBlocksPerObject() const;
  // Width of a run length in version 2 records: countBytes of
  // ⌈max_object_size ÷ block_size⌉. Not stored; derived from the header.
  uint8_t RangeBytes() const;

  // The 543-byte image.
  std::array<uint8_t, kBlockMapHeaderSize> Encode() const;
  // Decodes the first 543 bytes of `data`. Refuses headers whose derived
  // widths cannot be used safely: fewer than 543 bytes, a zero block size,
  // index_bytes outside 1..8, or so many blocks per object that a run length
  // would not fit its 4 bytes.
  static Result<BlockMap> Decode(std::span<const uint8_t> data);

  // Creates or truncates `filename` (mode 0666 less umask) and writes this
  // header; records are then appended through the writer.
  Result<BlockMapWriter> CreateWriter(const std::string& filename) const;

  bool operator==(const BlockMap&) const = default;
};

// A header stamped with the current time. Fails, in this order, when both
// names are empty, either is not UTF-8, either is longer than 255 bytes, or
// the version is neither 1 nor 2.
Result<BlockMap> New(uint64_t deviceSize, uint32_t blockSize, uint64_t maxObjectSize,
                     std::string_view objectRoot, std::string_view objectDir, uint8_t version);

}  // namespace ruxo::blockmap

// CreateWriter's callers need the complete writer type.
#include "ruxo/blockmap/block_map_writer.h"

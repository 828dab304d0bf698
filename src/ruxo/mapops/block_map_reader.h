// Reads a binary block map file front to back, one object record at a time,
// through an ObjectIO, so the file may be local or in an object store.
//
// The file is fetched cacheSize bytes per store request into a read cache and
// records are decoded from memory. A read returns a record, or ErrEOF() when
// the file ended cleanly after its last record, or PARTIAL_OBJECT_ERR when it
// ended inside one, or another error. Callers stop at the first result that is
// not a record: after a failure the position in the file is undefined.
//
// Used by one thread at a time; the records it returns are independent of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "objectio/object_io.h"
#include "ruxo/blockmap/block_map.h"
#include "ruxo/blockmap/errors.h"
#include "ruxo/blockmap/object_info.h"

namespace ruxo::blockmap {

// A record as stored: used_blocks left empty, the block field still raw (for
// version 1 used_num_blocks block numbers, else num_ranges runs).
struct RawObjectRecord {
  ObjectInfo object;
  std::vector<uint8_t> block_field;
};

class BlockMapReader {
 public:
  // Opens `file` (not owned: it must outlive the reader, which never closes
  // it) and decodes its header. The first fetch asks for cacheSize bytes (at
  // least the header); later fetches ask for max(cacheSize,
  // maxObjectInfoSize()) bytes each. A fetch asks for no more than the
  // file's size from a stat leaves, plus one byte to meet the end, so a
  // header that allows huge records cannot make the cache outgrow the file.
  static Result<BlockMapReader> Open(objectio::ObjectIO& file, uint64_t cacheSize);

  // A reader without a file: every read fails.
  BlockMapReader() = default;
  BlockMapReader(BlockMapReader&&) noexcept = default;
  BlockMapReader& operator=(BlockMapReader&&) noexcept = default;

  // The next record with its block field raw.
  Result<RawObjectRecord> ReadObjectNoBlocks();
  // The next record with used_blocks parsed from its block field.
  Result<ObjectInfo> ReadObject();
  // Appends the next cacheSize bytes of the file to the unread bytes of the
  // cache. ErrEOF() when the fetch met the end of the file (its bytes are
  // kept); on another failure the cache is unchanged.
  Error RefreshCache();
  // Does nothing: the reader holds only memory.
  Error Close() { return {}; }

  const BlockMap& blockMap() const { return block_map_; }
  // The header's object directory up to its first NUL.
  const std::string& objectDir() const { return object_dir_; }
  // Width of a version 2 run length; 0 for version 1.
  uint8_t rangeBytes() const { return range_bytes_; }
  // The largest record the header allows, in bytes.
  uint64_t maxObjectInfoSize() const { return max_object_info_size_; }
  uint64_t cacheSize() const { return cache_size_; }
  // File offset of the first byte not yet consumed.
  int64_t offset() const { return offset_; }

 private:
  explicit BlockMapReader(objectio::ObjectIO& file) : reader_(&file) {}

  uint64_t Unread() const { return end_ - pos_; }
  // `wanted` bytes at file offset `start`, bounded by the file's size.
  uint64_t FetchLength(int64_t start, uint64_t wanted) const;
  // Makes room for `bytes` more after the unread ones, moving those to the
  // front of the buffer.
  Error Reserve(uint64_t bytes);
  // Reads `len` bytes at file offset `start` into the buffer after the
  // unread bytes; the count comes with ErrEOF() when the file ends first.
  Result<uint64_t> Fetch(int64_t start, uint64_t len);
  // Decodes the next record; `blockField` points into the cache and is valid
  // until the next read.
  Result<ObjectInfo> NextRecord(std::span<const uint8_t>& blockField);

  BlockMap block_map_;
  objectio::ObjectIO* reader_ = nullptr;
  std::string object_dir_;
  // The cache: bytes [pos_, end_) of buf_ are fetched and not yet consumed.
  MallocBuffer buf_;
  uint64_t pos_ = 0;
  uint64_t end_ = 0;
  uint64_t max_object_info_size_ = 0;
  uint64_t cache_size_ = 0;
  // The file's size from a stat; none when the stat failed or a read found
  // more (a device, or a file that grew), and fetches are then unbounded.
  std::optional<uint64_t> file_size_;
  int64_t offset_ = 0;
  bool eof_ = false;
  uint8_t range_bytes_ = 0;
};

// BlockMapReader::Open under the name the block map operations use.
inline Result<BlockMapReader> NewReader(objectio::ObjectIO& file, uint64_t cacheSize) {
  return BlockMapReader::Open(file, cacheSize);
}

}  // namespace ruxo::blockmap

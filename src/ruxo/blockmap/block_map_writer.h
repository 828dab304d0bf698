// Appends object records to a binary block map file whose header it wrote.
// Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fileio.h"
#include "ruxo/blockmap/block_map.h"
#include "ruxo/blockmap/object_info.h"

namespace ruxo::blockmap {

class BlockMapWriter {
 public:
  // Creates or truncates the file and writes the header (BlockMap::CreateWriter).
  static Result<BlockMapWriter> Create(const BlockMap& blockMap, const std::string& filename);

  // A writer without a file: WriteObject fails.
  BlockMapWriter() = default;
  BlockMapWriter(BlockMapWriter&&) noexcept = default;
  BlockMapWriter& operator=(BlockMapWriter&&) noexcept = default;

  // Appends one record in the header's version; returns the bytes written.
  // A record that cannot be encoded fails before anything is written. A
  // failed write is cut off again, so the file keeps only whole records.
  Result<size_t> WriteObject(const ObjectInfo& object);
  // Closes the file; later writes fail.
  Error Close();

  const BlockMap& blockMap() const { return block_map_; }
  uint8_t rangeBytes() const { return range_bytes_; }

 private:
  BlockMapWriter(const BlockMap& blockMap, UniqueFd fd);

  BlockMap block_map_;
  UniqueFd writer_;
  uint8_t range_bytes_ = 0;
  uint64_t end_ = 0;  // file size after the last whole record
  // Reused across records: one writer encodes many records.
  std::vector<uint8_t> fixed_part_;
  std::vector<uint8_t> block_field_;
};

}  // namespace ruxo::blockmap

// Record trimming: removes from a record file, in place, every block of a
// block range whose bit in a bitmap is clear (bit i stands for block
// startBlock + i, least significant bit first), and gives the space of
// shortened records back to the file system. Works on the slots directly,
// seeking over the holes of the sparse file; no record cache and no index
// store are involved, and no record index may have the file open meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "ruxo/mapops/trim_settings.h"

namespace ruxo::blockmap {

// Walks the records of [startBlock, endBlock] that hold data. Calling order:
// GetNextRecord until it fails (ERR_NO_MORE_RECORDS at the end); after each
// success ProcessRecord, and TrimRecord when that returned true.
class RecordIterator {
 public:
  // bitmap stays owned by the caller and must cover bits 0 to
  // endBlock - startBlock.
  static Result<std::unique_ptr<RecordIterator>> New(const std::string& blockmapFile,
                                                     uint64_t startBlock, uint64_t endBlock,
                                                     std::span<const uint8_t> bitmap,
                                                     LineLogger& logger,
                                                     const TrimSettings& settings);

  // Loads the next record of the range that holds data.
  Error GetNextRecord();
  // Marks the loaded record's blocks of the range whose bits are clear as
  // removed; true when it marked any.
  bool ProcessRecord();
  // Writes the loaded record back without its removed blocks.
  Error TrimRecord();
  void Close() { blockmap_handle_.Reset(); }

  uint64_t numDeletedBlocks() const { return num_deleted_blocks_; }

 private:
  RecordIterator(UniqueFd file, uint64_t startBlock, uint64_t endBlock,
                 std::span<const uint8_t> bitmap, LineLogger& logger,
                 const RecordGeometry& geometry);

  UniqueFd blockmap_handle_;
  LineLogger& logger_;
  uint64_t bitmap_start_block_;
  uint64_t bitmap_end_block_;
  std::span<const uint8_t> bitmap_;
  uint64_t max_record_size_;
  uint64_t num_blocks_in_record_;
  uint32_t bsize_;
  uint64_t start_record_id_;
  uint64_t end_record_id_;
  uint64_t record_id_ = 0;
  uint64_t old_record_size_ = 0;  // bytes read from the slot
  size_t old_image_size_ = 0;      // bytes of the image among them
  std::vector<uint64_t> block_nums_;
  uint64_t num_blocks_ = 0;
  int64_t start_index_ = 0;
  int64_t end_index_ = -1;
  std::vector<uint8_t> record_data_;
  std::vector<uint8_t> record_buf_;
  uint64_t blockmap_offset_;
  uint64_t num_deleted_blocks_ = 0;
};

inline Result<std::unique_ptr<RecordIterator>> NewRecordIterator(
    const std::string& blockmapFile, uint64_t startBlock, uint64_t endBlock,
    std::span<const uint8_t> bitmap, LineLogger& logger, const TrimSettings& settings) {
  return RecordIterator::New(blockmapFile, startBlock, endBlock, bitmap, logger, settings);
}

// Trims the blocks [startBlock, endBlock] of the record file against the
// bitmap file. A failure is logged and returned; the records before it stay
// trimmed.
Error TrimMetaslab(const std::string& bitmapFile, uint64_t startBlock, uint64_t endBlock,
                   const std::string& blockmapFile, LineLogger& logger,
                   const TrimSettings& settings);

// Searches of a block list in ascending order; -1 when there is no such
// index.
int64_t getIndexOfEqualOrLargerBlock(uint64_t n, std::span<const uint64_t> blocks);
int64_t getIndexOfEqualOrSmallerBlock(uint64_t n, std::span<const uint64_t> blocks);

}  // namespace ruxo::blockmap

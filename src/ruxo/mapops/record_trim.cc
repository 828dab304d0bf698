#include "ruxo/mapops/record_trim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <algorithm>
#include <cstring>
#include <limits>

#include "common/memory_map.h"
#include "ruxo/blockmap/errors.h"
#include "ruxo/blockrecord/record_image.h"

namespace ruxo::blockmap {

int64_t getIndexOfEqualOrLargerBlock(uint64_t n, std::span<const uint64_t> blocks) {
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i] >= n) return static_cast<int64_t>(i);
  }
  return -1;
}

int64_t getIndexOfEqualOrSmallerBlock(uint64_t n, std::span<const uint64_t> blocks) {
  if (blocks.empty()) return -1;
  if (n >= blocks.back()) return static_cast<int64_t>(blocks.size()) - 1;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i] > n) return static_cast<int64_t>(i) - 1;
  }
  return -1;  // not reached: the last block is above n
}

RecordIterator::RecordIterator(UniqueFd file, uint64_t startBlock, uint64_t endBlock,
                               std::span<const uint8_t> bitmap, LineLogger& logger,
                               const RecordGeometry& geometry)
    : blockmap_handle_(std::move(file)),
      logger_(logger),
      bitmap_start_block_(startBlock),
      bitmap_end_block_(endBlock),
      bitmap_(bitmap),
      max_record_size_(geometry.max_record_size),
      num_blocks_in_record_(geometry.num_blocks_in_record),
      bsize_(geometry.bsize),
      start_record_id_(startBlock / geometry.num_blocks_in_record),
      end_record_id_(endBlock / geometry.num_blocks_in_record),
      block_nums_(geometry.num_blocks_in_record),
      record_data_(geometry.max_record_size),
      record_buf_(geometry.max_record_size) {
  // A slot past what a file offset can address holds nothing.
  if (__builtin_mul_overflow(start_record_id_, max_record_size_, &blockmap_offset_)) {
    blockmap_offset_ = std::numeric_limits<uint64_t>::max();
  }
}

Result<std::unique_ptr<RecordIterator>> RecordIterator::New(const std::string& blockmapFile,
                                                            uint64_t startBlock,
                                                            uint64_t endBlock,
                                                            std::span<const uint8_t> bitmap,
                                                            LineLogger& logger,
                                                            const TrimSettings& settings) {
  auto file = OpenFile(blockmapFile, O_RDWR);
  if (!file.ok()) {
    RUXO_LOGF(logger, "OpenFile(%s) failed, reason (%s)", blockmapFile.c_str(), file.err.c_str());
    return file.err;
  }
  struct stat st {};
  if (::fstat(file.value.get(), &st) != 0) {
    Error err = Error::FromErrno("stat " + blockmapFile, errno);
    RUXO_LOGF(logger, "Stat failed, reason: (%s) ", err.c_str());
    return err;
  }
  auto geometry = ReadRecordGeometry(settings);
  if (!geometry.ok()) return geometry.err;
  if (endBlock < startBlock) {
    return Error::Format("Block range %" PRIu64 "-%" PRIu64 " is empty", startBlock, endBlock);
  }
  uint64_t needed = (endBlock - startBlock) / 8 + 1;
  if (bitmap.size() < needed) {
    return Error::Format("Bitmap of %zu bytes is shorter than the %" PRIu64
                         " bytes blocks %" PRIu64 "-%" PRIu64 " need",
                         bitmap.size(), needed, startBlock, endBlock);
  }
  return std::unique_ptr<RecordIterator>(new RecordIterator(
      std::move(file.value), startBlock, endBlock, bitmap, logger, geometry.value));
}

Error RecordIterator::GetNextRecord() {
  while (true) {
    if (blockmap_offset_ > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
      return ERR_NO_MORE_RECORDS;
    }
    off_t found = ::lseek(blockmap_handle_.get(), static_cast<off_t>(blockmap_offset_), SEEK_DATA);
    if (found < 0) return ERR_NO_MORE_RECORDS;
    // The data found may begin in the last file-system block of an empty
    // slot; the record loaded is always that whole slot.
    record_id_ = static_cast<uint64_t>(found) / max_record_size_;
    if (record_id_ > end_record_id_) return ERR_NO_MORE_RECORDS;
    uint64_t slot = record_id_ * max_record_size_;
    auto read = PreadFull(blockmap_handle_.get(), record_data_.data(), record_data_.size(),
                          static_cast<off_t>(slot));
    if (!read.ok()) {
      RUXO_LOGF(logger_, "ReadAt(%" PRIu64 ") failed, reason: (%s)", slot, read.err.c_str());
      return read.err;
    }
    blockmap_offset_ = slot + max_record_size_;
    old_record_size_ = read.value;
    // The last slot of the file may be read short; what it lacks reads as zeros.
    std::memset(record_data_.data() + read.value, 0, record_data_.size() - read.value);
    std::span<const uint8_t> image(record_data_.data(), read.value);
    if (Error err = blockrecord::CheckRecordImage(image, record_id_, num_blocks_in_record_)) {
      return err;
    }
    auto listed = blockrecord::GetBlocksForRecord(image, block_nums_);
    num_blocks_ = listed.num_blocks;
    old_image_size_ = listed.image_size;
    std::span<const uint64_t> blocks(block_nums_.data(), num_blocks_);

    start_index_ = 0;
    if (record_id_ == start_record_id_) {
      start_index_ = getIndexOfEqualOrLargerBlock(bitmap_start_block_, blocks);
      if (start_index_ == -1) continue;  // all of it lies before the range
    }
    end_index_ = static_cast<int64_t>(num_blocks_) - 1;
    if (record_id_ != end_record_id_) return {};
    end_index_ = getIndexOfEqualOrSmallerBlock(bitmap_end_block_, blocks);
    if (end_index_ == -1) return ERR_NO_MORE_RECORDS;
    return {};
  }
}

bool RecordIterator::ProcessRecord() {
  bool removed = false;
  for (int64_t i = start_index_; i <= end_index_; ++i) {
    uint64_t bit = block_nums_[static_cast<size_t>(i)] - bitmap_start_block_;
    if ((bitmap_[bit / 8] >> (bit % 8)) & 1U) continue;
    block_nums_[static_cast<size_t>(i)] = 0;
    ++num_deleted_blocks_;
    removed = true;
  }
  return removed;
}

Error RecordIterator::TrimRecord() {
  auto size = blockrecord::SerializeRecord(
      record_data_, record_buf_, std::span<const uint64_t>(block_nums_.data(), num_blocks_),
      bsize_);
  if (!size.ok()) return size.err;
  RUXO_LOGF(logger_, "record: %" PRIu64 ", old size: %" PRIu64 ", new size: %zu\n", record_id_,
            old_record_size_, size.value);
  auto slot = static_cast<off_t>(record_id_ * max_record_size_);
  // The new image goes over the old one before the rest of the slot is
  // released, so a failed write leaves the old record rather than an empty
  // slot. What lies past the old image (holes, or the end of the file) is
  // written first: a failure there, for want of space, leaves the old image
  // whole.
  if (size.value != 0) {
    RUXO_LOGF(logger_, "record: %" PRIu64 ", Writing new record\n", record_id_);
    size_t inPlace = std::min(size.value, old_image_size_);
    Error err = PwriteFull(blockmap_handle_.get(), record_buf_.data() + inPlace,
                           size.value - inPlace, slot + static_cast<off_t>(inPlace));
    if (!err) err = PwriteFull(blockmap_handle_.get(), record_buf_.data(), inPlace, slot);
    if (err) {
      RUXO_LOGF(logger_, "WriteAt failed, reason: (%s) ", err.c_str());
      return err;
    }
  }
  if (size.value < old_record_size_) {
    RUXO_LOGF(logger_, "record: %" PRIu64 ", new size is less than old size, releasing space\n",
              record_id_);
    if (::fallocate(blockmap_handle_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    slot + static_cast<off_t>(size.value),
                    static_cast<off_t>(old_record_size_ - size.value)) != 0) {
      Error err = Error::FromErrno("fallocate", errno);
      RUXO_LOGF(logger_, "Fallocate failed, reason: (%s) ", err.c_str());
      return err;
    }
  }
  return {};
}

Error TrimMetaslab(const std::string& bitmapFile, uint64_t startBlock, uint64_t endBlock,
                   const std::string& blockmapFile, LineLogger& logger,
                   const TrimSettings& settings) {
  auto file = OpenFile(bitmapFile, O_RDONLY);
  if (!file.ok()) {
    RUXO_LOGF(logger, "Open(%s) failed, reason: (%s) ", bitmapFile.c_str(), file.err.c_str());
    return file.err;
  }
  struct stat st {};
  if (::fstat(file.value.get(), &st) != 0) {
    Error err = Error::FromErrno("stat " + bitmapFile, errno);
    RUXO_LOGF(logger, "Stat failed, reason: (%s) ", err.c_str());
    return err;
  }
  auto bitmap = MemoryMap::Map(file.value.get(), static_cast<size_t>(st.st_size), PROT_READ);
  if (!bitmap.ok()) {
    RUXO_LOGF(logger, "Mmap failed, reason: (%s) ", bitmap.err.c_str());
    return bitmap.err;
  }
  auto it = NewRecordIterator(blockmapFile, startBlock, endBlock, bitmap.value.bytes(), logger,
                              settings);
  if (!it.ok()) {
    RUXO_LOGF(logger, "NewRecordIterator failed, reason: (%s) ", it.err.c_str());
    return it.err;
  }
  RecordIterator& iter = *it.value;
  while (true) {
    Error err = iter.GetNextRecord();
    if (err.Is(ERR_NO_MORE_RECORDS)) {
      RUXO_LOGF(logger, "bitmapFile: %s, deleted: %" PRIu64 ", start-end: %" PRIu64 " - %" PRIu64
                "\n", bitmapFile.c_str(), iter.numDeletedBlocks(), startBlock, endBlock);
      return {};
    }
    if (err) {
      RUXO_LOGF(logger, "GetNextRecord failed, reason: (%s) ", err.c_str());
      return err;
    }
    if (!iter.ProcessRecord()) continue;
    if (Error trimErr = iter.TrimRecord()) {
      RUXO_LOGF(logger, "TrimRecord failed, reason: (%s) ", trimErr.c_str());
      return trimErr;
    }
  }
}

}  // namespace ruxo::blockmap

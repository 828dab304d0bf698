// One cached record of the record file: the locations of N consecutive block
// numbers, guarded by its own reader/writer lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "common/bitset.h"
#include "common/error.h"
#include "ruxo/blockrecord/location.h"

namespace ruxo::blockrecord {

class RecordManager;

class Record {
 public:
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  bool FitsBlock(uint64_t blocknum) const {
    return first_block_ <= blocknum && blocknum <= last_block_;
  }

  // Get, Put and Remove take no lock: the caller holds the record's lock
  // (shared for Get, exclusive for Put and Remove).
  Lookup<Location> Get(uint64_t blocknum) const;
  Error Put(uint64_t blocknum, const Location& loc);
  // Removed is false when the block had no location.
  Result<bool> Remove(uint64_t blocknum);

  // Encodes into buffer (at least RecordSizeFor(N) bytes); returns the bytes used.
  int Serialize(uint8_t* buffer) const;

  // Releases the lock taken when the record was opened; readOnly must match.
  void Close(bool readOnly);

  uint64_t firstBlock() const { return first_block_; }
  uint64_t lastBlock() const { return last_block_; }
  bool modified() const { return modified_; }
  size_t allocSize() const { return alloc_size_; }
  size_t numLocations() const { return count_; }

 private:
  friend class RecordManager;
  Record(uint64_t firstBlock, uint32_t numBlocks, uint32_t blockSize);
  // Decodes the slot of record `recordId` (RecordSizeFor(numBlocks) bytes). A
  // run count above numBlocks or a run outside the record is a corrupt record.
  static Result<std::unique_ptr<Record>> Decode(const uint8_t* slot, uint64_t recordId,
                                                uint32_t numBlocks, uint32_t blockSize);

  Error CheckRange(uint64_t blocknum) const;
  void Allocate();
  void Store(size_t index, const Location& loc);
  // Drops the locations once the record is written back.
  void Release();

  std::shared_mutex lock_;
  // Dense by position in the record, allocated on the first stored location;
  // present_ tells which entries hold one.
  std::unique_ptr<Location[]> locations_;
  BitSet present_;
  size_t count_ = 0;
  int64_t last_accessed_ = 0;  // guarded by the manager's records lock
  bool modified_ = false;
  uint64_t first_block_;
  uint64_t last_block_;
  uint32_t num_blocks_;
  uint32_t block_size_;
  size_t alloc_size_ = 0;
};

// A record lent by RecordManager::OpenRecordForBlock; releases the record's
// lock when closed or destroyed.
class RecordHandle {
 public:
  RecordHandle() = default;
  RecordHandle(Record* record, bool readOnly) : record_(record), read_only_(readOnly) {}
  RecordHandle(RecordHandle&& o) noexcept
      : record_(std::exchange(o.record_, nullptr)), read_only_(o.read_only_) {}
  RecordHandle& operator=(RecordHandle&& o) noexcept {
    if (this != &o) {
      Close();
      record_ = std::exchange(o.record_, nullptr);
      read_only_ = o.read_only_;
    }
    return *this;
  }
  RecordHandle(const RecordHandle&) = delete;
  RecordHandle& operator=(const RecordHandle&) = delete;
  ~RecordHandle() { Close(); }

  void Close() {
    if (record_ != nullptr) std::exchange(record_, nullptr)->Close(read_only_);
  }
  explicit operator bool() const { return record_ != nullptr; }
  Record* operator->() const { return record_; }
  Record& operator*() const { return *record_; }
  bool readOnly() const { return read_only_; }

 private:
  Record* record_ = nullptr;
  bool read_only_ = true;
};

}  // namespace ruxo::blockrecord

// The record file: a sparse file of fixed-size slots, one per N consecutive
// block numbers, with a bounded cache of decoded records that are written
// back when evicted or when the manager closes.
//
// Lock order: records lock, then file lock, then a record's lock. A caller
// holds at most one record of a manager at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/fileio.h"
#include "ruxo/blockrecord/location.h"
#include "ruxo/blockrecord/record.h"

namespace ruxo::blockrecord {

class RecordManager {
 public:
  // Opens (read-write: creating with mode 0600 when missing) without ever
  // truncating. numBlocksInRecord must be at least 1; negative cache and
  // flush counts count as 0.
  static Result<std::unique_ptr<RecordManager>> Open(const std::string& filename, bool readOnly,
                                                     uint32_t blockSize, uint32_t numBlocksInRecord,
                                                     int numRecordsToCache, int numRecordsToFlush);
  ~RecordManager();
  RecordManager(const RecordManager&) = delete;
  RecordManager& operator=(const RecordManager&) = delete;

  // Another file, read-write, with this manager's geometry and cache sizes.
  Result<std::unique_ptr<RecordManager>> CloneConfig(const std::string& filename) const;

  uint32_t BlockSize() const { return block_size_; }
  uint32_t NumBlocksInRecord() const { return num_blocks_in_record_; }
  uint32_t RecordSize() const { return record_size_; }
  bool ReadOnly() const { return read_only_; }

  // The record holding blocknum, locked shared (readOnly) or exclusively.
  // A slot the file holds only the start of, where its runs need bytes
  // past the end, is an error: the file was cut.
  Result<RecordHandle> OpenRecordForBlock(uint64_t blocknum, bool readOnly);

  // Makes the file at least `records` slots long (holes, never shrinking):
  // a file that covers every record of its device tells a slot cut off
  // from one that was never written.
  Error CoverRecords(uint64_t records);
  // Slots the file holds, the last one possibly in part.
  uint64_t CoveredRecords() const;
  // From now on a record opened for reading whose slot lies past the end
  // of the file is an error, for a file that covers its device: a slot it
  // lacks was cut off. Opened for writing, such a record starts empty.
  void RefuseSlotsPastEnd();

  // One eviction step: writes back the numRecordsToFlush least recently
  // used records.
  Error FlushRecords();

  // Writes back every cached record and closes the file. On a failed write
  // back the unwritten records stay cached and the file stays open, so Close
  // can be retried; after a successful Close every use fails.
  Error Close();

  // Number of cached records.
  size_t Len() const;

  // Whether `path` names this manager's open file (under any spelling or
  // link). False when it names no file.
  bool IsFile(const std::string& path) const;

 private:
  RecordManager(std::string filename, UniqueFd fd, bool readOnly, uint32_t blockSize,
                uint32_t numBlocksInRecord, int numRecordsToCache, int numRecordsToFlush);

  Error ClosedError() const;
  Error FlushRecordsLocked();
  // Writes back batch[0..] in order; returns how many were finished (all on
  // success) and the first failure.
  Result<size_t> flushRecordsInline(std::vector<std::unique_ptr<Record>>& batch);
  // finished: the record's image is on disk and its copy released.
  Error WriteBack(Record& rec, bool& finished);
  // Puts batch[from..] back into the cache after a failed write-back.
  void Reinstate(std::vector<std::unique_ptr<Record>>& batch, size_t from);
  // Reads record r's slot into slot_buffer_, zeros where the file ends; an
  // error for a slot the file cannot hold as it stands.
  Error ReadSlot(uint64_t r, bool readOnly);

  const std::string filename_;
  const int num_records_to_cache_;
  const int num_records_to_flush_;
  const uint32_t block_size_;
  const uint32_t num_blocks_in_record_;
  const uint32_t record_size_;
  const bool read_only_;

  mutable std::mutex records_lock_;  // guards what follows and lastAccessed
  std::unordered_map<uint64_t, std::unique_ptr<Record>> records_;
  std::vector<uint64_t> record_ids_;
  std::vector<uint8_t> slot_buffer_;  // one slot, for loads and write-backs
  bool closed_ = false;
  bool refuse_past_end_ = false;
  uint64_t file_size_ = 0;  // the file's length, as read at open and written since

  std::shared_mutex file_lock_;  // shared for slot reads, exclusive for write-back
  UniqueFd fd_;
};

}  // namespace ruxo::blockrecord

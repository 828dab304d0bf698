// RecordIndex: the Index over an index store (pointers to object
// directories and ids) and a record file (each block's pointers and offset).
//
// Safe for concurrent use without a lock of the caller's. Lock order: record
// cache lock, file lock, record lock, store transaction, pointer-cache lock.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "ruxo/blockmap/index.h"
#include "ruxo/blockmap/index_store.h"
#include "ruxo/blockrecord/record_manager.h"

namespace ruxo::blockmap {

class RecordIndex final : public Index {
 public:
  RecordIndex(const RecordIndex&) = delete;
  RecordIndex& operator=(const RecordIndex&) = delete;

  Result<uint32_t> AddObjectDir(const std::string& objectDir) override;
  uint32_t BlockSize() const override { return block_size_; }
  // Closes the store, then the record file (also when the store's close
  // failed); returns the first failure.
  Error Close() override;
  Result<int64_t> DeleteBlockRange(uint64_t blocknum, uint32_t count,
                                   Index* exclusionIndex) override;
  Lookup<BlockLocation> Get(uint64_t blocknum) override;
  Error GetRange(uint64_t first, uint32_t count, const RangeVisitor& visit) override;
  Result<BlockLocation> GetBlockLocation(const BlockLocationIndirect& loc) override;
  Result<std::unordered_map<uint64_t, BlockLocationIndirect>> GetBlockLocationsIndirect(
      std::span<const uint64_t> blocknums) override;
  Result<std::vector<BlocksLocation>> GetBlocksLocations(std::span<BlockLocationIndirect> locs,
                                                         uint32_t blockSize) override;
  Lookup<BlockLocationIndirect> GetIndirect(uint64_t blocknum) override;
  Lookup<std::string> GetObjectDir(uint32_t pointer) override;
  Lookup<Uuid> GetObjectId(uint32_t pointer) override;
  Error ProcessObject(ObjectInfo info, std::span<const uint8_t> data, uint32_t objectDirPointer,
                      uint8_t version, uint8_t indexBytes, uint8_t rangeBytes,
                      uint32_t blockSize) override;
  Error PutObject(uint32_t objectDirPointer, const Uuid& objectId,
                  std::span<const uint64_t> blockNums, uint32_t blockSize) override;
  // Writes into the record file `output` (created when missing, never
  // truncated) the locations of the blocks that the spacemap file marks as
  // in use, after those of the device's fixed regions; a free range removes
  // the output's locations of its blocks. Returns the locations copied.
  // Reads this index only; the output gets its record geometry and cache sizes.
  Result<int64_t> Truncate(const std::string& spacemapFile, const std::string& output,
                           uint64_t deviceSize, uint64_t cacheSize);

  // Makes the record file hold a slot for every block of a device of
  // `deviceSize` bytes (blocks numbered from 1), as holes: then a record the
  // file lacks was cut off, not left unwritten.
  Error CoverDevice(uint64_t deviceSize);
  // The records a device of `deviceSize` bytes spans (0 without a block
  // size).
  uint64_t DeviceRecords(uint64_t deviceSize) const;

  blockrecord::RecordManager& recordManager() { return *record_manager_; }

 private:
  friend Result<std::unique_ptr<RecordIndex>> OpenRecordIndex(
      const std::string&, const std::string&, bool, uint32_t, uint32_t, int, int);
  RecordIndex(std::unique_ptr<IndexStore> db, std::unique_ptr<blockrecord::RecordManager> records,
              uint32_t blockSize);

  Lookup<BlockLocation> Resolve(const BlockLocationIndirect& loc);

  std::unique_ptr<IndexStore> db_;
  std::unique_ptr<blockrecord::RecordManager> record_manager_;
  std::unordered_map<uint32_t, std::string> object_dir_map_;
  std::unordered_map<uint32_t, Uuid> object_id_map_;
  std::shared_mutex object_dir_lock_;
  std::shared_mutex object_id_lock_;
  const uint32_t block_size_;
};

// Opens (read-write: creating) the index store at dbPath, locked for as long
// as the index is open (a second opener waits at most one second), and the
// record file at filePath.
Result<std::unique_ptr<RecordIndex>> OpenRecordIndex(const std::string& dbPath,
                                                     const std::string& filePath, bool readOnly,
                                                     uint32_t blockSize, uint32_t numBlocksInRecord,
                                                     int numRecordsToCache, int numRecordsToFlush);

}  // namespace ruxo::blockmap

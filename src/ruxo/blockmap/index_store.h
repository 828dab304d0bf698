// The index store: one LMDB file with the buckets "ObjectIds" and
// "ObjectDirectories", each mapping 4-byte big-endian pointers, drawn from
// the bucket's own sequence starting at 1, to values that never change.
//
// The file is locked exclusively while open (also when the index is opened
// read-only), so LMDB runs without its own lock file and this class
// serialises writers against readers itself.
#pragma once

#include <lmdb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "ruxo/blockmap/store_file_lock.h"

namespace ruxo::blockmap {

enum class Bucket : uint8_t { kObjectIds = 0, kObjectDirectories = 1 };

// The map only reserves address space; the file grows with use, and the map
// doubles whenever a write finds it full.
inline constexpr size_t kDefaultStoreMapSize = size_t{16} << 30;

class IndexStore {
 public:
  // readOnly only picks the creation mode (0400 instead of 0600) and skips
  // creating the buckets; the store is opened for writing either way.
  static Result<std::unique_ptr<IndexStore>> Open(
      const std::string& path, bool readOnly,
      std::chrono::milliseconds lockTimeout = std::chrono::seconds(1),
      size_t mapSize = kDefaultStoreMapSize);
  ~IndexStore();
  IndexStore(const IndexStore&) = delete;
  IndexStore& operator=(const IndexStore&) = delete;

  // Stores value under the bucket's next pointer and commits before it returns.
  Result<uint32_t> Add(Bucket bucket, std::string_view value);
  // As Add, but callers arriving together share one commit.
  Result<uint32_t> BatchAdd(Bucket bucket, std::string_view value);
  // A key or bucket that is missing is found = false with no error.
  Lookup<std::string> Read(Bucket bucket, uint32_t pointer);

  // Closes the store and releases the file lock; later calls fail.
  Error Close();

 private:
  struct PendingAdd {
    std::string_view value;
    uint32_t pointer = 0;
    Error err;
    bool done = false;
  };

  IndexStore(std::string path, StoreFileLock lock, MDB_env* env);
  Error OpenBuckets(bool create);
  // One write transaction storing every value of the batch, in order.
  Error WriteTxn(Bucket bucket, std::vector<PendingAdd*>& batch);
  // One attempt of WriteTxn, under its lock; lmdbRc is the store's own code
  // of a failure (MDB_MAP_FULL asks for a larger map).
  Error AppendTxn(int bucket, std::vector<PendingAdd*>& batch, int& lmdbRc);
  // Doubles the map; only while no transaction is active.
  Error GrowMap();

  const std::string path_;
  StoreFileLock file_lock_;
  MDB_env* env_;
  MDB_dbi dbi_[2] = {0, 0};
  bool has_bucket_[2] = {false, false};

  // Exclusive for write transactions and Close, shared for reads.
  std::shared_mutex txn_lock_;
  bool closed_ = false;

  std::mutex batch_lock_;
  std::condition_variable batch_done_;
  std::vector<PendingAdd*> batch_queue_[2];
  bool batch_leader_[2] = {false, false};
};

}  // namespace ruxo::blockmap

// The pieces of one planned read: a chunk download, and a run of the
// request's bytes that lies in one chunk (or in no object at all).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "ruxo/driver/brevon/object_cache.h"

namespace ruxo::brevon {

// The chunk id of blocks the index does not hold.
inline constexpr std::string_view kBlockNonexisting = "BLOCK_NONEXISTING";

class ChunkRun;

// One chunk download. Planned by a request or a read-ahead announcement and
// fetched, alone or with the chunks after it in its object, by the ChunkRun
// it belongs to; a request that needs the chunk waits on it before copying.
class ObjectReadInfo {
 public:
  ObjectReadInfo(std::string objectPath, int64_t startOffset, int64_t endOffset,
                 std::string chunkId, ObjectCacheEntry* cacheEntry)
      : object_path_(std::move(objectPath)),
        start_offset_(startOffset),
        end_offset_(endOffset),
        chunk_id_(std::move(chunkId)),
        cache_entry_(cacheEntry) {}

  const std::string& ObjectPath() const { return object_path_; }
  // First data-area byte of the chunk, and the byte after it.
  int64_t StartOffset() const { return start_offset_; }
  int64_t EndOffset() const { return end_offset_; }
  const std::string& ChunkId() const { return chunk_id_; }

  // The run that fetches the chunk; null once the run has ended (or while
  // the download belongs to none yet).
  std::shared_ptr<ChunkRun> Run() const { return run_.lock(); }

  // The bytes the chunk is read into: its cache entry's.
  std::span<uint8_t> Buf() const { return cache_entry_->Buf(); }
  // The chunk's read placed `got` bytes (fewer when the object ends inside
  // the chunk): publishes the entry with those bytes and wakes the waiter.
  void Placed(ObjectCache& cache, int64_t got);
  // The chunk will not be read: gives the entry back empty and wakes the
  // waiter with `err`.
  void Failed(ObjectCache& cache, Error err);
  // Waits until the download has ended; its outcome.
  Error wait();
  // Whether the download has ended, without waiting.
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  friend class ChunkRun;
  void finish(Error err);

  // Set under lock_; read without it by Done and by wait's first spins.
  std::atomic<bool> done_{false};
  Error err_;
  std::mutex lock_;
  std::condition_variable cond_;
  const std::string object_path_;
  const int64_t start_offset_;
  const int64_t end_offset_;
  const std::string chunk_id_;
  ObjectCacheEntry* const cache_entry_;
  // Set once, on the planning path, before the run is queued.
  std::weak_ptr<ChunkRun> run_;
};

struct DataRange {
  std::string chunk_id;      // or kBlockNonexisting
  int64_t start_offset = 0;  // within the chunk; 0 for the marker
  int64_t end_offset = 0;    // byte after the run; the run's length for the marker
  // The download the run waits for; null when the chunk was cached while
  // planning, and for the marker.
  std::shared_ptr<ObjectReadInfo> read_info;

  int64_t Length() const { return end_offset - start_offset; }
  bool Nonexisting() const { return chunk_id == kBlockNonexisting; }

  // Copies the run into buf at `offset` and returns the offset after it.
  // The marker copies nothing: the caller's bytes stay as they are. A chunk
  // whose object ended before the run's bytes copies nothing and fails,
  // setting `cut` when given.
  Result<int64_t> CopyData(std::span<uint8_t> buf, int64_t offset, ObjectCache& cache,
                           bool* cut = nullptr) const;
};

}  // namespace ruxo::brevon

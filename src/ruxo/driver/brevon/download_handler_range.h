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

namespace ruxo::cloudio {
class CloudioUtil;
}

namespace ruxo::brevon {

// The chunk id of blocks the index does not hold.
inline constexpr std::string_view kBlockNonexisting = "BLOCK_NONEXISTING";

// One chunk download. Planned by a request or a read-ahead announcement,
// completed by one download thread; a request that needs the chunk waits on
// it before copying.
class ObjectReadInfo {
 public:
  ObjectReadInfo(std::string objectPath, int64_t startOffset, int64_t endOffset,
                 std::string chunkId, ObjectCacheEntry* cacheEntry)
      : objectPath_(std::move(objectPath)),
        startOffset_(startOffset),
        endOffset_(endOffset),
        chunkId_(std::move(chunkId)),
        cacheEntry_(cacheEntry) {}

  const std::string& ObjectPath() const { return objectPath_; }
  // First data-area byte of the chunk, and the byte after it.
  int64_t StartOffset() const { return startOffset_; }
  int64_t EndOffset() const { return endOffset_; }
  const std::string& ChunkId() const { return chunkId_; }

  // Reads the chunk (after the object's header region of objHeaderSize
  // bytes) into its cache entry, publishes the entry or gives it back
  // empty, then wakes the waiter. A chunk that runs past the end of a
  // shortened object ends at the object's end.
  void download(cloudio::CloudioUtil* util, ObjectCache& cache, int64_t objHeaderSize);
  // Has RequestReadAhead ask the back-end to read the data-area bytes
  // [start, end) of the object `objectPath` ahead. Added before the download
  // is queued.
  void AddReadAhead(std::string objectPath, int64_t start, int64_t end) {
    readAhead_.push_back({std::move(objectPath), start, end});
  }
  // Passes the added read-ahead ranges to the back-end (after the object's
  // header region of objHeaderSize bytes). Called by the download thread
  // that pops the record, whoever ran the download: a hint can take
  // milliseconds to start on a cold disk, which a reader must not wait for.
  void RequestReadAhead(cloudio::CloudioUtil* util, int64_t objHeaderSize) const;
  // Takes the download for the calling thread; false when another thread
  // already took it. A download thread takes each record it pops, and a
  // reader about to wait for a record that no thread has started runs the
  // download itself rather than wait for a download thread to wake up.
  bool Claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  // Ends a download that will never run (its queue closed): gives the entry
  // back empty and wakes the waiter with `err`.
  void Abandon(ObjectCache& cache, Error err);
  // Waits until the download has ended; its outcome.
  Error wait();
  // Whether the download has ended, without waiting.
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  void finish(Error err);

  std::atomic<bool> claimed_{false};
  // Set under lock_; read without it by Done and by wait's first spins.
  std::atomic<bool> done_{false};
  Error err_;
  std::mutex lock_;
  std::condition_variable cond_;
  const std::string objectPath_;
  const int64_t startOffset_;
  const int64_t endOffset_;
  const std::string chunkId_;
  ObjectCacheEntry* const cacheEntry_;
  struct ReadAheadRange {
    std::string objectPath;
    int64_t start = 0;
    int64_t end = 0;
  };
  std::vector<ReadAheadRange> readAhead_;
};

struct DataRange {
  std::string chunkId;      // or kBlockNonexisting
  int64_t startOffset = 0;  // within the chunk; 0 for the marker
  int64_t endOffset = 0;    // byte after the run; the run's length for the marker
  // The download the run waits for; null when the chunk was cached while
  // planning, and for the marker.
  std::shared_ptr<ObjectReadInfo> readInfo;

  int64_t Length() const { return endOffset - startOffset; }
  bool Nonexisting() const { return chunkId == kBlockNonexisting; }

  // Copies the run into buf at `offset` and returns the offset after it.
  // The marker copies nothing: the caller's bytes stay as they are.
  Result<int64_t> CopyData(std::span<uint8_t> buf, int64_t offset, ObjectCache& cache) const;
};

}  // namespace ruxo::brevon

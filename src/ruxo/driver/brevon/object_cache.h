// The object cache: chunks of objects held in one shared, writable mapping of
// the device's object cache file, cut into equal entries and recycled least
// recently used first.
//
// Every entry is either available (in the heap: empty, or holding a published
// chunk) or handed out to exactly one pending download. One mutex guards all
// bookkeeping; a download fills its handed-out entry without it, since such an
// entry is reachable neither through the heap nor through the chunk map.
//
// Calling order: GetEntryForDownload, then exactly one of Add or AddFree for
// that entry; lookups at any time; Close last, once no download or copy runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/spin_mutex.h"
#include "ruxo/driver/brevon/object_cache_entry.h"
#include "ruxo/driver/brevon/object_cache_queue.h"
#include "ruxo/driver/brevon/object_cache_stats.h"

namespace ruxo::brevon {

class ObjectCache;

// A chunk entry found by GetLockedChunkEntry, locked against reuse until
// Unlock or destruction: it is neither handed out for a download nor
// republished meanwhile, so its bytes can be copied out without holding the
// cache's mutex (which the download threads need to publish). Empty (false)
// on a miss.
class LockedChunkEntry {
 public:
  LockedChunkEntry() = default;
  LockedChunkEntry(ObjectCache* cache, const ObjectCacheEntry* entry)
      : cache_(cache), entry_(entry) {}
  LockedChunkEntry(LockedChunkEntry&& other) noexcept
      : cache_(std::exchange(other.cache_, nullptr)),
        entry_(std::exchange(other.entry_, nullptr)) {}
  LockedChunkEntry& operator=(LockedChunkEntry&& other) noexcept {
    if (this != &other) {
      Unlock();
      cache_ = std::exchange(other.cache_, nullptr);
      entry_ = std::exchange(other.entry_, nullptr);
    }
    return *this;
  }
  ~LockedChunkEntry() { Unlock(); }

  explicit operator bool() const { return entry_ != nullptr; }
  const ObjectCacheEntry* operator->() const { return entry_; }
  const ObjectCacheEntry& operator*() const { return *entry_; }

  void Unlock();

 private:
  ObjectCache* cache_ = nullptr;
  const ObjectCacheEntry* entry_ = nullptr;
};

class ObjectCache {
 public:
  ~ObjectCache();
  ObjectCache(const ObjectCache&) = delete;
  ObjectCache& operator=(const ObjectCache&) = delete;

  // Takes the least recently used available entry out of the heap for a new
  // download, dropping the chunk it held. Fails with "No free cache entries
  // are available." when every entry is handed out; waits while the only
  // available ones are locked by copies.
  Result<ObjectCacheEntry*> GetEntryForDownload();

  // Looks a chunk up; a hit counts and refreshes it. The lock is not held on
  // return, so the entry's bytes must not be read through the result.
  const ObjectCacheEntry* GetChunkEntry(std::string_view chunkId);
  // The same lookup; a hit comes back locked against reuse. The caller must
  // not take an entry for a download while it holds one: that could wait for
  // its own copy.
  LockedChunkEntry GetLockedChunkEntry(std::string_view chunkId);

  // Publishes a handed-out entry whose first `filled` bytes (all of them by
  // default, at most all) now hold `chunkId`. An entry already published
  // under the same id stays available but is no longer found by the id.
  void Add(std::string_view chunkId, ObjectCacheEntry* e,
           int64_t filled = std::numeric_limits<int64_t>::max());
  // Gives a handed-out entry back empty; it is the first to be taken again.
  void AddFree(ObjectCacheEntry* e);

  // The live counters, for the same record the cache's whole life.
  const ObjectCacheStats& Stats() const { return stats_; }

  // Unmaps the whole mapping; later calls do nothing.
  Error Close();

  // Diagnostics, used by no one in the data path.
  // Removes the heap's minimum, touching neither the chunk map nor the counters.
  Result<ObjectCacheEntry*> Pop();
  // Pops every entry in heap order and writes one line each to standard
  // output; the heap is empty afterwards. Takes no lock.
  void PopAndPrintEntries(const std::string& label);

  int64_t NumEntries() const { return static_cast<int64_t>(slots_.size()); }

 private:
  friend class LockedChunkEntry;
  friend Result<std::unique_ptr<ObjectCache>> NewObjectCache(const std::string&, int64_t,
                                                             int64_t, int64_t);
  ObjectCache() = default;

  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ChunkMap = std::unordered_map<std::string, ObjectCacheEntry*, IdHash, std::equal_to<>>;

  ObjectCacheEntry* LookupLocked(std::string_view chunkId);
  void Unpin(const ObjectCacheEntry* e);
  int64_t NextAccessLocked() { return ++access_count_; }

  std::span<uint8_t> mapaddr_;
  std::vector<ObjectCacheEntry> slots_;  // never resized: the heap and map point into it
  ObjectCachePriorityQueue entries_;
  ChunkMap chunk_map_;
  // Held for bookkeeping only (lookups, heap steps), never for a copy.
  SpinMutex lock_;
  // Signalled when a copy ends while a download waits for an entry.
  std::condition_variable_any unpinned_;
  int pin_waiters_ = 0;
  int64_t access_count_ = 0;
  ObjectCacheStats stats_;
};

// Maps numCacheChunks × numChunkBlocks × blockSize bytes of the existing file
// `cacheFile` from offset 0. Errors: "Error in opening cache file: %s, reason:
// (%s)" when the file cannot be opened read-write (it is never created), and
// "Error in mmap, reason: (%s)" when the mapping fails, is empty, or the file
// is shorter than the mapping (touching the missing pages would kill the
// process).
Result<std::unique_ptr<ObjectCache>> NewObjectCache(const std::string& cacheFile,
                                                    int64_t numCacheChunks,
                                                    int64_t numChunkBlocks, int64_t blockSize);

}  // namespace ruxo::brevon

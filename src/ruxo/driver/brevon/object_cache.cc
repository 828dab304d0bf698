/*
 * Maps a cache file into memory, cuts it into equal slots and hands these out for downloads,
 * preferring the least recently used. A slot leaves the heap through GetEntryForDownload, is
 * filled by the caller, and comes back through Add under its chunk id or through AddFree without
 * content. Lookups go through the chunk map and renew the slot's access number, while a pin keeps
 * GetEntryForDownload from reusing a slot that is being copied out.
 */
#include "ruxo/driver/brevon/object_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/fileio.h"
#include "common/logger.h"

namespace ruxo::brevon {

namespace {

Error NoFreeEntries() { return Error::New("No free cache entries are available."); }

Error MmapError(const std::string& reason) {
  return Error::Format("Error in mmap, reason: (%s)", reason.c_str());
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so only its return
  // value counts.
  return strerror_r(errnum, buf, sizeof buf);
}

// numCacheChunks × chunkSize, or -1 when it is not a positive size the heap
// positions (int) can index.
int64_t CheckedCacheSize(int64_t numCacheChunks, int64_t chunkSize) {
  if (numCacheChunks <= 0 || chunkSize <= 0 ||
      numCacheChunks > std::numeric_limits<int>::max()) {
    return -1;
  }
  int64_t size = 0;
  if (__builtin_mul_overflow(numCacheChunks, chunkSize, &size)) return -1;
  return size;
}

}  // namespace

Result<std::unique_ptr<ObjectCache>> NewObjectCache(const std::string& cacheFile,
                                                    int64_t numCacheChunks,
                                                    int64_t numChunkBlocks, int64_t blockSize) {
  std::unique_ptr<ObjectCache> cache(new ObjectCache());
  int64_t chunkSize = 0;
  int64_t cacheSize = 0;
  if (!__builtin_mul_overflow(numChunkBlocks, blockSize, &chunkSize)) {
    (void)__builtin_mul_overflow(numCacheChunks, chunkSize, &cacheSize);
  }
  cache->stats_.chunk_size = chunkSize;
  cache->stats_.cache_size = cacheSize;

  Result<UniqueFd> file = OpenFile(cacheFile, O_RDWR);
  if (!file.ok()) {
    return Error::Format("Error in opening cache file: %s, reason: (%s)", cacheFile.c_str(),
                         file.err.c_str());
  }
  // A negative count becomes 0 here; cast to size_t it would ask for a huge reserve before
  // CheckedCacheSize can refuse it.
  cache->chunk_map_.reserve(static_cast<size_t>(std::max<int64_t>(numCacheChunks, 0)));

  const int64_t mapSize = CheckedCacheSize(numCacheChunks, chunkSize);
  if (mapSize < 0) return MmapError(ErrnoText(EINVAL));
  struct stat st {};
  if (::fstat(file.value.get(), &st) != 0) return MmapError(ErrnoText(errno));
  // Touching mapped pages beyond the end of the file raises SIGBUS, so a short file is refused; a
  // longer one is mapped only in part.
  if (st.st_size < mapSize) {
    return MmapError(StringPrintf("cache file %s holds %lld bytes, fewer than the %lld mapped",
                                  cacheFile.c_str(), static_cast<long long>(st.st_size),
                                  static_cast<long long>(mapSize)));
  }
  // Stores into a hole of a sparse file fault (SIGBUS) once the file system
  // is full, so the mapped range gets its blocks now; the size stays.
  if (::fallocate(file.value.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(mapSize)) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    // A file system that lacks fallocate is let through with the file as it is; other failures,
    // such as ENOSPC, end here.
    return MmapError(StringPrintf("cache file %s cannot be allocated: %s", cacheFile.c_str(),
                                  ErrnoText(errno).c_str()));
  }
  void* addr = ::mmap(nullptr, static_cast<size_t>(mapSize), PROT_READ | PROT_WRITE, MAP_SHARED,
                      file.value.get(), 0);
  if (addr == MAP_FAILED) return MmapError(ErrnoText(errno));
  // The mapping keeps the file referenced; the descriptor closes on return.
  cache->mapaddr_ = std::span<uint8_t>(static_cast<uint8_t*>(addr), static_cast<size_t>(mapSize));

  const auto n = static_cast<size_t>(numCacheChunks);
  const auto cs = static_cast<size_t>(chunkSize);
  // The heap and the chunk map keep pointers into slots_, so it must not reallocate once they are
  // filled.
  cache->slots_.reserve(n);
  cache->entries_.Reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // With chunks of 1048576 bytes, slot 3 starts at byte 3145728 of the mapping.
    cache->slots_.emplace_back(cache->mapaddr_.subspan(i * cs, cs), static_cast<int>(i));
  }
  for (ObjectCacheEntry& e : cache->slots_) cache->entries_.Push(&e);
  cache->entries_.Init();
  return cache;
}

ObjectCache::~ObjectCache() { (void)Close(); }

// The returned entry is in neither the heap nor the map, so it belongs to the caller until Add or
// AddFree returns it. Fails when the heap is empty, and waits when it holds only pinned entries.
Result<ObjectCacheEntry*> ObjectCache::GetEntryForDownload() {
  std::unique_lock guard(lock_);
  // Entries being copied out stay where they are; they go back with their
  // counters once a usable one is found.
  std::vector<ObjectCacheEntry*> pinned;
  ObjectCacheEntry* e = nullptr;
  for (;;) {
    while (entries_.Len() > 0) {
      ObjectCacheEntry* top = entries_.PopMin();
      if (top->pins_ == 0) {
        e = top;
        break;
      }
      pinned.push_back(top);
    }
    // They must be back before the wait releases the lock, since a lookup meanwhile calls Fix with
    // their heap position.
    for (ObjectCacheEntry* p : pinned) entries_.PushEntry(p);
    if (e != nullptr) break;
    if (pinned.empty()) return NoFreeEntries();
    pinned.clear();
    ++pin_waiters_;
    // Other threads may have changed the heap during the wait, so the search starts afresh.
    unpinned_.wait(guard);
    --pin_waiters_;
  }
  // 0 marks a slot without content; one returned by AddFree therefore counts as a first use again.
  if (e->access_count_ != 0) {
    // A newer download of the same chunk may have taken over the id; only
    // the entry the map names loses its mapping.
    auto it = chunk_map_.find(std::string_view(e->chunk_id_));
    // If "a" was added in slot 1 and later in slot 2, the map names slot 2, and reusing slot 1
    // must leave that mapping.
    if (it != chunk_map_.end() && it->second == e) chunk_map_.erase(it);
    e->access_count_ = 0;
    e->chunk_id_.clear();
    e->filled_ = 0;
    stats_.num_reuse.fetch_add(1, std::memory_order_relaxed);
  } else {
    stats_.num_first_use.fetch_add(1, std::memory_order_relaxed);
  }
  return e;
}

// The caller holds lock_. A hit takes a new access number, and Fix must follow to restore the heap
// order.
ObjectCacheEntry* ObjectCache::LookupLocked(std::string_view chunkId) {
  auto it = chunk_map_.find(chunkId);
  if (it == chunk_map_.end()) return nullptr;
  ObjectCacheEntry* e = it->second;
  stats_.num_hits.fetch_add(1, std::memory_order_relaxed);
  e->access_count_ = NextAccessLocked();
  entries_.Fix(e->index_);
  return e;
}

// The entry is not pinned, so its slot may be reused once the lock is released;
// GetLockedChunkEntry is the one for copying bytes out.
const ObjectCacheEntry* ObjectCache::GetChunkEntry(std::string_view chunkId) {
  std::lock_guard guard(lock_);
  return LookupLocked(chunkId);
}

LockedChunkEntry ObjectCache::GetLockedChunkEntry(std::string_view chunkId) {
  std::lock_guard guard(lock_);
  ObjectCacheEntry* e = LookupLocked(chunkId);
  if (e == nullptr) return {};
  // Pinned under the same lock as the lookup, so the slot cannot be reused in between.
  ++e->pins_;
  return LockedChunkEntry(this, e);
}

void ObjectCache::Unpin(const ObjectCacheEntry* e) {
  std::lock_guard guard(lock_);
  --e->pins_;
  if (pin_waiters_ > 0) unpinned_.notify_all();
}

void LockedChunkEntry::Unlock() {
  if (entry_ == nullptr) return;
  // Clearing entry_ makes a second Unlock do nothing, so the pin is dropped once.
  cache_->Unpin(std::exchange(entry_, nullptr));
  cache_ = nullptr;
}

// Expects an entry that is out of the heap, because it is pushed at the end, after its access
// number is set.
void ObjectCache::Add(std::string_view chunkId, ObjectCacheEntry* e, int64_t filled) {
  std::lock_guard guard(lock_);
  e->access_count_ = NextAccessLocked();
  e->chunk_id_.assign(chunkId);
  // For a buffer of 4096 bytes, 5000 becomes 4096 and -1 becomes 0.
  e->filled_ = std::clamp<int64_t>(filled, 0, static_cast<int64_t>(e->buf_.size()));
  auto it = chunk_map_.find(chunkId);
  if (it != chunk_map_.end()) {
    it->second = e;
  } else {
    chunk_map_.emplace(std::string(chunkId), e);
  }
  entries_.PushEntry(e);
}

void ObjectCache::AddFree(ObjectCacheEntry* e) {
  std::lock_guard guard(lock_);
  e->access_count_ = 0;
  e->chunk_id_.clear();
  e->filled_ = 0;
  entries_.PushEntry(e);
  stats_.num_add_free.fetch_add(1, std::memory_order_relaxed);
}

// Entry buffers point into the mapping, so none may be touched afterwards. A repeated call, such
// as the destructor's, finds mapaddr_ empty and succeeds.
Error ObjectCache::Close() {
  if (mapaddr_.empty()) return {};
  std::span<uint8_t> m = std::exchange(mapaddr_, {});
  if (::munmap(m.data(), m.size()) != 0) return Error::FromErrno("munmap", errno);
  return {};
}

// Unlike GetEntryForDownload, this ignores pins and leaves the entry's id, count and mapping as
// they are.
Result<ObjectCacheEntry*> ObjectCache::Pop() {
  std::lock_guard guard(lock_);
  if (entries_.Len() == 0) return NoFreeEntries();
  return entries_.PopMin();
}

// Empties the heap for good and takes no lock, so no other thread may use the cache meanwhile.
void ObjectCache::PopAndPrintEntries(const std::string& label) {
  for (int i = 0; entries_.Len() > 0; ++i) {
    const ObjectCacheEntry* e = entries_.PopMin();
    std::printf("%s: i: %d, chunk: %s\n", label.c_str(), i, e->String().c_str());
  }
}

}  // namespace ruxo::brevon

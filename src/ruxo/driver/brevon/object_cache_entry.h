// One chunk slot of the object cache: a fixed slice of the shared mapping,
// with the bookkeeping the cache keeps about it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ruxo::brevon {

class ObjectCacheEntry {
 public:
  ObjectCacheEntry(std::span<uint8_t> buf, int index);

  // The entry's bytes in the mapping. Written only while the entry is handed
  // out for a download; read only while the entry is locked against reuse
  // (LockedChunkEntry).
  std::span<uint8_t> Buf() const { return buf_; }
  // The chunk the entry holds; empty when none.
  const std::string& ChunkId() const { return chunk_id_; }
  // How many of the chunk's first bytes the store delivered: fewer than
  // Buf().size() when the object ends inside the chunk. The bytes after
  // them are not the chunk's.
  int64_t Filled() const { return filled_; }
  // "accessCount: %d, index: %d, chunkId: %s, buf: %p"
  std::string String() const;

 private:
  friend class ObjectCache;
  friend class ObjectCachePriorityQueue;

  // Global counter value of the last publication or hit; 0 holds no chunk.
  int64_t access_count_ = 0;
  std::span<uint8_t> buf_;
  // Position in the heap; -1 while handed out.
  int index_ = -1;
  // Copies reading the entry's bytes right now; it is not handed out for a
  // download while any runs. Guarded by the cache's lock.
  mutable int pins_ = 0;
  std::string chunk_id_;
  int64_t filled_ = 0;
};

}  // namespace ruxo::brevon

// The object cache's available entries as a binary min-heap on their access
// counters: the root is the least recently used entry, and empty entries
// (counter 0) come before every entry that holds a chunk. Each entry knows its
// position, so a refreshed entry can be re-fixed in place.
#pragma once

#include <cstddef>
#include <vector>

#include "ruxo/driver/brevon/object_cache_entry.h"

namespace ruxo::brevon {

class ObjectCachePriorityQueue {
 public:
  void Reserve(size_t n) { items_.reserve(n); }

  // The heap primitives.
  int Len() const { return static_cast<int>(items_.size()); }
  bool Less(int i, int j) const;
  void Swap(int i, int j);
  // Appends without restoring the heap order.
  void Push(ObjectCacheEntry* e);
  // Removes the last element without restoring the heap order.
  ObjectCacheEntry* Pop();

  // The heap algorithms over them.
  void Init();
  void PushEntry(ObjectCacheEntry* e);
  // Removes the minimum; the queue must not be empty.
  ObjectCacheEntry* PopMin();
  // Restores the order after the key at position i changed.
  void Fix(int i);

 private:
  void Up(int j);
  bool Down(int i0, int n);

  std::vector<ObjectCacheEntry*> items_;
};

}  // namespace ruxo::brevon

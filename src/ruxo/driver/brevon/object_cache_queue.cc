#include "ruxo/driver/brevon/object_cache_queue.h"

#include <utility>

namespace ruxo::brevon {

bool ObjectCachePriorityQueue::Less(int i, int j) const {
  return items_[i]->access_count_ < items_[j]->access_count_;
}

void ObjectCachePriorityQueue::Swap(int i, int j) {
  std::swap(items_[i], items_[j]);
  items_[i]->index_ = i;
  items_[j]->index_ = j;
}

void ObjectCachePriorityQueue::Push(ObjectCacheEntry* e) {
  e->index_ = Len();
  items_.push_back(e);
}

ObjectCacheEntry* ObjectCachePriorityQueue::Pop() {
  ObjectCacheEntry* e = items_.back();
  items_.pop_back();
  e->index_ = -1;
  return e;
}

void ObjectCachePriorityQueue::Init() {
  const int n = Len();
  for (int i = n / 2 - 1; i >= 0; --i) Down(i, n);
}

void ObjectCachePriorityQueue::PushEntry(ObjectCacheEntry* e) {
  Push(e);
  Up(Len() - 1);
}

ObjectCacheEntry* ObjectCachePriorityQueue::PopMin() {
  const int n = Len() - 1;
  // Moves the minimum to the last slot, outside the range Down then works on, so the closing Pop
  // takes it off.
  Swap(0, n);
  Down(0, n);
  return Pop();
}

void ObjectCachePriorityQueue::Fix(int i) {
  // Down reports whether the entry sank; only one that stayed put can still be smaller than its
  // parent.
  if (!Down(i, Len())) Up(i);
}

void ObjectCachePriorityQueue::Up(int j) {
  while (j > 0) {
    const int parent = (j - 1) / 2;
    if (!Less(j, parent)) break;
    Swap(parent, j);
    j = parent;
  }
}

bool ObjectCachePriorityQueue::Down(int i0, int n) {
  int i = i0;
  for (;;) {
    const int left = 2 * i + 1;
    if (left >= n || left < 0) break;
    int child = left;
    if (const int right = left + 1; right < n && Less(right, left)) child = right;
    if (!Less(child, i)) break;
    Swap(i, child);
    i = child;
  }
  return i > i0;
}

}  // namespace ruxo::brevon

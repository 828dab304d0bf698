/*
 * Hands out shared buffers and takes them back through the deleter of each shared_ptr, so callers
 * return nothing by hand. Take rounds a pooled size up to a power-of-two class and reuses an idle
 * buffer or allocates one. Return then keeps or frees it; each class has its own lock.
 */
#include "common/buffer_pool.h"

#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace ruxo {

namespace {
constexpr size_t kMinShift = std::countr_zero(BufferPool::kMinPooledSize);
constexpr size_t kNumClasses = std::countr_zero(BufferPool::kMaxPooledSize) - kMinShift + 1;
constexpr size_t kPageSize = 4096;

// The size must already be in the pooled range: 65536 gives index 0, and 65537 rounds up to
// 131072, index 1.
size_t ClassIndex(size_t size) {
  return static_cast<size_t>(std::bit_width(std::bit_ceil(size) - 1)) - kMinShift;
}
size_t ClassSize(size_t index) { return BufferPool::kMinPooledSize << index; }
}  // namespace

struct BufferPool::SizeClass {
  std::mutex mu;
  std::vector<uint8_t*> idle;
};

BufferPool& BufferPool::Instance() {
  static BufferPool* pool = new BufferPool();
  return *pool;
}

BufferPool::BufferPool() : classes_(new SizeClass[kNumClasses]) {}

std::shared_ptr<uint8_t[]> BufferPool::Take(size_t size) {
  if (size < kMinPooledSize || size > kMaxPooledSize) {
    return std::make_shared_for_overwrite<uint8_t[]>(size == 0 ? 1 : size);
  }
  const size_t index = ClassIndex(size);
  uint8_t* p = nullptr;
  {
    SizeClass& c = classes_[index];
    std::lock_guard lock(c.mu);
    if (!c.idle.empty()) {
      p = c.idle.back();
      c.idle.pop_back();
    }
  }
  if (p == nullptr) {
    p = static_cast<uint8_t*>(std::aligned_alloc(kPageSize, ClassSize(index)));
    if (p == nullptr) throw std::bad_alloc();
  }
  return std::shared_ptr<uint8_t[]>(p, [this, index](uint8_t* q) { Return(index, q); });
}

void BufferPool::Return(size_t index, uint8_t* p) {
  SizeClass& c = classes_[index];
  {
    std::lock_guard lock(c.mu);
    // Counts the incoming buffer too, so the 64 MiB class keeps at most 4 idle.
    if ((c.idle.size() + 1) * ClassSize(index) <= kIdleBytesPerClass) {
      c.idle.push_back(p);
      return;
    }
  }
  std::free(p);
}

}  // namespace ruxo

// Buffers of the data path.
//
// MallocBuffer comes from the C allocator, so it can be handed across the C
// entry points and released there with free(). SharedBytes is one shared,
// fixed-size allocation whose slices (BytesView) are queued without copying:
// a device write hands its buffer over, and each block of it stays alive as
// long as some queue or map still refers to it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "common/buffer_pool.h"

namespace ruxo {

class MallocBuffer {
 public:
  MallocBuffer() = default;

  // Zero-filled (calloc: large buffers come as fresh zero pages). Empty
  // buffers still get one byte, so that data() is never null.
  static MallocBuffer Zeroed(size_t size) {
    return MallocBuffer(static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)), size);
  }
  static MallocBuffer Uninitialized(size_t size) {
    return MallocBuffer(static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size)), size);
  }

  // False when the allocator gave nothing.
  bool valid() const { return data_ != nullptr; }
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

  // Gives up ownership; the receiver frees with free().
  uint8_t* release() {
    size_ = 0;
    return data_.release();
  }

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  MallocBuffer(uint8_t* p, size_t size) : data_(p), size_(p ? size : 0) {}

  std::unique_ptr<uint8_t, FreeDeleter> data_;
  size_t size_ = 0;
};

// A read-only slice of a shared allocation; keeps the allocation alive.
struct BytesView {
  std::shared_ptr<const uint8_t[]> owner;
  const uint8_t* data = nullptr;
  size_t size = 0;

  bool empty() const { return size == 0; }
};

class SharedBytes {
 public:
  SharedBytes() = default;

  // Uninitialised contents: the caller fills them. Large buffers are
  // recycled (common/buffer_pool.h).
  static SharedBytes Allocate(size_t size) {
    SharedBytes b;
    b.data_ = BufferPool::Instance().Take(size);
    b.size_ = size;
    return b;
  }
  static SharedBytes CopyOf(const void* src, size_t size) {
    SharedBytes b = Allocate(size);
    if (size > 0) std::memcpy(b.data(), src, size);
    return b;
  }

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

  BytesView View(size_t offset, size_t length) const {
    return BytesView{data_, data_.get() + offset, length};
  }
  BytesView View() const { return View(0, size_); }

 private:
  std::shared_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace ruxo

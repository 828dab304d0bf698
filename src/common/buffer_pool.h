// Recycled large buffers for the data path. A device write hands its buffer
// to the block cache, which keeps it until the blocks are in an object file;
// allocating a fresh megabyte for every request would fault its pages in
// each time. Buffers come in power-of-two size classes and go back to their
// class when the last reference drops, up to a bound on idle memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ruxo {

class BufferPool {
 public:
  // Sizes below this come from the ordinary allocator.
  static constexpr size_t kMinPooledSize = size_t{64} << 10;
  static constexpr size_t kMaxPooledSize = size_t{64} << 20;
  // Idle bytes kept per size class.
  static constexpr size_t kIdleBytesPerClass = size_t{256} << 20;

  // The process-wide pool; never destroyed, so buffers released by threads
  // that outlive main still have somewhere to go.
  static BufferPool& Instance();

  // A buffer of at least `size` bytes with uninitialised contents.
  std::shared_ptr<uint8_t[]> Take(size_t size);

 private:
  struct SizeClass;
  BufferPool();
  void Return(size_t class_index, uint8_t* p);

  std::unique_ptr<SizeClass[]> classes_;
};

}  // namespace ruxo

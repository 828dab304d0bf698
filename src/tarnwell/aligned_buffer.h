// A heap buffer aligned for direct I/O.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace ruxo::tarnwell {

// Page alignment satisfies every device's direct I/O rule.
inline constexpr size_t kBufferAlignment = 4096;

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// Null when the memory cannot be had.
inline AlignedBuffer AllocateAligned(uint64_t size) {
  void* p = nullptr;
  if (size > SIZE_MAX - kBufferAlignment ||
      ::posix_memalign(&p, kBufferAlignment, size == 0 ? 1 : size) != 0) {
    return nullptr;
  }
  return AlignedBuffer(static_cast<uint8_t*>(p));
}

}  // namespace ruxo::tarnwell

// A shared memory mapping of the start of an open file, unmapped when the
// owner goes away.
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/error.h"

namespace ruxo {

class MemoryMap {
 public:
  MemoryMap() = default;
  MemoryMap(MemoryMap&& o) noexcept
      : addr_(std::exchange(o.addr_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MemoryMap& operator=(MemoryMap&& o) noexcept {
    if (this != &o) {
      Unmap();
      addr_ = std::exchange(o.addr_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  MemoryMap(const MemoryMap&) = delete;
  MemoryMap& operator=(const MemoryMap&) = delete;
  ~MemoryMap() { Unmap(); }

  // Maps bytes [0, size) of fd, shared, with protection prot (PROT_READ,
  // optionally | PROT_WRITE). A size of 0 is refused by the system.
  static Result<MemoryMap> Map(int fd, size_t size, int prot) {
    void* addr = ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) return Error::FromErrno("mmap", errno);
    MemoryMap m;
    m.addr_ = static_cast<uint8_t*>(addr);
    m.size_ = size;
    return m;
  }

  void Unmap() {
    if (addr_ != nullptr) ::munmap(std::exchange(addr_, nullptr), std::exchange(size_, 0));
  }

  uint8_t* data() const { return addr_; }
  size_t size() const { return size_; }
  std::span<uint8_t> bytes() const { return {addr_, size_}; }

 private:
  uint8_t* addr_ = nullptr;
  size_t size_ = 0;
};

}  // namespace ruxo

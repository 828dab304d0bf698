// A fuzz input as a file that lives in memory only (memfd): code that takes
// a descriptor or a path reads a real file, and nothing reaches a disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "common/fileio.h"

namespace ruxo::fuzz {

class MemoryFile {
 public:
  // The file holds `bytes` at `offset` (zeros before them); its position
  // stays at 0, so readers of the descriptor start at the first byte.
  explicit MemoryFile(std::span<const uint8_t> bytes, off_t offset = 0)
      : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
    if (!fd_.valid()) Fail("memfd_create");
    if (::ftruncate(fd_.get(), offset) != 0) Fail("ftruncate");
    if (PwriteFull(fd_.get(), bytes.data(), bytes.size(), offset)) Fail("pwrite");
  }

  int fd() const { return fd_.get(); }
  // A path that opens this file anew.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

 private:
  // The harness itself is broken: stop rather than fuzz nothing.
  [[noreturn]] static void Fail(const char* what) {
    std::perror(what);
    std::abort();
  }

  UniqueFd fd_;
};

}  // namespace ruxo::fuzz

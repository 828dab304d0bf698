// The page cache's view of a real file, for tests of read-ahead hints:
// dropping a file's clean pages and asking which pages are resident.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ruxo::testing {

// Bytes [offset, offset + length) of the file that are in the page cache,
// counted in whole pages; -1 when the file cannot be mapped.
inline int64_t ResidentBytes(const std::string& path, int64_t offset, int64_t length) {
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  const int64_t start = offset / page * page;
  const auto span = static_cast<size_t>(offset + length - start);
  void* map = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, start);
  ::close(fd);
  if (map == MAP_FAILED) return -1;
  std::vector<unsigned char> vec((span + page - 1) / page);
  int64_t resident = -1;
  if (::mincore(map, span, vec.data()) == 0) {
    resident = 0;
    for (unsigned char v : vec) resident += (v & 1) != 0 ? page : 0;
  }
  ::munmap(map, span);
  return resident;
}

// Writes the file's dirty pages back and drops its pages from the page
// cache; false when some stay resident (a file system that keeps them).
inline bool DropFromPageCache(const std::string& path, int64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool done = ::fsync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return done && ResidentBytes(path, 0, size) == 0;
}

// Waits up to `timeout` for every page of the range to be resident.
inline bool WaitResident(const std::string& path, int64_t offset, int64_t length,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  const int64_t want = (offset + length + page - 1) / page * page - offset / page * page;
  while (ResidentBytes(path, offset, length) < want) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ruxo::testing

// The spacemap reader on arbitrary files, with a few device geometries and
// cache sizes (whole records, and a size that is raised to whole records).
#include <cstdint>
#include <span>

#include "fuzz/memory_file.h"
#include "ruxo/blockmap/spacemap.h"

namespace {

struct Geometry {
  uint32_t blockSize;
  uint64_t deviceSize;
  uint64_t cacheSize;
};

constexpr Geometry kGeometries[] = {
    {512, uint64_t{1} << 30, 17},
    {4096, uint64_t{1} << 40, 5},
    {65536, UINT64_MAX, 17 * 64},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ruxo::fuzz::MemoryFile mem(std::span(data, size));
  for (const Geometry& g : kGeometries) {
    auto map = ruxo::blockmap::Spacemap::Open(mem.path(), true, g.blockSize, g.deviceSize,
                                              g.cacheSize);
    if (!map.ok()) continue;
    (void)map.value.GetSpecialRanges();
    // At most one range per 17 bytes of the file.
    size_t ranges = 0;
    while (map.value.ReadRange().ok()) {
      if (++ranges > size / ruxo::blockmap::kSpacemapRecordSize) __builtin_trap();
    }
    (void)map.value.Close();
  }
  return 0;
}

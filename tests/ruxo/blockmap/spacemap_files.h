// Spacemap files for tests: records made byte by byte, or ranges of block
// numbers written by the real writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bigendian.h"
#include "ruxo/blockmap/block_map_files.h"
#include "ruxo/blockmap/spacemap.h"

namespace ruxo::blockmap::spacemapfiles {

// One 17-byte record as the file stores it.
struct RawRecord {
  uint8_t type;
  uint64_t offset;  // from 12 MiB into the device
  uint64_t length;
};

inline std::vector<uint8_t> Encode(const std::vector<RawRecord>& records) {
  std::vector<uint8_t> out(records.size() * kSpacemapRecordSize);
  uint8_t* p = out.data();
  for (const RawRecord& r : records) {
    p[0] = r.type;
    be::PutU64(p + 1, r.offset);
    be::PutU64(p + 9, r.length);
    p += kSpacemapRecordSize;
  }
  return out;
}

inline void WriteRaw(const std::string& path, const std::vector<RawRecord>& records) {
  mapfiles::WriteBytes(path, Encode(records));
}

// Writes block ranges with the spacemap's own writer (a fresh file).
inline void WriteRanges(const std::string& path, const std::vector<BlockRange>& ranges,
                        uint32_t blockSize) {
  mapfiles::WriteBytes(path, {});
  auto sm = OpenSpacemap(path, false, blockSize, 0, 0);
  ASSERT_TRUE(sm.ok()) << sm.err.message();
  for (const BlockRange& r : ranges) ASSERT_TRUE(sm.value.WriteRange(r).ok());
  ASSERT_TRUE(sm.value.Close().ok());
}

}  // namespace ruxo::blockmap::spacemapfiles

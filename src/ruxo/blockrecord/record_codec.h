// The byte layout of one record slot: a big-endian run count followed by
// 24-byte run entries (first block, length, directory pointer, id pointer,
// offset of the first block).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bigendian.h"
#include "ruxo/blockrecord/location.h"

namespace ruxo::blockrecord {

inline constexpr size_t kRunCountBytes = 4;
inline constexpr size_t kRunEntryBytes = 24;

// Bytes of a slot that holds n blocks per record.
inline constexpr uint64_t RecordSizeFor(uint64_t numBlocksInRecord) {
  return numBlocksInRecord * kRunEntryBytes + kRunCountBytes;
}

// Writes one run entry at byte n of buffer and returns n + 24.
int writeRange(uint8_t* buffer, int n, uint64_t blocknum, uint32_t rangeLen, const Location& loc);

// One decoded run entry.
struct Run {
  uint64_t first = 0;
  uint32_t length = 0;
  Location loc;
};

inline Run ReadRun(const uint8_t* entry) {
  Run run;
  run.first = be::GetU64(entry);
  run.length = be::GetU32(entry + 8);
  run.loc.object_dir_pointer = be::GetU32(entry + 12);
  run.loc.object_id_pointer = be::GetU32(entry + 16);
  run.loc.offset = be::GetU32(entry + 20);
  return run;
}

}  // namespace ruxo::blockrecord

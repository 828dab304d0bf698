/*
 * Encodes one run entry at the field offsets ReadRun expects; the caller must guarantee 24
 * writable bytes from position n.
 */
#include "ruxo/blockrecord/record_codec.h"

namespace ruxo::blockrecord {

int writeRange(uint8_t* buffer, int n, uint64_t blocknum, uint32_t rangeLen, const Location& loc) {
  uint8_t* p = buffer + n;
  be::PutU64(p, blocknum);
  be::PutU32(p + 8, rangeLen);
  be::PutU32(p + 12, loc.object_dir_pointer);
  be::PutU32(p + 16, loc.object_id_pointer);
  be::PutU32(p + 20, loc.offset);
  return n + static_cast<int>(kRunEntryBytes);
}

}  // namespace ruxo::blockrecord

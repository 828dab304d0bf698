/*
 * Encodes READ and WRITE descriptor blocks and decodes the address and length of blocks it is
 * given. Both decoders choose field positions by the length CdbLength derives from the operation
 * code, so these must match the layouts BuildReadWrite writes. Fields are big-endian, and no state
 * is kept between calls.
 */
#include "tcmu/scsi_cdb.h"

#include <cstring>

#include "common/bigendian.h"

namespace ruxo::tcmu {

// The top three bits select the group: 0x28 gives 1 and 10 bytes, 0xA8 gives 5 and 12 bytes.
// Groups 3, 6 and 7 get the maximum, so the decoders read them with the 16-byte layout.
size_t CdbLength(uint8_t opcode) {
  switch (opcode >> 5) {
    case 0: return 6;
    case 1: case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return kMaxCdbBytes;
  }
}

bool BuildReadWrite(Direction dir, uint64_t lba, uint32_t blocks, CdbSize size, uint8_t* cdb) {
  bool read = dir == Direction::kRead;
  if (size == CdbSize::kAuto) {
    // Automatic choice never yields the 6- or 12-byte form. 65535 blocks still fit the 10-byte
    // one; 65536 need 16 bytes.
    size = (lba <= UINT32_MAX && blocks <= UINT16_MAX) ? CdbSize::k10 : CdbSize::k16;
  }
  // Clears flag and control bytes that no case sets; when false is returned the block is all
  // zeros.
  std::memset(cdb, 0, kMaxCdbBytes);
  switch (size) {
    case CdbSize::k6:
      // This form has 21 address bits and one length byte. Zero blocks must be refused because a 0
      // there means 256.
      if (lba > 0x1FFFFF || blocks == 0 || blocks > 256) return false;
      cdb[0] = read ? op::kRead6 : op::kWrite6;
      be::PutUint(cdb + 1, lba, 3);
      cdb[4] = static_cast<uint8_t>(blocks);  // 256 is sent as 0
      return true;
    case CdbSize::k10:
      if (lba > UINT32_MAX || blocks > UINT16_MAX) return false;
      cdb[0] = read ? op::kRead10 : op::kWrite10;
      be::PutU32(cdb + 2, static_cast<uint32_t>(lba));
      be::PutU16(cdb + 7, static_cast<uint16_t>(blocks));
      return true;
    case CdbSize::k12:
      if (lba > UINT32_MAX) return false;
      cdb[0] = read ? op::kRead12 : op::kWrite12;
      be::PutU32(cdb + 2, static_cast<uint32_t>(lba));
      be::PutU32(cdb + 6, blocks);
      return true;
    case CdbSize::k16:
    // kAuto was replaced above, so only k16 arrives here.
    case CdbSize::kAuto:
      cdb[0] = read ? op::kRead16 : op::kWrite16;
      be::PutU64(cdb + 2, lba);
      be::PutU32(cdb + 10, blocks);
      return true;
  }
  return false;
}

uint64_t CdbLba(const uint8_t* cdb) {
  switch (CdbLength(cdb[0])) {
    // The mask drops the top three bits of byte 1, which aren't part of the address.
    case 6: return be::GetUint(cdb + 1, 3) & 0x1FFFFF;
    case 10: case 12: return be::GetU32(cdb + 2);
    case 16: return be::GetU64(cdb + 2);
    default: return 0;
  }
}

uint32_t CdbTransferLength(const uint8_t* cdb) {
  switch (CdbLength(cdb[0])) {
    // Only READ and WRITE turn 0 into 256; for other 6-byte commands it stays 0.
    case 6: return cdb[4] == 0 && (IsRead(cdb[0]) || IsWrite(cdb[0])) ? 256 : cdb[4];
    case 10: return be::GetU16(cdb + 7);
    case 12: return be::GetU32(cdb + 6);
    case 16: return be::GetU32(cdb + 10);
    default: return 0;
  }
}

bool IsRead(uint8_t opcode) {
  return opcode == op::kRead6 || opcode == op::kRead10 || opcode == op::kRead12 ||
         opcode == op::kRead16;
}

bool IsWrite(uint8_t opcode) {
  return opcode == op::kWrite6 || opcode == op::kWrite10 || opcode == op::kWrite12 ||
         opcode == op::kWrite16;
}

}  // namespace ruxo::tcmu

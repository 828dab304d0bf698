/*
 * Checks the building of SCSI read and write commands by encoding them with BuildReadWrite and
 * decoding them with the tcmu C functions. The block address and length must survive the round
 * trip, and values too large for the chosen form must be refused.
 */
#include "tcmu/scsi_cdb.h"

#include <gtest/gtest.h>

#include "tcmu/tcmu_layer.h"

namespace ruxo::tcmu {
namespace {

TEST(ScsiCdb, BuildAndDecodeEveryForm) {
  // The 6-byte form holds a 21-bit address and up to 256 blocks, a length that its single byte
  // encodes as 0. kAuto moves from 10 to 16 bytes when the address reaches 2^32 or the length
  // 0x10000.
  struct Case {
    Direction dir;
    CdbSize size;
    uint64_t lba;
    uint32_t blocks;
    uint8_t opcode;
  } cases[] = {
      {Direction::kRead, CdbSize::k6, 0x1FFFFF, 256, op::kRead6},
      {Direction::kWrite, CdbSize::k6, 5, 1, op::kWrite6},
      {Direction::kRead, CdbSize::k10, 0xFFFFFFFF, 0xFFFF, op::kRead10},
      {Direction::kWrite, CdbSize::k12, 77, 0x12345678, op::kWrite12},
      {Direction::kRead, CdbSize::k16, 0x123456789ABCull, 0xFFFFFFFF, op::kRead16},
      {Direction::kWrite, CdbSize::kAuto, 1ull << 32, 8, op::kWrite16},
      {Direction::kRead, CdbSize::kAuto, 8, 0x10000, op::kRead16},
      {Direction::kRead, CdbSize::kAuto, 8, 16, op::kRead10},
  };
  for (const Case& c : cases) {
    uint8_t cdb[kMaxCdbBytes];
    ASSERT_TRUE(BuildReadWrite(c.dir, c.lba, c.blocks, c.size, cdb));
    EXPECT_EQ(cdb[0], c.opcode);
    // Through the C layer, as a handler sees it.
    EXPECT_EQ(tcmu_cdb_get_lba(cdb), c.lba);
    EXPECT_EQ(tcmu_cdb_get_xfer_length(cdb), c.blocks);
  }
}

// Each call exceeds one limit by one: 0x200000 is 2^21, 257 follows 256, and 0x10000 needs a 17th
// bit.
TEST(ScsiCdb, RefusesWhatAFormCannotHold) {
  uint8_t cdb[kMaxCdbBytes];
  EXPECT_FALSE(BuildReadWrite(Direction::kRead, 0x200000, 1, CdbSize::k6, cdb));
  EXPECT_FALSE(BuildReadWrite(Direction::kRead, 0, 257, CdbSize::k6, cdb));
  EXPECT_FALSE(BuildReadWrite(Direction::kRead, 1ull << 32, 1, CdbSize::k10, cdb));
  EXPECT_FALSE(BuildReadWrite(Direction::kRead, 0, 0x10000, CdbSize::k10, cdb));
  EXPECT_FALSE(BuildReadWrite(Direction::kRead, 1ull << 32, 1, CdbSize::k12, cdb));
}

}  // namespace
}  // namespace ruxo::tcmu

// SCSI command descriptor blocks of the block commands the host issues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ruxo::tcmu {

namespace op {
inline constexpr uint8_t kRead6 = 0x08, kRead10 = 0x28, kRead12 = 0xA8, kRead16 = 0x88;
inline constexpr uint8_t kWrite6 = 0x0A, kWrite10 = 0x2A, kWrite12 = 0xAA, kWrite16 = 0x8A;
inline constexpr uint8_t kSyncCache10 = 0x35, kSyncCache16 = 0x91;
inline constexpr uint8_t kUnmap = 0x42;
}  // namespace op

enum class CdbSize { kAuto, k6, k10, k12, k16 };
enum class Direction { kRead, kWrite };

inline constexpr size_t kMaxCdbBytes = 16;

// The length of a descriptor block by its group (operation code's top bits).
size_t CdbLength(uint8_t opcode);

// Fills cdb (kMaxCdbBytes) with a READ or WRITE; kAuto takes the 10-byte form
// when the LBA and length fit it, else the 16-byte one. False when they do
// not fit the form asked for.
bool BuildReadWrite(Direction dir, uint64_t lba, uint32_t blocks, CdbSize size, uint8_t* cdb);

uint64_t CdbLba(const uint8_t* cdb);
// In blocks; a 6-byte READ or WRITE with length 0 moves 256 blocks.
uint32_t CdbTransferLength(const uint8_t* cdb);

bool IsRead(uint8_t opcode);
bool IsWrite(uint8_t opcode);

}  // namespace ruxo::tcmu

// The header region at the front of every object file:
//
//   0    4   format number, always 1
//   4    16  object id
//   20   256 object directory, NUL-padded
//   276  8n  the object's block numbers in position order
//   ...      zero up to H = GetHeaderSize(maxNumBlocks)
//   H        data area: position i at H + i × block size
//
// Integers are big-endian.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ruxo::blockobject {

inline constexpr uint32_t kObjectHeaderFormat = 1;
inline constexpr uint32_t kObjectHeaderFixedSize = 276;

// The smallest power of two not below maxNumBlocks × 8 + 276, in unsigned
// 32-bit arithmetic: 0 and 29 give 512, 30 gives 1024, 4096 gives 65536.
uint32_t GetHeaderSize(uint32_t maxNumBlocks);

// Block numbers that a header region of headerSize bytes can list.
uint64_t HeaderCapacity(uint32_t headerSize);

// Writes the header with one positional write at offset 0 of fd. Fails on an
// object id that is not a 36-character UUID or a directory longer than 255
// bytes, before anything is written.
Error WriteHeaderToFile(int fd, std::string_view objectId, std::string_view objectDir,
                        std::span<const uint64_t> blocks);

// Finishes a staged object file (which must exist): writes its header and,
// when it holds fewer than maxNumBlocks blocks, cuts it to
// H + blocksize × blocks. Refuses more blocks than the header region holds,
// and a cut size beyond 4 GiB, before touching the file.
Error WriteHeaderAndTruncate(const std::string& objfname, std::string_view objectId,
                             std::string_view objectDir, std::span<const uint64_t> blocks,
                             uint32_t maxNumBlocks, uint32_t blocksize);

}  // namespace ruxo::blockobject

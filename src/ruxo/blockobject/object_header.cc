/*
 * Writes an object file's header: a format number, a 16-byte id, a 256-byte directory field, then
 * the block numbers as 8-byte big-endian values. WriteHeaderAndTruncate checks sizes before it
 * opens the file, so a refusal there leaves the file untouched, then writes the header and cuts
 * the data area to the listed blocks.
 */
#include "ruxo/blockobject/object_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/bigendian.h"
#include "common/fileio.h"
#include "common/uuid.h"

namespace ruxo::blockobject {

namespace {
constexpr size_t kOffFormat = 0;
constexpr size_t kOffObjectId = 4;
constexpr size_t kOffObjectDir = 20;
constexpr size_t kObjectDirFieldSize = 256;
// One less than the field, so at least one zero byte follows the name.
constexpr size_t kMaxObjectDirLength = 255;
static_assert(kOffObjectDir + kObjectDirFieldSize == kObjectHeaderFixedSize);
}  // namespace

uint32_t GetHeaderSize(uint32_t maxNumBlocks) {
  const uint32_t need = maxNumBlocks * 8 + kObjectHeaderFixedSize;
  // std::bit_ceil is undefined past 2^31; the 32-bit result wraps to 0 there.
  if (need > (uint32_t{1} << 31)) return 0;
  // For 1000 blocks, 8000 + 276 = 8276 bytes round up to 16384.
  return std::bit_ceil(need);
}

uint64_t HeaderCapacity(uint32_t headerSize) {
  // Covers the 0 that GetHeaderSize can return, which would wrap in the subtraction. A header of
  // 16384 bytes holds (16384 - 276) / 8 = 2013 numbers.
  return headerSize < kObjectHeaderFixedSize ? 0 : (headerSize - kObjectHeaderFixedSize) / 8;
}

Error WriteHeaderToFile(int fd, std::string_view objectId, std::string_view objectDir,
                        std::span<const uint64_t> blocks) {
  auto id = Uuid::Parse(objectId);
  if (!id.ok()) return id.err;
  if (objectDir.size() > kMaxObjectDirLength) {
    return Error::Format("objectDir's length (%zu) cannot be more than 255", objectDir.size());
  }
  // Zero filling supplies the padding behind a short directory name.
  std::vector<uint8_t> header(kObjectHeaderFixedSize + blocks.size() * 8, 0);
  be::PutU32(&header[kOffFormat], kObjectHeaderFormat);
  std::memcpy(&header[kOffObjectId], id.value.bytes.data(), id.value.bytes.size());
  std::memcpy(&header[kOffObjectDir], objectDir.data(), objectDir.size());
  uint8_t* p = header.data() + kObjectHeaderFixedSize;
  for (uint64_t b : blocks) {
    be::PutU64(p, b);
    p += 8;
  }
  return PwriteFull(fd, header.data(), header.size(), 0);
}

Error WriteHeaderAndTruncate(const std::string& objfname, std::string_view objectId,
                             std::string_view objectDir, std::span<const uint64_t> blocks,
                             uint32_t maxNumBlocks, uint32_t blocksize) {
  const uint32_t headerSize = GetHeaderSize(maxNumBlocks);
  // More block numbers would spill over into the data area.
  if (blocks.size() > HeaderCapacity(headerSize)) {
    return Error::Format("Object header of %u bytes cannot list %zu blocks", headerSize,
                         blocks.size());
  }
  const bool cut = blocks.size() < maxNumBlocks;
  // A 16384-byte header and three blocks of 4096 give 28672. A full list skips the cut and leaves
  // the file's length alone.
  const uint64_t cutSize = uint64_t{headerSize} + uint64_t{blocksize} * blocks.size();
  // A size wrapped to 32 bits would cut away blocks the object holds.
  if (cut && cutSize > UINT32_MAX) {
    return Error::Format("Object file size %llu for %zu blocks does not fit 32 bits",
                         static_cast<unsigned long long>(cutSize), blocks.size());
  }
  auto fd = OpenFile(objfname, O_WRONLY);
  if (!fd.ok()) return fd.err;
  // The shorter list is written before the tail is cut, so a failed header write loses no data
  // blocks.
  if (Error err = WriteHeaderToFile(fd.value.get(), objectId, objectDir, blocks)) return err;
  if (cut && ::ftruncate(fd.value.get(), static_cast<off_t>(cutSize)) != 0) {
    return Error::FromErrno("truncate " + objfname, errno);
  }
  return {};
}

}  // namespace ruxo::blockobject

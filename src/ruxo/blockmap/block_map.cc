/*
 * Converts the block map header between its struct and its fixed big-endian image, and derives the
 * byte widths that records are laid out by. New checks the names and version before it builds a
 * header, while Decode loads the fields first and then refuses unusable geometry. Encode and
 * Decode share one table of offsets, so they stay mirror images. The widths come from CeilQuotient
 * and countBytes, and a change to either alters how existing files are read.
 */
#include "ruxo/blockmap/block_map.h"

#include <cmath>
#include <cstring>
#include <ctime>

#include "common/bigendian.h"

namespace ruxo::blockmap {

namespace {

// Header field offsets.
constexpr size_t kOffVersionInfo = 0;
// Each offset is the previous one plus that field's width: 1 + 8 = 9, 9 + 4 = 13, 22 + 256 = 278.
constexpr size_t kOffDeviceSize = 1;
constexpr size_t kOffBlockSize = 9;
constexpr size_t kOffIndexBytes = 13;
constexpr size_t kOffMaxObjectSize = 14;
constexpr size_t kOffObjectRoot = 22;
constexpr size_t kOffObjectDir = 278;
constexpr size_t kOffTimestamp = 534;
constexpr size_t kOffIncremental = 542;
static_assert(kOffIncremental + 1 == kBlockMapHeaderSize);

// 2^64 is exact as a double, while UINT64_MAX would round up to it. Converting a double this large
// to uint64_t is undefined, so quotients are compared with it first.
constexpr double kTwoTo64 = 18446744073709551616.0;

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMinByLength[] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, C0 AF decodes to 0x2F with len 2, below the minimum of 0x80, and is refused.
    if (cp < kMinByLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string FieldText(const std::array<uint8_t, kNameFieldSize>& field) {
  const void* nul = std::memchr(field.data(), 0, field.size());
  size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - field.data())
                   : field.size();
  return std::string(reinterpret_cast<const char*>(field.data()), len);
}

// The copy has no bound of its own: text must fit the field. New admits at most 255 bytes, so the
// fill leaves at least one NUL after them.
void CopyField(std::array<uint8_t, kNameFieldSize>& field, std::string_view text) {
  field.fill(0);
  std::memcpy(field.data(), text.data(), text.size());
}

}  // namespace

uint8_t countBytes(uint64_t n) {
  // Drops the top byte while it is zero: 255 gives 1, 256 gives 2. Stopping at 1 lets zero still
  // take a byte.
  uint8_t bytes = 8;
  while (bytes > 1 && (n >> (8 * (bytes - 1))) == 0) --bytes;
  return bytes;
}

uint64_t CeilQuotient(uint64_t a, uint64_t b) {
  // Operands above 2^53 may be rounded here, so exact integer division could give another result
  // and hence another width.
  const double q = std::ceil(static_cast<double>(a) / static_cast<double>(b));
  if (!(q > 0)) return 0;  // also NaN from 0 ÷ 0
  if (q >= kTwoTo64) return UINT64_MAX;
  return static_cast<uint64_t>(q);
}

std::string BlockMap::GetObjectDir() const { return FieldText(object_dir); }
std::string BlockMap::GetObjectRoot() const { return FieldText(object_root); }

uint32_t BlockMap::NumBlocksPerObject() const {
  // Truncates where RangeBytes rounds up: 10 bytes in blocks of 4 count as 2 here but as 3 there.
  const double q = static_cast<double>(max_object_size) / static_cast<double>(block_size);
  if (!(q > 0)) return 0;
  if (q >= kTwoTo64) return UINT32_MAX;
  // Keeps the low 32 bits of the truncated quotient.
  return static_cast<uint32_t>(static_cast<uint64_t>(q));
}

uint8_t BlockMap::RangeBytes() const {
  return countBytes(CeilQuotient(max_object_size, block_size));
}

std::array<uint8_t, kBlockMapHeaderSize> BlockMap::Encode() const {
  std::array<uint8_t, kBlockMapHeaderSize> out{};
  out[kOffVersionInfo] = version_info;
  be::PutU64(&out[kOffDeviceSize], device_size);
  be::PutU32(&out[kOffBlockSize], block_size);
  out[kOffIndexBytes] = index_bytes;
  be::PutU64(&out[kOffMaxObjectSize], max_object_size);
  std::memcpy(&out[kOffObjectRoot], object_root.data(), kNameFieldSize);
  std::memcpy(&out[kOffObjectDir], object_dir.data(), kNameFieldSize);
  // The cast keeps the bit pattern and Decode casts it back, so a negative timestamp survives the
  // round trip.
  be::PutU64(&out[kOffTimestamp], static_cast<uint64_t>(timestamp));
  out[kOffIncremental] = incremental;
  return out;
}

Result<BlockMap> BlockMap::Decode(std::span<const uint8_t> data) {
  // The reads below rely on this length check; bytes after the header are ignored.
  if (data.size() < kBlockMapHeaderSize) {
    return Error::Format("Data is only %zu bytes, needs %zu for header", data.size(),
                         kBlockMapHeaderSize);
  }
  BlockMap m;
  m.version_info = data[kOffVersionInfo];
  m.device_size = be::GetU64(&data[kOffDeviceSize]);
  m.block_size = be::GetU32(&data[kOffBlockSize]);
  m.index_bytes = data[kOffIndexBytes];
  m.max_object_size = be::GetU64(&data[kOffMaxObjectSize]);
  std::memcpy(m.object_root.data(), &data[kOffObjectRoot], kNameFieldSize);
  std::memcpy(m.object_dir.data(), &data[kOffObjectDir], kNameFieldSize);
  m.timestamp = static_cast<int64_t>(be::GetU64(&data[kOffTimestamp]));
  m.incremental = data[kOffIncremental];

  // The width check below would not catch every zero block size: with a zero max object size,
  // CeilQuotient gives 0 and RangeBytes 1.
  if (m.block_size == 0) return Error::New("Invalid block map header: block size 0");
  if (m.index_bytes < 1 || m.index_bytes > 8) {
    return Error::Format("Invalid block map header: index bytes %u", m.index_bytes);
  }
  // The limit is passed once the block count reaches 2^32: 2^41 bytes in blocks of 512 give
  // exactly that, which takes 5 bytes.
  if (m.RangeBytes() > 4) {
    return Error::Format("Invalid block map header: max object size %llu with block size %u",
                         static_cast<unsigned long long>(m.max_object_size), m.block_size);
  }
  return m;
}

Result<BlockMapWriter> BlockMap::CreateWriter(const std::string& filename) const {
  return BlockMapWriter::Create(*this, filename);
}

Result<BlockMap> New(uint64_t deviceSize, uint32_t blockSize, uint64_t maxObjectSize,
                     std::string_view objectRoot, std::string_view objectDir, uint8_t version) {
  if (objectRoot.empty() && objectDir.empty()) {
    return Error::New("Either objectRoot or objectDir must be given");
  }
  if (!IsValidUtf8(objectRoot)) return Error::New("objectRoot is not a valid UTF8 string");
  if (!IsValidUtf8(objectDir)) return Error::New("objectDir is not a valid UTF8 string");
  // Counts bytes, not characters: 128 two-byte characters make 256 bytes and are refused.
  if (objectRoot.size() > kMaxNameLength) {
    return Error::Format("objectRoot's length (%zu) cannot be more than 255", objectRoot.size());
  }
  if (objectDir.size() > kMaxNameLength) {
    return Error::Format("objectDir's length (%zu) cannot be more than 255", objectDir.size());
  }
  // Comparing the whole byte also keeps bit 7 clear, so a new header starts as not deduped.
  if (version != 1 && version != 2) return Error::Format("Invalid blockmap version %u.", version);

  BlockMap m;
  m.version_info = version;
  m.device_size = deviceSize;
  m.block_size = blockSize;
  m.max_object_size = maxObjectSize;
  m.timestamp = static_cast<int64_t>(std::time(nullptr));
  CopyField(m.object_root, objectRoot);
  CopyField(m.object_dir, objectDir);
  // Sized for the block count, not the highest block number: 256 blocks give 2 bytes although
  // number 255 would fit in one.
  m.index_bytes = countBytes(CeilQuotient(deviceSize, blockSize));
  m.incremental = 0;
  return m;
}

}  // namespace ruxo::blockmap

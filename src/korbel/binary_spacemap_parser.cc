/*
 * Walks a mapped metaslab dump with a single cursor, spacemap_offset_, that moves forward only.
 * New maps the file and reads the metaslab count; GetNextMetaslab then decodes the header under
 * the cursor and remembers its range count. Before the next header can be read, that metaslab's
 * ranges must be consumed by ProcessMetaslab, which marks them in a bitmap, or by SkipMetaslab.
 * Lengths in the dump are checked against the mapping before the bytes they cover are read.
 */
#include "korbel/binary_spacemap_parser.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>

#include "common/bigendian.h"

namespace ruxo::korbel {

namespace {
constexpr uint64_t kFirstMetaslabOffset = 128;
constexpr uint64_t kCountEnd = 8;
constexpr uint64_t kHeaderBytes = 32;
constexpr uint64_t kEntryBytes = 17;
}  // namespace

// Reads bytes 4 to 7 unchecked, so New must have refused a mapping shorter than kCountEnd first.
BinarySpacemapParser::BinarySpacemapParser(MemoryMap map, uint64_t bsize)
    : bsize_(bsize), spacemap_offset_(kFirstMetaslabOffset), spacemap_(std::move(map)) {
  num_metaslabs_ = be::GetU32(spacemap_.data() + 4);
}

Result<std::unique_ptr<BinarySpacemapParser>> BinarySpacemapParser::New(int fd, uint64_t bsize) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Error::Format("ERR: NewBinarySpacemapParser:Stat failed, reason: (%s) ",
                         Error::FromErrno("stat", errno).c_str());
  }
  auto map = MemoryMap::Map(fd, static_cast<size_t>(st.st_size), PROT_READ);
  if (!map.ok()) {
    return Error::Format("ERR: NewBinarySpacemapParser:Mmap failed, reason: (%s) ",
                         map.err.c_str());
  }
  if (map.value.size() < kCountEnd) {
    return Error::Format("ERR: NewBinarySpacemapParser: dump of %zu bytes ends before its "
                         "metaslab count",
                         map.value.size());
  }
  return std::unique_ptr<BinarySpacemapParser>(
      new BinarySpacemapParser(std::move(map.value), bsize));
}

void BinarySpacemapParser::Close() { spacemap_.Unmap(); }

Error BinarySpacemapParser::CheckAvailable(uint64_t len, const char* what) const {
  uint64_t size = spacemap_.size();
  // The offset is compared first so that the subtraction cannot wrap around. With a 150-byte dump
  // and the cursor at 128, 22 bytes are left and a 32-byte header is refused.
  if (spacemap_offset_ <= size && len <= size - spacemap_offset_) return {};
  return Error::Format("Binary metaslab dump of %" PRIu64 " bytes ends inside %s at byte %" PRIu64,
                       size, what, spacemap_offset_);
}

Result<Metaslab> BinarySpacemapParser::GetNextMetaslab() {
  if (num_processed_metaslabs_ >= num_metaslabs_) return {Metaslab{}, ERR_NO_MORE_METASLABS};
  if (Error err = CheckAvailable(kHeaderBytes, "a metaslab header")) return err;
  const uint8_t* header = spacemap_.data() + spacemap_offset_;
  Metaslab m;
  m.offset = be::GetU64(header);
  // The count comes straight from the file and is not checked here; CheckRangesAvailable does that
  // before an entry is read or skipped.
  num_ranges_ = be::GetU64(header + 8);
  m.index = be::GetU32(header + 16);
  spacemap_offset_ += kHeaderBytes;
  ++num_processed_metaslabs_;
  return m;
}

Result<MarkedBlocks> BinarySpacemapParser::ProcessMetaslab(uint64_t startBlock, uint64_t endBlock,
                                                           std::span<uint8_t> bitmap) {
  // Checked as a whole first, so a short dump marks nothing.
  if (Error err = CheckRangesAvailable()) return err;
  MarkedBlocks total;
  const uint8_t* entry = spacemap_.data() + spacemap_offset_;
  for (uint64_t i = 0; i < num_ranges_; ++i, entry += kEntryBytes) {
    auto marked = ProcessSpacemapRange(bitmap, entry[0], be::GetU64(entry + 1),
                                       be::GetU64(entry + 9), bsize_, startBlock, endBlock);
    // On this return the cursor and num_ranges_ are unchanged, while blocks marked by earlier
    // entries stay marked in the bitmap.
    if (!marked.ok()) return marked.err;
    total += marked.value;
  }
  spacemap_offset_ += num_ranges_ * kEntryBytes;
  // With the count at zero, a second call for the same metaslab moves nothing and returns an empty
  // total.
  num_ranges_ = 0;
  return total;
}

Error BinarySpacemapParser::CheckRangesAvailable() const {
  uint64_t size = spacemap_.size();
  // Dividing the remaining bytes avoids multiplying an unchecked count, which could overflow. With
  // 40 bytes left, 40 / 17 gives 2, so two entries pass and three are refused.
  if (spacemap_offset_ <= size && num_ranges_ <= (size - spacemap_offset_) / kEntryBytes) return {};
  return Error::Format("Binary metaslab dump of %" PRIu64 " bytes ends inside the %" PRIu64
                       " range entries from byte %" PRIu64,
                       size, num_ranges_, spacemap_offset_);
}

Error BinarySpacemapParser::SkipMetaslab() {
  if (Error err = CheckRangesAvailable()) return err;
  spacemap_offset_ += num_ranges_ * kEntryBytes;
  num_ranges_ = 0;
  return {};
}

// Leaves the cursor and the counters alone. The result is a metaslab offset only once the current
// metaslab's ranges are consumed; before that the cursor stands on range entries.
Result<std::optional<uint64_t>> BinarySpacemapParser::PeekNextMetaslabOffset() {
  if (num_processed_metaslabs_ >= num_metaslabs_) return std::optional<uint64_t>();
  if (Error err = CheckAvailable(kHeaderBytes, "a metaslab header")) return err;
  return std::optional<uint64_t>(be::GetU64(spacemap_.data() + spacemap_offset_));
}

}  // namespace ruxo::korbel

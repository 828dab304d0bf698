/*
 * Decodes the block field of a stored record into a list of block numbers, edits the bitmap, and
 * compares records field by field. ParseData picks the layout by version and lets
 * ParseBlockNumbers or ParseRuns fill a local list, which replaces used_blocks only on success.
 * Equals chains varEquals calls, and the text helpers render the two values of the first mismatch
 * for its error message.
 */
#include "ruxo/blockmap/object_info.h"

#include <cinttypes>

#include "common/bigendian.h"
#include "ruxo/blockmap/object_record_codec.h"

namespace ruxo::blockmap {

namespace {

Error ParseBlockNumbers(std::span<const uint8_t> data, uint8_t indexBytes, uint32_t count,
                        std::vector<uint64_t>& out) {
  // Computed in 64 bits, as count × 8 can exceed 32. Checking it before the resize ties the
  // allocation to bytes that are really there; surplus bytes are ignored.
  const uint64_t need = uint64_t{count} * indexBytes;
  if (data.size() < need) {
    return Error::Format("Insufficient data to parse blocks (V1). Have %zu, need %" PRIu64 "\n",
                         data.size(), need);
  }
  out.resize(count);
  const uint8_t* p = data.data();
  for (uint32_t k = 0; k < count; ++k, p += indexBytes) out[k] = be::GetUint(p, indexBytes);
  return {};
}

Error ParseRuns(std::span<const uint8_t> data, uint8_t indexBytes, uint8_t rangeBytes,
                uint32_t numRanges, uint32_t usedNumBlocks, std::vector<uint64_t>& out) {
  const uint64_t runBytes = uint64_t{indexBytes} + rangeBytes;
  const uint64_t need = uint64_t{numRanges} * runBytes;
  if (data.size() < need) {
    return Error::Format("Insufficient data to parse blocks (V2). Have %zu, need %" PRIu64 "\n",
                         data.size(), need);
  }
  // Entries past the runs stay 0.
  out.assign(usedNumBlocks, 0);
  // Block numbers placed so far. With usedNumBlocks = 5, the runs (100, 3) and (7, 2) give 100,
  // 101, 102, 7, 8.
  uint64_t filled = 0;
  const uint8_t* p = data.data();
  for (uint32_t r = 0; r < numRanges; ++r, p += runBytes) {
    const uint64_t first = be::GetUint(p, indexBytes);
    const uint64_t len = be::GetUint(p + indexBytes, rangeBytes);
    // Comparing with the room left avoids a sum that could overflow, and keeps filled <=
    // usedNumBlocks so the subtraction cannot wrap. After (100, 3) out of 5, a run of 3 fails
    // because 3 > 2. A run of length 0 adds nothing.
    if (len > usedNumBlocks - filled) {
      return Error::Format("Invalid object record: its runs hold more than %" PRIu32 " blocks",
                           usedNumBlocks);
    }
    for (uint64_t k = 0; k < len; ++k) out[filled + k] = first + k;
    filled += len;
  }
  return {};
}

// The bytes in decimal, separated by spaces, as in [0 17 255].
std::string HashText(const std::array<uint8_t, 32>& hash) {
  std::string s = "[";
  for (size_t i = 0; i < hash.size(); ++i) {
    if (i > 0) s += ' ';
    s += std::to_string(hash[i]);
  }
  return s + "]";
}

std::string BitmapText(const BitSet& bits) {
  std::string s = "{";
  for (auto i = bits.NextSet(0); i; i = bits.NextSet(*i + 1)) {
    // A size above 1 means a position already follows the brace, so positions 0, 3 and 5 give
    // {0,3,5}.
    if (s.size() > 1) s += ',';
    s += std::to_string(*i);
  }
  return s + "}";
}

std::string BlocksText(const std::vector<uint64_t>& blocks) {
  std::string s = "[";
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) s += ' ';
    s += std::to_string(blocks[i]);
  }
  return s + "]";
}

std::string BoolText(bool b) { return b ? "true" : "false"; }

// One field's comparison: equal, or the mismatch error naming it.
template <typename T, typename Text>
Error varEquals(const char* name, const T& a, const T& b, Text text) {
  // The texts are built only after a mismatch, so equal records with long block lists cost no
  // formatting.
  if (a == b) return {};
  return Error::Format("%s does not match: %s, %s", name, text(a).c_str(), text(b).c_str());
}

}  // namespace

void ObjectInfo::FillBitmap(uint32_t numBits, uint32_t val) {
  bitmap = BitSet(numBits);
  if (val != 0) bitmap.Fill(numBits);
}

void ObjectInfo::SetBits(uint32_t val, std::initializer_list<uint32_t> positions) {
  // The explicit span selects the other overload; passing the list itself would call this one
  // again.
  SetBits(val, std::span<const uint32_t>(positions.begin(), positions.size()));
}

void ObjectInfo::SetBits(uint32_t val, std::span<const uint32_t> positions) {
  for (uint32_t pos : positions) bitmap.Set(pos, val != 0);
}

Error ObjectInfo::ParseData(std::span<const uint8_t> data, uint8_t indexBytes, uint8_t rangeBytes,
                            uint8_t version) {
  if (indexBytes < 1 || indexBytes > 8) {
    return Error::Format("Invalid index bytes %u for parsing blocks", indexBytes);
  }
  // Decoding goes into a local list because ParseRuns can fail after it has filled part of it.
  std::vector<uint64_t> blocks;
  if (version == 1) {
    if (Error err = ParseBlockNumbers(data, indexBytes, used_num_blocks, blocks)) return err;
  } else {
    // Checked in this branch alone, since version 1 stores no run lengths and does not use
    // rangeBytes.
    if (rangeBytes < 1 || rangeBytes > 4) {
      return Error::Format("Invalid range bytes %u for parsing blocks", rangeBytes);
    }
    // The list is sized by used_num_blocks, which the data does not bound in
    // this layout; the positions do.
    if (used_num_blocks > total_num_blocks) {
      return Error::Format("Invalid object record: %" PRIu32 " used blocks in %" PRIu32
                           " positions",
                           used_num_blocks, total_num_blocks);
    }
    if (Error err = ParseRuns(data, indexBytes, rangeBytes, num_ranges, used_num_blocks, blocks)) {
      return err;
    }
  }
  used_blocks = std::move(blocks);
  return {};
}

Result<bool> ObjectInfo::Equals(const ObjectInfo& other) const {
  auto number = [](uint32_t v) { return std::to_string(v); };
  auto text = [](const std::string& s) { return s; };
  Error err;
  // An empty Error converts to false, so the chain moves on while fields match and stops at the
  // first difference with err holding its message. The order of the lines decides which difference
  // is reported.
  if (!(err = varEquals("ObjectId", object_id, other.object_id,
                        [](const Uuid& u) { return u.String(); })) &&
      !(err = varEquals("TotalNumBlocks", total_num_blocks, other.total_num_blocks, number)) &&
      !(err = varEquals("UsedNumBlocks", used_num_blocks, other.used_num_blocks, number)) &&
      !(err = varEquals("Hash", hash, other.hash, HashText)) &&
      !(err = varEquals("ObjectDir", object_dir, other.object_dir, text)) &&
      !(err = varEquals("Owned", owned, other.owned, BoolText)) &&
      !(err = varEquals("Bitmap", bitmap, other.bitmap, BitmapText)) &&
      !(err = varEquals("UsedBlocks", used_blocks, other.used_blocks, BlocksText))) {
    return true;
  }
  return Result<bool>(false, err);
}

}  // namespace ruxo::blockmap

// One record slot of the record file, arbitrary bytes: decoded by the record
// manager, changed, written back and decoded again (what the manager writes
// it must read back, with the same locations); and walked and rebuilt by the
// in-place slot tools. The slot's record holds as many blocks as the input
// has run entries (at least one), so a seed is just a slot image.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/memory_file.h"
#include "ruxo/blockrecord/record_codec.h"
#include "ruxo/blockrecord/record_image.h"
#include "ruxo/blockrecord/record_manager.h"

namespace {

using ruxo::blockrecord::Location;
using ruxo::blockrecord::RecordManager;

constexpr uint32_t kBlockSize = 4096;
// Not record 0: its first block is 0, which is never stored.
constexpr uint64_t kRecordId = 1;
constexpr uint32_t kMaxBlocksInRecord = 256;

void Require(bool holds) {
  if (!holds) __builtin_trap();
}

// The location of every block of the record (nullopt: none), or nothing when
// the manager refuses the slot.
std::optional<std::vector<std::optional<Location>>> ReadRecord(RecordManager& mgr) {
  const uint64_t first = kRecordId * mgr.NumBlocksInRecord();
  auto handle = mgr.OpenRecordForBlock(first, true);
  if (!handle.ok()) return std::nullopt;
  std::vector<std::optional<Location>> out;
  for (uint64_t b = first; b < first + mgr.NumBlocksInRecord(); ++b) {
    auto got = handle.value->Get(b);
    Require(got.err.ok());
    out.push_back(got.found ? std::optional(got.value) : std::nullopt);
  }
  return out;
}

// Changes the record as a device would: the first present block removed, a
// new location for the last block. Returns the record as it is then.
std::vector<std::optional<Location>> ChangeRecord(RecordManager& mgr,
                                                  std::vector<std::optional<Location>> blocks) {
  const uint64_t first = kRecordId * mgr.NumBlocksInRecord();
  auto handle = mgr.OpenRecordForBlock(first, false);
  Require(handle.ok());
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!blocks[i]) continue;
    auto removed = handle.value->Remove(first + i);
    Require(removed.ok() && removed.value);
    blocks[i].reset();
    break;
  }
  const Location moved{7, 9, 3 * kBlockSize};
  Require(handle.value->Put(first + blocks.size() - 1, moved).ok());
  blocks.back() = moved;
  // A block outside the record is refused, never stored.
  Require(!handle.value->Put(first + blocks.size(), moved).ok());
  return blocks;
}

void ManagerRoundTrip(std::span<const uint8_t> slot, uint32_t numBlocks) {
  const auto recordSize = ruxo::blockrecord::RecordSizeFor(numBlocks);
  ruxo::fuzz::MemoryFile file(slot, static_cast<off_t>(kRecordId * recordSize));
  auto mgr = RecordManager::Open(file.path(), false, kBlockSize, numBlocks, 2, 1);
  Require(mgr.ok());
  auto before = ReadRecord(*mgr.value);
  if (!before) return;
  auto changed = ChangeRecord(*mgr.value, *before);
  Require(mgr.value->Close().ok());

  auto again = RecordManager::Open(file.path(), true, kBlockSize, numBlocks, 2, 1);
  Require(again.ok());
  auto after = ReadRecord(*again.value);
  Require(after.has_value() && *after == changed);
  Require(again.value->Close().ok());
}

// The slot tools: a slot they accept is walked, rebuilt without every other
// block, and the rebuilt slot is accepted too.
void ImageRoundTrip(std::span<const uint8_t> slot, uint32_t numBlocks) {
  if (ruxo::blockrecord::CheckRecordImage(slot, kRecordId, numBlocks)) return;
  std::vector<uint64_t> blockNums(numBlocks);
  auto listed = ruxo::blockrecord::GetBlocksForRecord(slot, blockNums);
  Require(listed.num_blocks <= numBlocks);
  for (size_t i = 0; i < listed.num_blocks; i += 2) blockNums[i] = 0;
  std::vector<uint8_t> out(ruxo::blockrecord::RecordSizeFor(numBlocks));
  auto rebuilt = ruxo::blockrecord::SerializeRecord(
      slot, out, std::span(blockNums).first(listed.num_blocks), kBlockSize);
  if (!rebuilt.ok() || rebuilt.value == 0) return;
  Require(rebuilt.value <= out.size());
  Require(!ruxo::blockrecord::CheckRecordImage(std::span(out).first(rebuilt.value), kRecordId,
                                               numBlocks));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ruxo::blockrecord::kRunCountBytes;
  using ruxo::blockrecord::kRunEntryBytes;
  const size_t entries = size > kRunCountBytes ? (size - kRunCountBytes) / kRunEntryBytes : 0;
  if (entries > kMaxBlocksInRecord) return -1;  // not worth keeping in the corpus
  const auto numBlocks = static_cast<uint32_t>(entries < 1 ? 1 : entries);
  // The slot is the input, cut to the slot's size (a short slot reads as
  // zeros after its bytes, as at the end of the record file).
  const std::span<const uint8_t> slot(
      data, std::min<size_t>(size, ruxo::blockrecord::RecordSizeFor(numBlocks)));
  ManagerRoundTrip(slot, numBlocks);
  ImageRoundTrip(slot, numBlocks);
  return 0;
}

/*
 * Expands a stored slot into a dense table of locations indexed by position, and folds that table
 * back into runs. Decode fills the table, Get, Put and Remove work on single positions, and
 * Serialize merges neighbouring positions again. The presence bits, not the array contents, decide
 * whether a block has a location, and count_ follows them.
 */
#include "ruxo/blockrecord/record.h"

#include <cinttypes>

#include "ruxo/blockrecord/record_codec.h"

namespace ruxo::blockrecord {

// last_block_ is inclusive, so numBlocks must be at least 1: record 2 of 100 blocks spans 200 to
// 299.
Record::Record(uint64_t firstBlock, uint32_t numBlocks, uint32_t blockSize)
    : first_block_(firstBlock),
      last_block_(firstBlock + numBlocks - 1),
      num_blocks_(numBlocks),
      block_size_(blockSize) {}

Result<std::unique_ptr<Record>> Record::Decode(const uint8_t* slot, uint64_t recordId,
                                               uint32_t numBlocks, uint32_t blockSize) {
  std::unique_ptr<Record> rec(new Record(recordId * numBlocks, numBlocks, blockSize));
  uint32_t runs = be::GetU32(slot);
  if (runs > numBlocks) {
    return Error::Format("corrupt record %" PRIu64 ": run count %" PRIu32
                         " exceeds %" PRIu32 " blocks per record",
                         recordId, runs, numBlocks);
  }
  const uint8_t* entry = slot + kRunCountBytes;
  for (uint32_t k = 0; k < runs; ++k, entry += kRunEntryBytes) {
    Run run = ReadRun(entry);
    // Compared without forming first + length, which a corrupt entry may overflow.
    if (!rec->FitsBlock(run.first) || run.length > rec->last_block_ - run.first + 1) {
      return Error::Format("corrupt record %" PRIu64 ": run %" PRIu32 " (%" PRIu64 ", %" PRIu32
                           ") outside [%" PRIu64 ", %" PRIu64 "]",
                           recordId, k, run.first, run.length, rec->first_block_, rec->last_block_);
    }
    // Allocating only after a run has passed the check means a slot without runs costs no array.
    rec->Allocate();
    size_t base = run.first - rec->first_block_;
    Location loc = run.loc;
    // With 4096-byte blocks, a run of 3 at offset 8192 expands to 8192, 12288 and 16384.
    for (uint32_t j = 0; j < run.length; ++j) {
      rec->present_.Set(base + j);
      rec->locations_[base + j] = loc;
      loc.offset += blockSize;
    }
  }
  // Counted once: overlapping runs of a damaged slot must not count twice.
  rec->count_ = rec->present_.Count();
  // Kept so that write-back knows which stored bytes a shorter image leaves stale: 2 runs give 4 +
  // 48 = 52.
  rec->alloc_size_ = runs > 0 ? kRunCountBytes + size_t{runs} * kRunEntryBytes : 0;
  return rec;
}

Error Record::CheckRange(uint64_t blocknum) const {
  if (FitsBlock(blocknum)) return {};
  return Error::Format("Block %" PRIu64 " not in range [%" PRIu64 ", %" PRIu64 "]", blocknum,
                       first_block_, last_block_);
}

Lookup<Location> Record::Get(uint64_t blocknum) const {
  Lookup<Location> out;
  out.err = CheckRange(blocknum);
  if (out.err) return out;
  size_t i = blocknum - first_block_;
  if (present_.Test(i)) {
    out.value = locations_[i];
    out.found = true;
  }
  return out;
}

void Record::Allocate() {
  if (!locations_) {
    locations_.reset(new Location[num_blocks_]);
    present_.Resize(num_blocks_);
  }
}

void Record::Store(size_t index, const Location& loc) {
  Allocate();
  // Overwriting a present block must not raise count_.
  if (!present_.Test(index)) {
    present_.Set(index);
    ++count_;
  }
  locations_[index] = loc;
}

Error Record::Put(uint64_t blocknum, const Location& loc) {
  if (Error err = CheckRange(blocknum)) return err;
  Store(blocknum - first_block_, loc);
  // Write-back skips records without this flag, so an unflagged change would be lost on eviction.
  modified_ = true;
  return {};
}

Result<bool> Record::Remove(uint64_t blocknum) {
  if (Error err = CheckRange(blocknum)) return err;
  size_t i = blocknum - first_block_;
  if (!present_.Test(i)) return false;
  // The old location stays in the array; the cleared bit alone hides it.
  present_.Clear(i);
  --count_;
  modified_ = true;
  return true;
}

int Record::Serialize(uint8_t* buffer) const {
  int n = static_cast<int>(kRunCountBytes);
  uint32_t runs = 0;
  bool open = false;
  uint64_t runFirst = 0;
  uint32_t runLen = 0;
  Location runLoc;
  uint32_t lastOffset = 0;
  for (auto i = present_.NextSet(0); i; i = present_.NextSet(*i + 1)) {
    uint64_t b = first_block_ + *i;
    const Location& loc = locations_[*i];
    // A block extends the run only as the next number in the same object, exactly one block size
    // further on. With 4096-byte blocks, blocks 5 and 6 at offsets 0 and 4096 share a run; block 6
    // at 8192 starts another.
    if (open && b == runFirst + runLen && loc.object_dir_pointer == runLoc.object_dir_pointer &&
        loc.object_id_pointer == runLoc.object_id_pointer &&
        loc.offset == static_cast<uint32_t>(lastOffset + block_size_)) {
      ++runLen;
      lastOffset = loc.offset;
      continue;
    }
    if (open) {
      n = writeRange(buffer, n, runFirst, runLen, runLoc);
      ++runs;
    }
    open = true;
    runFirst = b;
    runLen = 1;
    runLoc = loc;
    lastOffset = loc.offset;
  }
  // A run is written only when the next one begins, so the last is still pending here.
  if (open) {
    n = writeRange(buffer, n, runFirst, runLen, runLoc);
    ++runs;
  }
  // The count is known only now; a record without blocks yields a zero count and 4 bytes.
  be::PutU32(buffer, runs);
  return n;
}

void Record::Close(bool readOnly) {
  if (readOnly) {
    lock_.unlock_shared();
  } else {
    lock_.unlock();
  }
}

void Record::Release() {
  locations_.reset();
  present_ = BitSet();
  count_ = 0;
}

}  // namespace ruxo::blockrecord

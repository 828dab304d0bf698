/*
 * Works on raw slot bytes without building a Record: it validates an image, lists its blocks and
 * rebuilds it from an edited block list. CheckRecordImage belongs first, because the lookup's
 * binary search relies on ascending runs. GetBlocksForRecord then fills an array in which entries
 * to drop are set to 0, and SerializeRecord looks up the remaining blocks in the old image and
 * merges them into new runs.
 */
#include "ruxo/blockrecord/record_image.h"

#include <cinttypes>
#include <optional>

#include "common/bigendian.h"
#include "ruxo/blockrecord/record_codec.h"

namespace ruxo::blockrecord {

namespace {

// Runs the image claims; bounded by its bytes.
size_t StoredRuns(std::span<const uint8_t> image) {
  if (image.size() < kRunCountBytes) return 0;
  size_t runs = be::GetU32(image.data());
  // 100 bytes have room for (100 - 4) / 24 = 4 entries, whatever larger count is stored.
  return std::min(runs, (image.size() - kRunCountBytes) / kRunEntryBytes);
}

Run RunAt(std::span<const uint8_t> image, size_t k) {
  return ReadRun(image.data() + kRunCountBytes + k * kRunEntryBytes);
}

// The locations of an image's blocks, looked up by block number in its
// ascending runs. Lookups in run order cost O(1); others a binary search.
class RecordLocations {
 public:
  RecordLocations(std::span<const uint8_t> image, uint32_t bsize)
      : image_(image), runs_(StoredRuns(image)), bsize_(bsize) {}

  std::optional<Location> Find(uint64_t block) {
    if (!Holds(current_, block)) {
      size_t lo = 0, hi = runs_;  // the first run whose first block is above block
      while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (RunAt(image_, mid).first <= block) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      // lo - 1 is the last run starting at or below block, the only one that can hold it; lo of 0
      // means block precedes them all. With runs starting at 10, 20 and 30, block 25 ends with lo
      // = 2 and checks run 1.
      if (lo == 0 || !Holds(lo - 1, block)) return std::nullopt;
      current_ = lo - 1;
    }
    Run run = RunAt(image_, current_);
    Location loc = run.loc;
    // For a run from block 10 at offset 8192 with 4096-byte blocks, block 12 lies at 16384.
    loc.offset = static_cast<uint32_t>(loc.offset + (block - run.first) * bsize_);
    return loc;
  }

 private:
  bool Holds(size_t k, uint64_t block) const {
    if (k >= runs_) return false;
    Run run = RunAt(image_, k);
    // Testing first <= block beforehand keeps the subtraction from wrapping, and first + length is
    // never formed.
    return run.first <= block && block - run.first < run.length;
  }

  // Only a view: the image bytes must stay alive and unchanged while lookups run.
  std::span<const uint8_t> image_;
  size_t runs_;
  uint32_t bsize_;
  size_t current_ = 0;
};

RecordLocations getRecordLocations(std::span<const uint8_t> image, uint32_t bsize) {
  return RecordLocations(image, bsize);
}

}  // namespace

Error CheckRecordImage(std::span<const uint8_t> image, uint64_t recordId,
                       uint64_t numBlocksInRecord) {
  // Too short for a run count: no bytes or only zeros pass as an empty record.
  if (image.size() < kRunCountBytes) {
    for (uint8_t b : image) {
      if (b != 0) return Error::Format("corrupt record %" PRIu64 ": no room for its run count",
                                       recordId);
    }
    return {};
  }
  uint64_t runs = be::GetU32(image.data());
  if (runs > numBlocksInRecord) {
    return Error::Format("corrupt record %" PRIu64 ": run count %" PRIu64
                         " exceeds %" PRIu64 " blocks per record",
                         recordId, runs, numBlocksInRecord);
  }
  if (runs > (image.size() - kRunCountBytes) / kRunEntryBytes) {
    return Error::Format("corrupt record %" PRIu64 ": %" PRIu64 " runs do not fit in %zu bytes",
                         recordId, runs, image.size());
  }
  uint64_t first = recordId * numBlocksInRecord;
  uint64_t last = first + numBlocksInRecord - 1;
  uint64_t next = first;  // lowest block the next run may start at
  for (size_t k = 0; k < runs; ++k) {
    Run run = RunAt(image, k);
    // Compared without forming first + length, which a corrupt entry may overflow.
    if (run.first < next || run.first > last || run.length > last - run.first + 1) {
      return Error::Format("corrupt record %" PRIu64 ": run %zu (%" PRIu64 ", %" PRIu32
                           ") overlaps its predecessor or leaves [%" PRIu64 ", %" PRIu64 "]",
                           recordId, k, run.first, run.length, first, last);
    }
    // After a run of 5 blocks from 210, next is 215, so a run starting at 214 is refused.
    next = run.first + run.length;
  }
  return {};
}

RecordBlocks GetBlocksForRecord(std::span<const uint8_t> image, std::span<uint64_t> blockNums) {
  RecordBlocks out;
  size_t runs = StoredRuns(image);
  for (size_t k = 0; k < runs; ++k) {
    Run run = RunAt(image, k);
    for (uint32_t j = 0; j < run.length && out.num_blocks < blockNums.size(); ++j) {
      blockNums[out.num_blocks++] = run.first + j;
    }
  }
  // Counts every stored run, even when blockNums filled up before all blocks were listed.
  if (runs > 0) out.image_size = kRunCountBytes + runs * kRunEntryBytes;
  return out;
}

Result<size_t> SerializeRecord(std::span<const uint8_t> image, std::span<uint8_t> out,
                               std::span<const uint64_t> blockNums, uint32_t bsize) {
  // Lookups keep reading image while runs are written, so out must not overlap it.
  RecordLocations locations = getRecordLocations(image, bsize);
  size_t n = kRunCountBytes;
  uint32_t runs = 0;
  bool open = false;
  Run run;
  uint32_t expectedOffset = 0;
  // Room is checked before each entry; after a failure out may already hold earlier entries but no
  // new run count.
  auto flush = [&]() -> Error {
    if (out.size() < n + kRunEntryBytes) {
      return Error::Format("record image of %" PRIu32 " runs does not fit in %zu bytes",
                           runs + 1, out.size());
    }
    n = static_cast<size_t>(writeRange(out.data(), static_cast<int>(n), run.first, run.length,
                                       run.loc));
    ++runs;
    return {};
  };
  for (uint64_t block : blockNums) {
    // The gap left by a dropped block ends the run by itself: 10, 0, 12 gives two runs.
    if (block == 0) continue;
    auto loc = locations.Find(block);
    if (!loc) return Error::Format("block %" PRIu64 " is not in the record image", block);
    if (open) {
      // Advanced in 32 bits, so it wraps just as the offsets from Find do; a block that starts a
      // new run resets it.
      expectedOffset += bsize;
      if (block == run.first + run.length && loc->offset == expectedOffset &&
          loc->object_dir_pointer == run.loc.object_dir_pointer &&
          loc->object_id_pointer == run.loc.object_id_pointer) {
        ++run.length;
        continue;
      }
      if (Error err = flush()) return err;
    }
    open = true;
    run = Run{block, 1, *loc};
    expectedOffset = loc->offset;
  }
  if (!open) return size_t{0};
  if (Error err = flush()) return err;
  be::PutU32(out.data(), runs);
  return n;
}

}  // namespace ruxo::blockrecord

// Truncating a record index: a new record file that keeps only the locations
// of the blocks a spacemap file marks as in use.

#include <algorithm>
#include <cinttypes>

#include "ruxo/blockmap/record_index.h"
#include "ruxo/blockmap/spacemap.h"

namespace ruxo::blockmap {

using blockrecord::Record;
using blockrecord::RecordHandle;
using blockrecord::RecordManager;

namespace {

// Applies ranges to the output one record pair at a time: the source record
// (shared) and the output record of the same number (exclusive) stay open
// while the blocks fall inside them. Both files have the same geometry.
class RangeApplier {
 public:
  RangeApplier(RecordManager& source, RecordManager& output) : source_(source), output_(output) {}

  Error Apply(const BlockRange& range) {
    uint64_t block = range.blocknum;
    uint64_t left = range.count;
    while (left > 0) {
      if (Error err = OpenPair(block)) return err;
      const uint64_t inRecord = std::min<uint64_t>(left, src_->lastBlock() - block + 1);
      Error err = range.type == kRangeFree
                      ? Remove(block, inRecord)
                      : Copy(block, inRecord, range.type == kRangeAllocated);
      if (err) return err;
      block += inRecord;
      left -= inRecord;
    }
    return {};
  }

  void Release() {
    src_.Close();
    out_.Close();
  }

  int64_t copied() const { return copied_; }

 private:
  Error OpenPair(uint64_t block) {
    if (src_ && src_->FitsBlock(block)) return {};
    Release();
    auto src = source_.OpenRecordForBlock(block, true);
    if (!src.ok()) return src.err;
    src_ = std::move(src.value);
    auto out = output_.OpenRecordForBlock(block, false);
    if (!out.ok()) return out.err;
    out_ = std::move(out.value);
    return {};
  }

  Error Remove(uint64_t first, uint64_t count) {
    if (out_->numLocations() == 0) return {};
    for (uint64_t i = 0; i < count; ++i) {
      if (auto removed = out_->Remove(first + i); !removed.ok()) return removed.err;
    }
    return {};
  }

  // An allocated block must have a location; the fixed regions take what
  // there is.
  Error Copy(uint64_t first, uint64_t count, bool mustExist) {
    if (src_->numLocations() == 0) return mustExist ? NotFound(first) : Error();
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t b = first + i;
      auto loc = src_->Get(b);
      if (loc.err) return loc.err;
      if (!loc.found) {
        if (mustExist) return NotFound(b);
        continue;
      }
      if (Error err = out_->Put(b, loc.value)) return err;
      ++copied_;
    }
    return {};
  }

  Error NotFound(uint64_t block) const {
    return Error::Format("Block from spacemap not found in blockmap: %" PRIu64
                         ". Number of matching blocks so far: %" PRId64 "\n",
                         block, copied_);
  }

  RecordManager& source_;
  RecordManager& output_;
  RecordHandle src_;
  RecordHandle out_;
  int64_t copied_ = 0;
};

// The fixed regions first, then the file's ranges in order, so that a later
// range overrides an earlier one.
Error ApplySpacemap(Spacemap& spacemap, RangeApplier& applier) {
  for (const BlockRange& range : spacemap.GetSpecialRanges()) {
    if (Error err = applier.Apply(range)) return err;
  }
  for (;;) {
    auto range = spacemap.ReadRange();
    if (range.err.Is(ErrEOF())) return {};
    if (range.err) return range.err;
    if (Error err = applier.Apply(range.value)) return err;
  }
}

}  // namespace

Result<int64_t> RecordIndex::Truncate(const std::string& spacemapFile, const std::string& output,
                                      uint64_t deviceSize, uint64_t cacheSize) {
  // Written in place, the free ranges would remove locations from the very
  // file the walk still reads, and from the index that relies on it.
  if (record_manager_->IsFile(output)) {
    return Error::Format("Cannot truncate into %s: it is the record file being truncated",
                         output.c_str());
  }
  auto out = record_manager_->CloneConfig(output);
  if (!out.ok()) return out.err;
  auto spacemap = OpenSpacemap(spacemapFile, true, block_size_, deviceSize, cacheSize);
  if (!spacemap.ok()) {
    (void)out.value->Close();
    return spacemap.err;
  }
  RangeApplier applier(*record_manager_, *out.value);
  Error walkErr = ApplySpacemap(spacemap.value, applier);
  applier.Release();
  (void)spacemap.value.Close();  // read only: nothing of it can be lost
  // As long as the source, so that the output covers the same device.
  Error coverErr = out.value->CoverRecords(record_manager_->CoveredRecords());
  // Also after a failure: the output keeps what was written before it.
  Error closeErr = out.value->Close();
  if (walkErr) return walkErr;
  if (coverErr) return coverErr;
  if (closeErr) return closeErr;
  return applier.copied();
}

}  // namespace ruxo::blockmap

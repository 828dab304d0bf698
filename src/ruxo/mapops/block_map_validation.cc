/*
 * Checks a block map against two other sources. ValidateBlockmap compares each record with the
 * locations an index holds for its blocks and stops at the first mismatch. ValidateObjectmap first
 * reads a whole spacemap into sorted intervals, then looks up each used block in them and logs how
 * many were found and which were not.
 */
#include "ruxo/mapops/block_map_validation.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <utility>
#include <vector>

#include "objectio/file_io.h"
#include "ruxo/blockmap/spacemap.h"
#include "ruxo/mapops/block_map_reader.h"
#include "ruxo/mapops/report_output.h"

namespace ruxo::blockmap {

namespace {

// Checks one record's used positions against the index's locations.
Error CheckRecord(Index& index, const ObjectInfo& obj, uint32_t blockSize) {
  // One lookup serves all blocks of the record; the loop below then searches its result.
  auto locs = index.GetBlockLocationsIndirect(obj.used_blocks);
  if (!locs.ok()) return locs.err;
  // The object's pointer, once its first block has shown the id; later
  // blocks are compared by pointer only.
  uint32_t matched = 0;
  size_t k = 0;
  // Pairs the used positions, in ascending order, with used_blocks in list order. Positions 0 and
  // 3 with blocks 70 and 71 mean that 70 is expected at offset 0 and 71 at three block sizes.
  for (auto pos = obj.bitmap.NextSet(0); pos && *pos < obj.total_num_blocks;
       pos = obj.bitmap.NextSet(*pos + 1)) {
    // Must come before the read below, which would otherwise run past the end of used_blocks.
    if (k == obj.used_blocks.size()) {
      return Error::Format("Object %s has more used positions than its %zu blocks",
                           obj.object_id.String().c_str(), obj.used_blocks.size());
    }
    const uint64_t b = obj.used_blocks[k++];
    const auto expected = static_cast<uint32_t>(*pos * blockSize);
    // Tested before the search so that a zero block number gets its own message, not the one for a
    // block the index lacks.
    if (b == 0) {
      return Error::Format("Object %s contains a block with id 0", obj.object_id.String().c_str());
    }
    auto it = locs.value.find(b);
    if (it == locs.value.end()) {
      return Error::Format("Block %" PRIu64 " does not exist in the provider db", b);
    }
    const BlockLocationIndirect& loc = it->second;
    if (loc.offset != expected) {
      return Error::Format("Block %" PRIu64 " has offset %" PRIu32
                           " in provided db, value %" PRIu32 " in blockmap",
                           b, loc.offset, expected);
    }
    // Zero stands for no id confirmed yet. Once set, an equal pointer proves the same object and
    // spares an id lookup per block.
    if (matched != 0) {
      if (loc.object_id_pointer != matched) {
        return Error::Format("Block %" PRIu64 " has object id pointer %" PRIu32
                             " in provided db, value %" PRIu32 " in blockmap",
                             b, loc.object_id_pointer, matched);
      }
      continue;
    }
    auto id = index.GetObjectId(loc.object_id_pointer);
    if (id.err) return id.err;
    if (!id.found) {
      return Error::Format("Invalid object id pointer %" PRIu32 "\n", loc.object_id_pointer);
    }
    if (id.value != obj.object_id) {
      return Error::Format("Block %" PRIu64
                           " has object id %s in provided db, value %s in blockmap",
                           b, id.value.String().c_str(), obj.object_id.String().c_str());
    }
    // Set only after the id has compared equal, so later blocks are measured against a confirmed
    // pointer.
    matched = loc.object_id_pointer;
  }
  return {};
}

// Block numbers covered by ranges, kept as merged intervals rather than one
// entry per block: a spacemap of a large device covers billions of blocks.
class CoveredBlocks {
 public:
  void Add(const BlockRange& r) {
    // An empty range covers nothing, and count - 1 below would wrap to a huge length.
    if (r.count == 0) return;
    const uint64_t room = std::numeric_limits<uint64_t>::max() - r.blocknum;
    // The last block is inclusive: start 10 and count 5 give 10 to 14. Capping at the room left
    // keeps the sum from wrapping to an end below its start.
    spans_.emplace_back(r.blocknum, r.blocknum + std::min<uint64_t>(r.count - 1, room));
  }

  // Merges overlapping intervals; call once, after the last Add.
  void Seal() {
    std::sort(spans_.begin(), spans_.end());
    std::vector<Span> merged;
    for (const Span& s : spans_) {
      // Sorting by first block means only the last merged interval can overlap the next one.
      // Intervals that merely touch, such as 1 to 5 and 6 to 9, stay separate, which does not
      // change what Contains answers.
      if (!merged.empty() && s.first <= merged.back().second) {
        // The maximum matters when an interval lies inside the previous one: 1 to 9 followed by 2
        // to 3 must still end at 9.
        merged.back().second = std::max(merged.back().second, s.second);
      } else {
        merged.push_back(s);
      }
    }
    spans_ = std::move(merged);
  }

  // Needs Seal first, as the binary search relies on sorted, disjoint intervals. With 10 to 14 and
  // 20 to 29, block 17 is compared with 10 to 14 alone and is not covered; block 5 precedes every
  // interval.
  bool Contains(uint64_t b) const {
    // The last interval starting at or before b.
    auto it = std::upper_bound(spans_.begin(), spans_.end(), b,
                               [](uint64_t v, const Span& s) { return v < s.first; });
    return it != spans_.begin() && b <= std::prev(it)->second;
  }

 private:
  using Span = std::pair<uint64_t, uint64_t>;  // first and last block
  std::vector<Span> spans_;
};

std::string FormatList(const std::vector<uint64_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ' ';
    out += std::to_string(values[i]);
  }
  out += ']';
  return out;
}

// The special ranges, then every range of the spacemap file.
Result<CoveredBlocks> ReadCoveredBlocks(Spacemap& spacemap, LineLogger& log) {
  CoveredBlocks covered;
  RUXO_LOGF(log, "Special ranges:\n");
  for (const BlockRange& r : spacemap.GetSpecialRanges()) {
    RUXO_LOGF(log, "%" PRIu64 ": %" PRIu32 "\n", r.blocknum, r.count);
    covered.Add(r);
  }
  ReportOutput out(STDOUT_FILENO);
  for (;;) {
    auto r = spacemap.ReadRange();
    // The end of the file arrives as an error too, so it is tested before the general case.
    if (r.err.Is(ErrEOF())) break;
    if (r.err) return r.err;
    covered.Add(r.value);
    out.Printf("Processed block range %" PRIu64 " %" PRIu32 "\n", r.value.blocknum, r.value.count);
  }
  covered.Seal();
  return covered;
}

}  // namespace

Error ValidateBlockmap(Index& index, objectio::ObjectIO& blockmap, uint64_t cacheSize,
                       LineLogger& log) {
  RUXO_LOGF(log, "In blockmap.ValidateBlockmap\n");
  auto reader = NewReader(blockmap, cacheSize);
  if (!reader.ok()) return reader.err;
  const uint32_t blockSize = reader.value.blockMap().block_size;
  int64_t objects = 0;
  for (;;) {
    auto obj = reader.value.ReadObject();
    if (obj.err.Is(ErrEOF())) break;
    if (obj.err) return obj.err;
    if (Error err = CheckRecord(index, obj.value, blockSize)) return err;
    ++objects;
  }
  RUXO_LOGF(log, "blockmap.ValidateBlockmap done, processed %" PRId64 " objects\n", objects);
  return {};
}

Error ValidateObjectmap(const std::string& blockmapFile, const std::string& spacemapFile,
                        uint64_t deviceSize, uint64_t cacheSize, LineLogger& log) {
  // Declared before the reader, which does not own it, and so destroyed after it.
  objectio::FileIO file(blockmapFile);
  auto reader = NewReader(file, cacheSize);
  if (!reader.ok()) return reader.err;
  // The block size comes from the map's header, so the map has to be opened first.
  auto spacemap = OpenSpacemap(spacemapFile, true, reader.value.blockMap().block_size, deviceSize,
                               cacheSize);
  if (!spacemap.ok()) return spacemap.err;
  auto covered = ReadCoveredBlocks(spacemap.value, log);
  if (!covered.ok()) return covered.err;

  int64_t matching = 0;
  std::vector<uint64_t> missing;
  for (;;) {
    auto obj = reader.value.ReadObject();
    if (obj.err.Is(ErrEOF())) break;
    if (obj.err) return obj.err;
    // Counts uses, not distinct blocks: a block that two records hold is counted, or listed as
    // missing, twice.
    for (uint64_t b : obj.value.used_blocks) {
      if (covered.value.Contains(b)) {
        ++matching;
      } else {
        missing.push_back(b);
      }
    }
  }
  std::sort(missing.begin(), missing.end());
  RUXO_LOGF(log, "Found %" PRId64 " matching blocks, %zu missing blocks: %s\n", matching,
            missing.size(), FormatList(missing).c_str());
  // Missing blocks are reported through the log alone; an error return means that a file could not
  // be opened or read.
  return {};
}

}  // namespace ruxo::blockmap

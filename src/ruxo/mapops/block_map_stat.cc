/*
 * Gathers a summary of a block map in one pass over its records and prints it only after the pass
 * has reached the end of the file. Records are read with their block field raw, since the counts
 * come from the record's own fields and the run lengths can be picked out without expanding runs
 * into block numbers. The lists of counts stay in memory until the end because the median needs
 * them sorted.
 */
#include <cinttypes>
#include <set>
#include <string>
#include <vector>

#include "common/bigendian.h"
#include "ruxo/mapops/block_map_reader.h"
#include "ruxo/mapops/block_map_reports.h"
#include "ruxo/mapops/block_map_stats.h"
#include "ruxo/mapops/report_output.h"

namespace ruxo::blockmap {

namespace {

// What Stat gathers over the records. Totals are 64-bit: a map of a large
// device holds more than 2^32 blocks.
struct MapSummary {
  std::set<std::string> object_dirs;
  std::vector<uint32_t> ranges_per_object;
  std::vector<uint32_t> blocks_per_range;
  std::vector<uint32_t> blocks_per_long_range;
  uint64_t objects = 0;
  uint64_t blocks = 0;
  uint64_t ranges = 0;
  uint64_t singletons = 0;
};

// The run lengths of a version 2 block field: runs back to back, each a
// first block of indexBytes and a length of rangeBytes (at most 4, which the
// reader ensures).
void AddRuns(MapSummary& s, const RawObjectRecord& record, uint8_t indexBytes,
             uint8_t rangeBytes) {
  const size_t runBytes = size_t{indexBytes} + rangeBytes;
  const uint8_t* p = record.block_field.data();
  for (uint32_t r = 0; r < record.object.num_ranges; ++r, p += runBytes) {
    // The length follows the run's block number. With 5 index bytes and 2 range bytes a run takes
    // 7 bytes, so run 2 starts at byte 14 and its length at byte 19.
    const auto length = static_cast<uint32_t>(be::GetUint(p + indexBytes, rangeBytes));
    s.blocks_per_range.push_back(length);
    if (length == 1) {
      ++s.singletons;
    } else {
      // Takes every length other than 1, so this list and the singleton count together account for
      // each run once.
      s.blocks_per_long_range.push_back(length);
    }
  }
}

}  // namespace

Error Stat(int out, objectio::ObjectIO& blockmap, uint64_t cacheSize, LineLogger& log) {
  RUXO_LOGF(log, "In blockmap.Stat\n");
  Result<BlockMapReader> reader = NewReader(blockmap, cacheSize);
  if (!reader.ok()) return reader.err;
  const BlockMap& header = reader.value.blockMap();
  const uint8_t version = header.Version();

  MapSummary s;
  for (;;) {
    Result<RawObjectRecord> r = reader.value.ReadObjectNoBlocks();
    if (!r.ok()) {
      if (!r.err.Is(ErrEOF())) return r.err;
      break;
    }
    const ObjectInfo& o = r.value.object;
    s.object_dirs.insert(o.object_dir);
    s.ranges_per_object.push_back(o.num_ranges);
    // A version 1 block field holds plain block numbers, which would be misread as runs.
    if (version > 1) AddRuns(s, r.value, header.index_bytes, reader.value.rangeBytes());
    // The count is raised before the test, so progress is logged at objects 64, 128 and so on.
    if (++s.objects % 64 == 0) {
      RUXO_LOGF(log, "Read %" PRIu64 " objects for processing.\n", s.objects);
    }
    s.blocks += o.used_num_blocks;
    s.ranges += o.num_ranges;
  }
  RUXO_LOGF(log, "Read all objects (%" PRIu64 ").\n", s.objects);
  RUXO_LOGF(log, "Computing stats\n");

  ReportOutput output(out);
  output.Printf("Object Dir: %s\n", reader.value.objectDir().c_str());
  output.Printf("Version: %u\n", version);
  output.Printf("Deduped: %s\n", header.Deduped() ? "true" : "false");
  output.Printf("Number of object directories: %zu\n", s.object_dirs.size());
  output.Printf("Number of objects: %" PRIu64 "\n", s.objects);
  output.Printf("Number of blocks: %" PRIu64 "\n", s.blocks);
  if (version > 1) {
    output.Printf("Number of ranges: %" PRIu64 "\n", s.ranges);
    output.Printf("Number of singleton ranges: %" PRIu64 "\n", s.singletons);
    // Cannot go below zero: AddRuns visits num_ranges runs per record, the same number that is
    // added to ranges. Run lengths 1, 1 and 5 give 3 ranges, 2 singletons and 1 other.
    output.Printf("Number of non-singleton ranges: %" PRIu64 "\n", s.ranges - s.singletons);
    writeStats(output, "Ranges per object", computeStats(s.ranges_per_object));
    RUXO_LOGF(log, "Computed ranges per object stats\n");
    writeStats(output, "Blocks per range", computeStats(s.blocks_per_range));
    RUXO_LOGF(log, "Computed blocks per range stats\n");
    writeStats(output, "Blocks per non-singleton range", computeStats(s.blocks_per_long_range));
    RUXO_LOGF(log, "Computed all stats\n");
  }
  return {};
}

}  // namespace ruxo::blockmap

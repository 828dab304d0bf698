#include "ruxo/mapops/print_spacemap.h"

#include <cinttypes>
#include <vector>

#include "ruxo/blockmap/spacemap.h"
#include "ruxo/mapops/block_map_stats.h"
#include "ruxo/mapops/report_output.h"

namespace ruxo::blockmap {

namespace {

char RangeLetter(uint8_t type) {
  switch (type) {
    case kRangeAllocated: return 'A';
    case kRangeFree: return 'F';
    case kRangeSpecial: return 'S';
    default: return 'U';
  }
}

struct RangeTotals {
  int64_t blocks = 0;
  int64_t ranges = 0;
  std::vector<uint32_t> lengths;

  void Add(uint32_t count) {
    blocks += count;
    ++ranges;
    lengths.push_back(count);
  }
};

}  // namespace

Error PrintSpacemap(int out, const std::string& spacemapFile, uint32_t blockSize,
                    uint64_t deviceSize, uint64_t cacheSize) {
  auto sm = OpenSpacemap(spacemapFile, true, blockSize, deviceSize, cacheSize);
  if (!sm.ok()) return sm.err;
  ReportOutput report(out);
  report.Printf("Spacemap %s\n", spacemapFile.c_str());
  RangeTotals allocated;
  RangeTotals freed;
  for (;;) {
    auto range = sm.value.ReadRange();
    if (range.err.Is(ErrEOF())) break;
    if (range.err) return range.err;
    const BlockRange& r = range.value;
    report.Printf("%c %" PRIu64 " %" PRIu32 " \n", RangeLetter(r.type), r.blocknum, r.count);
    if (r.type == kRangeAllocated) allocated.Add(r.count);
    if (r.type == kRangeFree) freed.Add(r.count);
  }
  report.Printf("Total num allocated blocks %" PRId64 "\n", allocated.blocks);
  report.Printf("Total num allocated ranges %" PRId64 "\n", allocated.ranges);
  writeStats(report, "Allocated blocks per range", computeStats(allocated.lengths));
  report.Printf("Total num freed blocks %" PRId64 "\n", freed.blocks);
  report.Printf("Total num freed ranges %" PRId64 "\n", freed.ranges);
  writeStats(report, "Freed blocks per range", computeStats(freed.lengths));
  return {};
}

}  // namespace ruxo::blockmap

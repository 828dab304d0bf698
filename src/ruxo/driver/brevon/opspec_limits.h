// Upper bounds of the device specification's numbers. What the host cannot
// give one device (threads, memory, time spans whose conversion overflows)
// is refused, naming the field, before validation makes any file.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "logutil/log_util.h"
#include "ruxo/driver/brevon/opspec.h"

namespace ruxo::brevon {

// Threads of one pool (upload, download) of one device.
inline constexpr int64_t kMaxThreadsPerPool = 1024;
// Longest time span of a "*_secs" option (about 31 years): every conversion
// to milliseconds, microseconds or nanoseconds and every deadline built on
// it stays within 64 bits. The message log clamps its flush interval to the
// same bound.
inline constexpr int64_t kMaxOptionSecs = logutil::kMaxFlushIntervalSecs;
// Smallest block: a SCSI logical block. Smaller blocks only multiply the
// bookkeeping each block costs.
inline constexpr uint32_t kMinBlockSize = 512;
// Most block data the dirty-block queue of one device may hold in memory.
inline constexpr uint64_t kMaxDirtyQueueBytes = uint64_t{4} << 30;

// Blocks first .. last (inclusive).
struct BlockSpan {
  uint64_t first = 0;
  uint64_t last = 0;
};

// The blocks of `ranges` as sorted, disjoint spans: overlapping and
// adjacent ranges merge, empty ones drop, and a range running past the
// highest block number ends there.
std::vector<BlockSpan> MergeBlockRanges(std::span<const BlockRange> ranges);

// Blocks in disjoint spans (saturating).
uint64_t CountBlocks(std::span<const BlockSpan> spans);

// The most special blocks a device may hold: as many as its dirty-block
// queue, at least the usual 8.5 MiB of blocks.
uint64_t MaxSpecialBlocks(const Options& o);

// Refuses thread counts, time spans, record cache sizes that do not fit an
// int, block sizes, queue sizes and special block ranges past their bounds.
// The options must have their defaults.
Error CheckSpecLimits(const OpSpec& spec);

}  // namespace ruxo::brevon

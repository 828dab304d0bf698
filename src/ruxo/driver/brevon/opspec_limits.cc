/*
 * Refuses option values and special block ranges past their bounds; the first check that fails
 * decides the error. CheckSpecLimits runs the checks in order and ends with the special blocks.
 * Their ranges are sorted and merged into disjoint spans before counting, so a block named twice
 * counts once, and the count is held against a limit derived from the queue and block sizes. The
 * specification is only read, and no state is kept between calls.
 */
#include "ruxo/driver/brevon/opspec_limits.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <type_traits>

#include "ruxo/driver/brevon/opspec_fields.h"

namespace ruxo::brevon {

namespace {

Error CheckAtMost(const char* key, int64_t value, int64_t most) {
  if (value <= most) return {};
  return Error::Format("ERR: '%s' (%lld) must be at most %lld", key, static_cast<long long>(value),
                       static_cast<long long>(most));
}

// Every "*_secs" option, found by its key so that a new one is covered too.
Error CheckTimeSpans(const Options& o) {
  Error err;
  // The visitor cannot stop early, so the test of err keeps the first failure from being
  // overwritten. Options that are not int64_t are skipped at compile time.
  VisitOptions(o, [&](const char* key, const auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, int64_t>) {
      if (!err && std::string_view(key).ends_with("_secs")) {
        err = CheckAtMost(key, value, kMaxOptionSecs);
      }
    }
  });
  return err;
}

Error CheckSpecialBlocks(const OpSpec& spec) {
  const uint64_t blocks = CountBlocks(MergeBlockRanges(spec.special_blocks));
  const uint64_t most = MaxSpecialBlocks(spec.options);
  if (blocks <= most) return {};
  return Error::Format(
      "ERR: 'special_blocks' name %llu blocks; a device holds at most %llu in memory (its "
      "'cachesize_num_blocks')",
      static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(most));
}

}  // namespace

std::vector<BlockSpan> MergeBlockRanges(std::span<const BlockRange> ranges) {
  constexpr uint64_t kHighest = std::numeric_limits<uint64_t>::max();
  std::vector<BlockSpan> spans;
  spans.reserve(ranges.size());
  for (const BlockRange& r : ranges) {
    // Must come before the subtraction below: count is unsigned, so count - 1 would wrap for an
    // empty range.
    if (r.count == 0) continue;
    // A start one below the highest number leaves room 1, so a count of 5 adds min(4, 1) and the
    // span ends at the highest number.
    const uint64_t room = kHighest - r.start;
    spans.push_back({r.start, r.start + std::min<uint64_t>(r.count - 1, room)});
  }
  std::sort(spans.begin(), spans.end(),
            [](const BlockSpan& a, const BlockSpan& b) { return a.first < b.first; });
  std::vector<BlockSpan> merged;
  for (const BlockSpan& s : spans) {
    // The highest number is tested first because last + 1 would wrap to 0 there. Spans 0..7 and
    // 8..9 are adjacent and become 0..9.
    if (!merged.empty() && (merged.back().last == kHighest || s.first <= merged.back().last + 1)) {
      // A span lying inside the previous one must not shorten it: 0..9 followed by 2..3 stays
      // 0..9.
      merged.back().last = std::max(merged.back().last, s.last);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

uint64_t CountBlocks(std::span<const BlockSpan> spans) {
  uint64_t n = 0;
  for (const BlockSpan& s : spans) {
    const uint64_t size = s.last - s.first;  // one less than the span's blocks
    if (n > std::numeric_limits<uint64_t>::max() - size - 1) {
      return std::numeric_limits<uint64_t>::max();
    }
    n += size + 1;
  }
  return n;
}

uint64_t MaxSpecialBlocks(const Options& o) {
  // At 4096 bytes a block this gives 2176 blocks, which is the limit when the queue is smaller.
  // The lower bound of 1 avoids a division by zero.
  const uint64_t usual = uint64_t{8912896} / std::max<uint32_t>(o.blocksize_bytes, 1);
  return std::max<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(o.cachesize_num_blocks, 0)),
                            usual);
}

Error CheckSpecLimits(const OpSpec& spec) {
  const Options& o = spec.options;
  if (Error err = CheckAtMost("offload_num_threads", o.offload_num_threads, kMaxThreadsPerPool)) {
    return err;
  }
  if (Error err = CheckAtMost("download_num_threads", o.download_num_threads, kMaxThreadsPerPool)) {
    return err;
  }
  if (Error err = CheckTimeSpans(o)) return err;
  // The record cache takes these as int: larger values would wrap.
  constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
  if (Error err = CheckAtMost("cloud_records_to_cache", o.cloud_records_to_cache, kIntMax)) {
    return err;
  }
  if (Error err = CheckAtMost("cloud_records_to_flush", o.cloud_records_to_flush, kIntMax)) {
    return err;
  }
  if (o.blocksize_bytes < kMinBlockSize) {
    return Error::Format("ERR: 'blocksize_bytes' (%u) must be at least %u", o.blocksize_bytes,
                         kMinBlockSize);
  }
  // Divides only after the minimum block size check has refused 0. Blocks of 4096 bytes allow
  // 1048576 of them in the queue.
  const auto mostQueued = static_cast<int64_t>(kMaxDirtyQueueBytes / o.blocksize_bytes);
  if (o.cachesize_num_blocks > mostQueued) {
    return Error::Format(
        "ERR: 'cachesize_num_blocks' (%lld) must be at most %lld: the dirty-block queue may "
        "hold at most %llu bytes of blocks",
        static_cast<long long>(o.cachesize_num_blocks), static_cast<long long>(mostQueued),
        static_cast<unsigned long long>(kMaxDirtyQueueBytes));
  }
  // Comes last because its limit is built from cachesize_num_blocks, which has been bounded by
  // now.
  return CheckSpecialBlocks(spec);
}

}  // namespace ruxo::brevon

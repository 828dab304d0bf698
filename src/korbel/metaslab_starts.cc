/*
 * Collects the metaslabs of a dump, then answers which offsets start one and which start comes
 * next. Add is called for each metaslab and Finish once after the last; the lookups are binary
 * searches and hold only on the order Finish sets up.
 */
#include "korbel/metaslab_starts.h"

#include <algorithm>
#include <cinttypes>

namespace ruxo::korbel {

namespace {
bool ByOffset(const Metaslab& a, const Metaslab& b) { return a.offset < b.offset; }
}  // namespace

std::optional<MetaslabWindow> WindowOf(uint64_t offset, uint64_t bsize, uint64_t windowBlocks) {
  // Each test rules out a wrap before the sum it protects is formed, and the first half of the
  // next one keeps its own subtraction from wrapping. With base 10 and 8 window blocks the result
  // is 11 to 19, where 19 is already outside.
  if (bsize == 0 || offset > UINT64_MAX - kDumpOffsetBase) return std::nullopt;
  const uint64_t base = (offset + kDumpOffsetBase) / bsize;
  if (windowBlocks > UINT64_MAX - 1 || base > UINT64_MAX - 1 - windowBlocks) return std::nullopt;
  return MetaslabWindow{base + 1, base + windowBlocks + 1};
}

Error WrappingMetaslab(const Metaslab& m) {
  return Error::Format("ERR: Metaslab %" PRId64 " Offset (%" PRIu64
                       ") lies beyond any device: its window would wrap to the device's "
                       "start.\n",
                       m.index, m.offset);
}

Error MetaslabStarts::Add(const Metaslab& m) {
  if (!WindowOf(m.offset, bsize_, window_blocks_)) return WrappingMetaslab(m);
  metaslabs_.push_back(m);
  return {};
}

Error MetaslabStarts::Finish() {
  // Sorting puts equal offsets side by side, where adjacent_find sees them; being stable, it names
  // the two in the order they were added.
  std::stable_sort(metaslabs_.begin(), metaslabs_.end(), ByOffset);
  auto same = std::adjacent_find(metaslabs_.begin(), metaslabs_.end(),
                                 [](const Metaslab& a, const Metaslab& b) {
                                   return a.offset == b.offset;
                                 });
  if (same == metaslabs_.end()) return {};
  return Error::Format("ERR: Metaslabs %" PRId64 " and %" PRId64
                       " both start at offset (%" PRIu64 ").\n",
                       same->index, std::next(same)->index, same->offset);
}

bool MetaslabStarts::Contains(uint64_t offset) const {
  return std::binary_search(metaslabs_.begin(), metaslabs_.end(), Metaslab{offset, 0}, ByOffset);
}

std::optional<uint64_t> MetaslabStarts::NextAbove(uint64_t offset) const {
  // Strictly above: with starts at 0, 8192 and 16384, asking for 8192 gives 16384, and asking for
  // 16384 gives none. The 0 in the probe is ignored, as ByOffset compares offsets only.
  auto above =
      std::upper_bound(metaslabs_.begin(), metaslabs_.end(), Metaslab{offset, 0}, ByOffset);
  if (above == metaslabs_.end()) return std::nullopt;
  return above->offset;
}

}  // namespace ruxo::korbel

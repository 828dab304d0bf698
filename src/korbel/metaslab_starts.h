// Where every metaslab of a dump begins, found by a first reading of the
// whole dump before anything is trimmed. A dump may list its metaslabs in
// any order; each metaslab's trim ends before the nearest metaslab above it,
// whose blocks only that metaslab's own ranges can tell free.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"
#include "korbel/spacemap_parser.h"

namespace ruxo::korbel {

// The block range of a metaslab's bitmap: start_block is the block of the
// metaslab's first byte, end_block the first block after its window.
struct MetaslabWindow {
  uint64_t start_block = 0;
  uint64_t end_block = 0;
};

// The window of the metaslab at dump offset `offset`; none when it would
// pass block 2^64 - 1 and wrap to the start of the device.
std::optional<MetaslabWindow> WindowOf(uint64_t offset, uint64_t bsize, uint64_t windowBlocks);

// "ERR: Metaslab %d Offset (%d) ..." for a metaslab whose window wraps.
Error WrappingMetaslab(const Metaslab& m);

class MetaslabStarts {
 public:
  MetaslabStarts(uint64_t bsize, uint64_t windowBlocks)
      : bsize_(bsize), window_blocks_(windowBlocks) {}

  // Refuses a metaslab whose window wraps.
  Error Add(const Metaslab& m);
  // After the last Add: refuses two metaslabs at one offset, which would
  // each trim the other's blocks.
  Error Finish();

  bool Contains(uint64_t offset) const;
  // The lowest metaslab offset above `offset`.
  std::optional<uint64_t> NextAbove(uint64_t offset) const;

 private:
  uint64_t bsize_;
  uint64_t window_blocks_;
  std::vector<Metaslab> metaslabs_;  // ascending by offset after Finish
};

}  // namespace ruxo::korbel

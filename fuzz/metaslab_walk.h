// Walks a metaslab dump the way a trim does: each metaslab's ranges are
// replayed into a bitmap window that starts at its first block, or skipped.
// The input is the dump itself, walked with one or more block sizes and
// skip patterns.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <vector>

#include "fuzz/memory_file.h"
#include "korbel/spacemap_parser.h"

namespace ruxo::fuzz {

// Bit i of skipMask set: metaslab i (mod 64) is skipped, not replayed.
inline void WalkMetaslabs(korbel::SpacemapParser& parser, uint64_t bsize, uint64_t skipMask) {
  // Small enough to keep an input fast, large enough to hold many ranges.
  constexpr uint64_t kWindowBlocks = 4096;
  constexpr int kMaxMetaslabs = 1024;
  std::vector<uint8_t> bitmap(kWindowBlocks / 8);
  for (int i = 0; i < kMaxMetaslabs; ++i) {
    Result<korbel::Metaslab> m = parser.GetNextMetaslab();
    if (!m.ok()) break;
    if ((skipMask >> (i % 64)) & 1) {
      if (parser.SkipMetaslab()) break;
      continue;
    }
    const uint64_t start = korbel::DumpOffsetBlock(m.value.offset, bsize);
    const uint64_t end = start > std::numeric_limits<uint64_t>::max() - kWindowBlocks
                             ? std::numeric_limits<uint64_t>::max()
                             : start + kWindowBlocks;
    std::fill(bitmap.begin(), bitmap.end(), 0);
    if (!parser.ProcessMetaslab(start, end, bitmap).ok()) break;
    if (!parser.PeekNextMetaslabOffset().ok()) break;
  }
  (void)parser.NumMetaslabs();
  parser.Close();
}

struct Walk {
  uint64_t bsize;
  uint64_t skipMask;
};

// Parser: a SpacemapParser with a static New(fd, bsize).
template <typename Parser>
void FuzzMetaslabDump(std::span<const uint8_t> dump, std::span<const Walk> walks) {
  MemoryFile file(dump);
  for (const Walk& w : walks) {
    // Each parser reads the dump from its first byte.
    if (::lseek(file.fd(), 0, SEEK_SET) != 0) std::abort();
    auto parser = Parser::New(file.fd(), w.bsize);
    if (parser.ok()) WalkMetaslabs(*parser.value, w.bsize, w.skipMask);
  }
}

}  // namespace ruxo::fuzz

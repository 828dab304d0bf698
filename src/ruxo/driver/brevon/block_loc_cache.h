// The download handler's block location cache: index answers remembered
// between read-ahead announcements, absence included. Answers are fetched
// and kept as runs of consecutive blocks, so that a sequential read costs
// one index walk and no allocation per block, and looking up the next block
// of the run last used is a comparison.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ruxo/blockmap/locations.h"

namespace ruxo::brevon {

// A remembered index answer; absence is remembered too.
struct BlockLocationInfo {
  blockmap::BlockLocation loc;
  bool exists = false;
};

class BlockLocCache {
 public:
  // The remembered answer for a block, or null.
  const BlockLocationInfo* Find(uint64_t blocknum);
  // The first block at or after `blocknum` that lies in a remembered run
  // (UINT64_MAX when none): a new run must end before it.
  uint64_t NextRunStart(uint64_t blocknum) const;
  // Remembers the answers of run.size() consecutive blocks from `first`,
  // none of which may lie in a remembered run.
  void AddRun(uint64_t first, std::vector<BlockLocationInfo> run);
  // Remembers the answer for a block inside a remembered run whose answer
  // was forgotten.
  void Refill(uint64_t blocknum, BlockLocationInfo info);
  // Forgets one answer; the block keeps its place in its run.
  void Forget(uint64_t blocknum);
  void Clear();
  // Blocks whose answers (or places) are held.
  size_t Size() const { return blocks_; }

 private:
  struct Run {
    std::vector<BlockLocationInfo> infos;
    std::vector<bool> known;
  };
  using Runs = std::map<uint64_t, Run>;

  // The run holding blocknum, or end().
  Runs::iterator RunOf(uint64_t blocknum);

  Runs runs_;
  Runs::iterator last_ = runs_.end();
  size_t blocks_ = 0;
};

}  // namespace ruxo::brevon

// Read-ahead from the walk through a device's blocks, for objects in an
// object store. A host that announces nothing (tcmu-runner as Debian ships
// it) hands over one READ at a time and waits for it, so each read's GET
// would be the only one in flight. Once the planned requests walk
// sequentially through the device's blocks, this names the blocks ahead of
// the walk for the planner to plan as an announcement would: the download
// threads then keep several ranged GETs in flight while the reads catch up.
// Announcements and reads are seen alike, so the walk is the same with or
// without them, and blocks planned ahead are planned once.
//
// The window is twice the walk so far, up to a bound, so that a short run of
// neighbours asks for little; a single request, or requests apart, ask for
// nothing. Blocks are planned in steps of at least what one ranged read
// takes once the window allows it, so that they coalesce into full reads;
// those steps end on whole multiples of a ranged read from the device's
// first block (block 1), where a device written in order starts one, so
// that a GET reads one run of one object rather than the ends of two.
// Nothing past the device's last block is named.
//
// Used on the planning path only (no lock).
#pragma once

#include <algorithm>
#include <cstdint>

namespace ruxo::brevon {

class WalkReadAhead {
 public:
  // Blocks [first, end).
  struct Blocks {
    uint64_t first = 0;
    uint64_t end = 0;
    bool empty() const { return first >= end; }
  };

  // `maxWindowBlocks`: the most blocks named ahead of the walk's end;
  // `stepBlocks`: the fewest named at once once the window is that large;
  // `lastBlock`: the device's last block (0: not known).
  WalkReadAhead(uint64_t maxWindowBlocks, uint64_t stepBlocks, uint64_t lastBlock)
      : max_window_(maxWindowBlocks),
        step_(std::max<uint64_t>(stepBlocks, 1)),
        device_end_(lastBlock == 0 ? UINT64_MAX : lastBlock + 1) {}

  // A request for the blocks [start, start + count) was planned.
  void Seen(uint64_t start, uint32_t count) {
    if (count == 0) return;
    const uint64_t end = start + count;
    // Reads follow their announcements from behind by up to the host's
    // queue, and the plug-in announces a READ of 256 blocks as its first
    // 255, leaving a gap of one block.
    const uint64_t behind = std::max(max_window_, uint64_t{count});
    if (requests_ != 0 && start <= walk_end_ + 1 && start + behind >= walk_end_) {
      if (end > walk_end_) {
        walk_end_ = end;
        ++requests_;
      }
      return;
    }
    walk_start_ = start;
    walk_end_ = end;
    ahead_end_ = end;
    requests_ = 1;
  }

  // The blocks to plan ahead of the walk now (empty when none); they count
  // as planned.
  Blocks Due() {
    if (requests_ < 2 || max_window_ == 0) return {};
    const uint64_t window = std::min(max_window_, 2 * (walk_end_ - walk_start_));
    const uint64_t target = std::min(StepAligned(walk_end_ + window, window), device_end_);
    const uint64_t from = std::max(ahead_end_, walk_end_);
    if (target <= from) return {};
    // The device's end is named however little is left before it.
    if (target - from < std::min(step_, window / 2) && target != device_end_) return {};
    ahead_end_ = target;
    return {from, target};
  }

 private:
  // `end` moved back to the nearest step boundary once the window holds a
  // step (the window then still reaches past the walk's end).
  uint64_t StepAligned(uint64_t end, uint64_t window) const {
    if (window < step_ || end <= kFirstBlock) return end;
    return kFirstBlock + (end - kFirstBlock) / step_ * step_;
  }

  static constexpr uint64_t kFirstBlock = 1;  // device blocks are numbered from 1
  uint64_t max_window_;
  uint64_t step_;
  uint64_t device_end_;
  uint64_t walk_start_ = 0;
  uint64_t walk_end_ = 0;   // the block after the walk's last one
  uint64_t ahead_end_ = 0;  // the block after the last one named
  uint64_t requests_ = 0;   // requests that lengthened the walk, its first included
};

}  // namespace ruxo::brevon

/*
 * Keeps index answers as runs in a map ordered by first block. Find, Refill and Forget reach a
 * block through RunOf, which tries the run last used before searching. Forgetting only clears a
 * flag, so a run keeps its length and Refill can use the slot again.
 */
#include "ruxo/driver/brevon/block_loc_cache.h"

#include <limits>
#include <utility>

namespace ruxo::brevon {

namespace {
bool Holds(uint64_t start, size_t size, uint64_t blocknum) {
  // The first test keeps the unsigned subtraction from wrapping; start 10 with size 4 holds 10 to
  // 13.
  return blocknum >= start && blocknum - start < size;
}
}  // namespace

BlockLocCache::Runs::iterator BlockLocCache::RunOf(uint64_t blocknum) {
  if (last_ != runs_.end() && Holds(last_->first, last_->second.infos.size(), blocknum)) {
    return last_;
  }
  auto it = runs_.upper_bound(blocknum);
  if (it == runs_.begin()) return runs_.end();
  // The search gave the first run starting after the block, so only its predecessor can hold it.
  --it;
  if (!Holds(it->first, it->second.infos.size(), blocknum)) return runs_.end();
  last_ = it;
  return it;
}

const BlockLocationInfo* BlockLocCache::Find(uint64_t blocknum) {
  auto it = RunOf(blocknum);
  if (it == runs_.end()) return nullptr;
  const size_t i = blocknum - it->first;
  return it->second.known[i] ? &it->second.infos[i] : nullptr;
}

uint64_t BlockLocCache::NextRunStart(uint64_t blocknum) const {
  auto it = runs_.upper_bound(blocknum);
  if (it != runs_.begin()) {
    auto prev = std::prev(it);
    if (Holds(prev->first, prev->second.infos.size(), blocknum)) return blocknum;
  }
  return it == runs_.end() ? std::numeric_limits<uint64_t>::max() : it->first;
}

void BlockLocCache::AddRun(uint64_t first, std::vector<BlockLocationInfo> run) {
  if (run.empty()) return;
  blocks_ += run.size();
  Run r{std::move(run), {}};
  r.known.assign(r.infos.size(), true);
  last_ = runs_.emplace(first, std::move(r)).first;
}

void BlockLocCache::Refill(uint64_t blocknum, BlockLocationInfo info) {
  auto it = RunOf(blocknum);
  if (it == runs_.end()) return;
  const size_t i = blocknum - it->first;
  it->second.infos[i] = std::move(info);
  it->second.known[i] = true;
}

void BlockLocCache::Forget(uint64_t blocknum) {
  auto it = RunOf(blocknum);
  if (it != runs_.end()) it->second.known[blocknum - it->first] = false;
}

void BlockLocCache::Clear() {
  runs_.clear();
  // Clearing the map invalidates the old iterator, which RunOf would otherwise dereference.
  last_ = runs_.end();
  blocks_ = 0;
}

}  // namespace ruxo::brevon

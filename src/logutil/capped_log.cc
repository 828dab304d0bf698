/*
 * Adds lines at the back of a deque and discards or writes them from the front, so their order is
 * kept.
 */
#include "logutil/capped_log.h"

namespace ruxo::logutil {

void CappedLog::Append(std::string line, std::atomic<uint64_t>& dropped) {
  if (lines_.size() >= capacity_) {
    dropped.fetch_add(1, std::memory_order_relaxed);
    lines_.pop_front();
  }
  lines_.push_back(std::move(line));
}

void CappedLog::Flush(LineLogger& out) {
  while (!lines_.empty()) {
    out.WriteRaw(lines_.front());
    lines_.pop_front();
  }
}

}  // namespace ruxo::logutil

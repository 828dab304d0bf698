// The messages a message log holds between two flushes: only the newest
// `capacity` of them, in the order they were logged.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "common/logger.h"

namespace ruxo::logutil {

class CappedLog {
 public:
  explicit CappedLog(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Holds one complete line; when full, the oldest held line is discarded
  // and counted in `dropped`.
  void Append(std::string line, std::atomic<uint64_t>& dropped);

  // Writes the held lines unchanged, oldest first, and forgets them.
  void Flush(LineLogger& out);

  size_t Size() const { return lines_.size(); }

 private:
  const size_t capacity_;
  std::deque<std::string> lines_;
};

}  // namespace ruxo::logutil

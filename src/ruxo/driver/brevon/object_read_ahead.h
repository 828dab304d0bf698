// Read-ahead inside an object for a sequential restore. Each download reads
// one chunk through a handle of its own, many at once and out of order, so
// the kernel's read-ahead for local object files never sees a sequential
// reader and every chunk becomes a small disk request. Once the downloads
// the planner queues walk through an object chunk by chunk, this asks for
// the chunks after the last one queued, the way the kernel reads ahead for
// one sequential reader: the window is twice the walk so far (a short run
// of neighbours asks for little), up to a limit.
//
// Used on the planning path only (no lock).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace ruxo::brevon {

class ObjectReadAhead {
 public:
  // Chunks [first, end) of the object last planned.
  struct Range {
    uint64_t first = 0;
    uint64_t end = 0;
    bool empty() const { return first >= end; }
  };

  // `maxWindowChunks`: the most chunks asked for ahead of the last planned
  // one; a new request is due once less than half the window is ahead.
  explicit ObjectReadAhead(uint64_t maxWindowChunks)
      : maxWindow_(std::max<uint64_t>(maxWindowChunks, 1)) {}

  // A download of chunk `chunk` of the object `objectPath` was planned.
  void Planned(const std::string& objectPath, uint64_t chunk) {
    if (run_ != 0 && chunk == last_ + 1 && objectPath == path_) {
      last_ = chunk;
      ++run_;
      return;
    }
    path_ = objectPath;
    last_ = chunk;
    askedEnd_ = chunk + 1;
    run_ = 1;
  }

  // After a batch of plans: the chunks of the last planned object to ask for
  // now; empty when the walk is not sequential or enough is asked for. What
  // it returns counts as asked for.
  Range Due() {
    if (run_ < 2) return {};
    const uint64_t window = std::min(maxWindow_, 2 * run_);
    const uint64_t next = last_ + 1;
    if (askedEnd_ >= next + window / 2) return {};
    Range r{std::max(askedEnd_, next), next + window};
    askedEnd_ = r.end;
    return r;
  }

 private:
  const uint64_t maxWindow_;
  std::string path_;
  uint64_t last_ = 0;
  uint64_t askedEnd_ = 0;  // the chunk after the last one asked for
  uint64_t run_ = 0;       // consecutive chunks planned, the last included
};

}  // namespace ruxo::brevon

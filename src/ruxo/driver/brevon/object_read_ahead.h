// Read-ahead of object files for a sequential restore. Each download reads
// one chunk through a handle of its own, many at once and out of order, so
// the kernel's read-ahead for local object files never sees a sequential
// reader and every chunk becomes a small disk request. Once the downloads
// the planner queues walk through an object chunk by chunk, this asks for
// the chunks after the last one queued, the way the kernel reads ahead for
// one sequential reader: the window is twice the walk so far (a short run
// of neighbours asks for little), up to a limit. When the window reaches
// the end of the object, the planner looks up where the walk goes on and
// the walk is followed into that object.
//
// Used on the planning path only (no lock).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace ruxo::brevon {

class ObjectReadAhead {
 public:
  // Chunks [first, end) of an object.
  struct Range {
    uint64_t first = 0;
    uint64_t end = 0;
    bool empty() const { return first >= end; }
  };

  // `maxWindowChunks`: the most chunks asked for ahead of the last planned
  // one; a new request is due once less than half the window is ahead.
  // `objectChunks`: the chunks of a full object, which no request passes.
  ObjectReadAhead(uint64_t maxWindowChunks, uint64_t objectChunks)
      : max_window_(std::max<uint64_t>(maxWindowChunks, 1)), object_chunks_(objectChunks) {}

  // A download of chunk `chunk` of the object `objectPath` was planned.
  void Planned(const std::string& objectPath, uint64_t chunk) {
    if (run_ != 0 && chunk == last_ + 1 && objectPath == path_) {
      last_ = chunk;
      ++run_;
      return;
    }
    const bool continued =
        run_ != 0 && !next_.path.empty() && chunk == next_.chunk && objectPath == next_.path;
    path_ = objectPath;
    last_ = chunk;
    asked_end_ = continued ? next_.asked_end : chunk + 1;
    run_ = continued ? run_ + 1 : 1;
    next_ = {};
  }

  // After a batch of plans: the chunks of the last planned object to ask for
  // now; empty when the walk is not sequential or enough is asked for. What
  // it returns counts as asked for.
  Range Due() {
    if (run_ < 2) return {};
    const uint64_t next = last_ + 1;
    const uint64_t end = std::min(next + Window(), object_chunks_);
    if (asked_end_ >= end || asked_end_ >= next + Window() / 2) return {};
    Range r{std::max(asked_end_, next), end};
    asked_end_ = r.end;
    return r;
  }

  // Whether everything up to the end of the object is asked for and the
  // object the walk goes on in has not been looked up yet; the planner then
  // looks it up once and calls ContinueIn.
  bool NeedsNextObject() const {
    return run_ >= 2 && asked_end_ >= object_chunks_ && !next_.looked;
  }

  // The walk is expected to go on at `chunk` of `objectPath`: the chunks to
  // ask for there now. An empty path records that no such object is known.
  Range ContinueIn(std::string objectPath, uint64_t chunk) {
    next_.looked = true;
    if (objectPath.empty()) return {};
    Range r{chunk, std::min(chunk + Window(), object_chunks_)};
    next_.path = std::move(objectPath);
    next_.chunk = chunk;
    next_.asked_end = r.end;
    return r;
  }

 private:
  uint64_t Window() const { return std::min(max_window_, 2 * run_); }

  struct Next {
    bool looked = false;
    std::string path;  // empty when not known
    uint64_t chunk = 0;
    uint64_t asked_end = 0;
  };

  const uint64_t max_window_;
  const uint64_t object_chunks_;
  std::string path_;
  uint64_t last_ = 0;
  uint64_t asked_end_ = 0;  // the chunk after the last one asked for
  uint64_t run_ = 0;       // consecutive chunks planned, the last included
  Next next_;              // where the walk is expected to go on
};

}  // namespace ruxo::brevon

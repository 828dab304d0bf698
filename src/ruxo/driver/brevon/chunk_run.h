// The ranged read behind chunk downloads: one download, or the downloads of
// consecutive chunks of one object planned together, fetched with one read
// of the object store where its back-end combines reads. Each chunk keeps
// its own cache entry, counters and waiter, and is published as soon as its
// bytes are in, while the rest of the run still streams.
//
// Built on the planning path, then queued for the download threads; run by
// exactly one thread: the download thread that pops it, or a reader that
// claims it first rather than wait for one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "ruxo/driver/brevon/download_handler_range.h"
#include "ruxo/driver/brevon/object_cache.h"

namespace ruxo::cloudio {
class CloudioUtil;
}

namespace ruxo::brevon {

class ChunkRun : public std::enable_shared_from_this<ChunkRun> {
 public:
  // Adds a download to the run (the first, or one that Continues it); the
  // run must be owned by a shared_ptr and not yet queued.
  void Append(std::shared_ptr<ObjectReadInfo> download);
  // Whether `next` is the chunk right after the run's last one, in the same
  // object.
  bool Continues(const ObjectReadInfo& next) const;
  size_t NumChunks() const { return chunks_.size(); }
  const std::string& ObjectPath() const { return chunks_.front()->ObjectPath(); }

  // Takes the run for the calling thread; false when another thread has.
  bool Claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  // Reads the chunks (after the object's header region of objHeaderSize
  // bytes) into their cache entries, publishing each one as it completes. A
  // failed read gives the entries of the chunks it did not read back empty
  // and wakes their waiters with its error.
  void Fetch(cloudio::CloudioUtil* util, ObjectCache& cache, int64_t objHeaderSize);
  // Ends a run that will never be fetched (its queue closed): every entry
  // goes back empty and every waiter gets `err`.
  void Abandon(ObjectCache& cache, const Error& err);

  // Has RequestReadAhead ask the back-end to read the data-area bytes
  // [start, end) of the object `objectPath` ahead. Added before the run is
  // queued.
  void AddReadAhead(std::string objectPath, int64_t start, int64_t end) {
    read_ahead_.push_back({std::move(objectPath), start, end});
  }
  // Passes the added read-ahead ranges to the back-end (after the object's
  // header region of objHeaderSize bytes). Called by the download thread
  // that pops the run, whoever fetched it: a hint can take milliseconds to
  // start on a cold disk, which a reader must not wait for.
  void RequestReadAhead(cloudio::CloudioUtil* util, int64_t objHeaderSize) const;

 private:
  std::atomic<bool> claimed_{false};
  std::vector<std::shared_ptr<ObjectReadInfo>> chunks_;  // in object order
  struct ReadAheadRange {
    std::string object_path;
    int64_t start = 0;
    int64_t end = 0;
  };
  std::vector<ReadAheadRange> read_ahead_;
};

}  // namespace ruxo::brevon

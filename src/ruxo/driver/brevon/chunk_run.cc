/*
 * Fetches the chunks of a run with one call that fills their buffers in order, and settles each
 * chunk exactly once, through Placed or Failed, so that no waiter is left behind.
 */
#include "ruxo/driver/brevon/chunk_run.h"

#include <span>

#include "cloudio/cloudio_util.h"

namespace ruxo::brevon {

void ChunkRun::Append(std::shared_ptr<ObjectReadInfo> download) {
  // The link back is weak because the run owns its downloads; a shared one would form a cycle that
  // keeps both alive.
  download->run_ = weak_from_this();
  chunks_.push_back(std::move(download));
}

bool ChunkRun::Continues(const ObjectReadInfo& next) const {
  // Needs at least one chunk in the run.
  const ObjectReadInfo& last = *chunks_.back();
  return next.StartOffset() == last.EndOffset() && next.ObjectPath() == last.ObjectPath();
}

void ChunkRun::Fetch(cloudio::CloudioUtil* util, ObjectCache& cache, int64_t objHeaderSize) {
  if (util == nullptr) {
    Abandon(cache, Error::New("no cloud I/O utility is attached to the download handler"));
    return;
  }
  std::vector<std::span<uint8_t>> parts;
  parts.reserve(chunks_.size());
  for (const auto& chunk : chunks_) parts.push_back(chunk->Buf());
  size_t placed = 0;
  Error err = util->ReadParts(ObjectPath(), objHeaderSize + chunks_.front()->StartOffset(), parts,
                              [&](size_t i, int64_t got) {
                                chunks_[i]->Placed(cache, got);
                                placed = i + 1;
                              });
  // Chunks are placed in order, so placed marks the first unread one: if the read of four chunks
  // stops after two, chunks 2 and 3 fail.
  if (placed == chunks_.size()) return;
  if (!err) err = Error::New("ERR: the object store's answer ended before the chunk");
  for (size_t i = placed; i < chunks_.size(); ++i) chunks_[i]->Failed(cache, err);
}

void ChunkRun::Abandon(ObjectCache& cache, const Error& err) {
  for (const auto& chunk : chunks_) chunk->Failed(cache, err);
}

void ChunkRun::RequestReadAhead(cloudio::CloudioUtil* util, int64_t objHeaderSize) const {
  if (util == nullptr) return;
  for (const ReadAheadRange& r : read_ahead_) {
    if (r.end > r.start) {
      // The last argument is the last byte itself: with a 4096-byte header, the range [0, 65536)
      // becomes bytes 4096 to 69631.
      util->Prefetch(r.object_path, objHeaderSize + r.start, objHeaderSize + r.end - 1);
    }
  }
}

}  // namespace ruxo::brevon

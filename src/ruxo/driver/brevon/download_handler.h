// The download handler of one device: serves runs of blocks whose data lies
// only in the object store. Each block is looked up in the record index, the
// blocks are grouped into chunks of their objects, the chunks missing from
// the object cache are fetched by download threads (consecutive chunks of an
// object that one plan needs with one ranged read where the back-end
// combines reads: ChunkRun), and the requested bytes are copied out of the
// cache. Downloads that walk an object chunk by chunk also have its back-end
// read ahead of them (ObjectReadAhead); on an object store, requests that
// walk through the device's blocks have the blocks ahead of them planned
// too (WalkReadAhead).
//
// Read, ReadAhead, Download, GetBlockLoc and ClearBlockLoc run on the
// device's one I/O caller at a time (the block location cache has no lock).
// Stats may be read from any thread. After Close none of them may be called.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/bounded_queue.h"
#include "common/error.h"
#include "common/logger.h"
#include "common/worker_thread.h"
#include "ruxo/blockmap/index.h"
#include "ruxo/blockmap/locations.h"
#include "ruxo/driver/brevon/block_loc_cache.h"
#include "ruxo/driver/brevon/chunk_run.h"
#include "ruxo/driver/brevon/download_handler_options.h"
#include "ruxo/driver/brevon/download_handler_range.h"
#include "ruxo/driver/brevon/download_handler_stats.h"
#include "ruxo/driver/brevon/download_pacer.h"
#include "ruxo/driver/brevon/object_cache.h"
#include "ruxo/driver/brevon/object_read_ahead.h"
#include "ruxo/driver/brevon/walk_read_ahead.h"

namespace ruxo::cloudio {
class CloudioUtil;
}
namespace ruxo::logutil {
class LogUtil;
}

namespace ruxo::brevon {

class DownloadHandler {
 public:
  // Capacity of the queue between planners and download threads.
  static constexpr size_t kDownloadQueueCapacity = 1024;

  // Closes when not yet closed.
  ~DownloadHandler();
  DownloadHandler(const DownloadHandler&) = delete;
  DownloadHandler& operator=(const DownloadHandler&) = delete;

  // Attaches the reader of objects (once, before the device serves I/O).
  // On a "fileobjects" device it reads through the local-file back-end, so
  // that object paths are file paths.
  void SetCloudioUtil(std::shared_ptr<cloudio::CloudioUtil> util);

  // What Read does with the bytes of blocks the index does not hold.
  enum class AbsentBlocks {
    kLeave,  // the caller passed them zeroed
    kZero,   // the caller passed uninitialised memory
  };

  // Fills data with the blocks startBlock .. startBlock + numBlocks - 1.
  Error Read(std::span<uint8_t> data, uint64_t startBlock, uint32_t numBlocks,
             AbsentBlocks absent = AbsentBlocks::kLeave);
  // Queues the downloads of the chunks of the announced runs that are not
  // cached, without waiting for them; forgets every remembered index answer
  // first. On a store that combines reads, announced ranges that walk on
  // through the device have the blocks ahead of the walk queued too.
  Error ReadAhead(std::span<const uint64_t> startBlocks, std::span<const uint32_t> blockCounts);
  // Plans one request and queues its missing chunks; the ranges (in request
  // order, their lengths adding up to numBlocks × block size) only when
  // needCopyInfo is set. A chunk whose download an earlier call queued and
  // that has not ended yet is waited for, not downloaded again. On a store
  // that combines reads, a request that walks on through the device has the
  // blocks ahead of the walk queued too.
  Result<std::vector<DataRange>> Download(uint64_t startBlock, uint32_t numBlocks,
                                          bool needCopyInfo);

  // The block's location, remembered until ClearBlockLoc or the next
  // read-ahead announcement; index errors are not remembered.
  Lookup<blockmap::BlockLocation> GetBlockLoc(uint64_t blocknum);
  void ClearBlockLoc(uint64_t blocknum) { block_loc_cache_.Forget(blocknum); }

  // The live counters, with the object cache's linked in at construction.
  const RestoreStats& Stats() const { return stats_; }

  // Lets the download threads finish every queued download, ends them and
  // unmaps the object cache. Later calls do nothing.
  void Close();

  int64_t BlockSize() const { return block_size_; }
  int64_t ChunkSize() const { return chunk_size_; }
  int64_t ObjHeaderSize() const { return obj_header_size_; }
  // The cache, for diagnostics and tests.
  ObjectCache& objcache() { return *objcache_; }

 private:
  friend Result<std::unique_ptr<DownloadHandler>> NewDownloadHandler(
      std::string, blockmap::Index&, logutil::LogUtil*, LineLogger*, const std::string&,
      const DownloadHandlerOptions&);
  DownloadHandler(std::string objectRoot, blockmap::Index& bmap, logutil::LogUtil* logutil,
                  LineLogger* logger, std::unique_ptr<ObjectCache> cache,
                  const DownloadHandlerOptions& options);
  // Starts the download threads (at least one: without one every read would
  // wait for ever).
  Error StartThreads(int64_t count);

  // The answer for blocknum; a block not remembered is fetched with the
  // rest of its run up to runEnd (exclusive) in one index walk.
  Result<const BlockLocationInfo*> LocateBlock(uint64_t blocknum, uint64_t runEnd);
  // Fetches a run on the calling thread unless another thread took it;
  // whether it ran here.
  bool DownloadUnlessClaimed(ChunkRun& run);
  // Download's planning; the runs to queue go to `queued`. Planning stops
  // early (without an error) once it has planned `maxDownloads` downloads.
  Result<std::vector<DataRange>> Plan(uint64_t startBlock, uint32_t numBlocks, bool needCopyInfo,
                                      std::vector<std::shared_ptr<ChunkRun>>& queued,
                                      size_t maxDownloads = SIZE_MAX);
  // Plans the blocks the walk through the device has due ahead of it, as
  // an announcement of them would, so that the store has the next reads in
  // hand while these are served: bytes in flight, not requests, bound a
  // restore once each request is large.
  void PlanAheadOfWalk(std::vector<std::shared_ptr<ChunkRun>>& queued);
  // Adds a planned download to the last queued run when it continues it,
  // else starts a run of its own.
  void AddToRun(std::shared_ptr<ObjectReadInfo> download,
                std::vector<std::shared_ptr<ChunkRun>>& queued) const;
  // Queues planned runs, the last one carrying the read-ahead now due; when
  // the queue is closed they are abandoned (their waiters get the error)
  // and the error is returned.
  Error Queue(std::vector<std::shared_ptr<ChunkRun>>& planned);
  // Has `run` ask for `chunks` of the object `objectPath` ahead.
  void AddReadAhead(ChunkRun& run, std::string objectPath, ObjectReadAhead::Range chunks) const;
  // Looks up the object a sequential walk goes on in once its current object
  // is asked for to the end, and has `run` ask for its first chunks.
  void FollowIntoNextObject(ChunkRun& run);
  // A range whose chunk came back shorter than the range's bytes (its object
  // ends before blocks the index places there): read again straight into
  // data at `offset`, every byte required, with the retries and counters of
  // any read; the offset after it, or the read's error.
  Result<int64_t> RereadCutRange(const DataRange& range, uint64_t firstBlock,
                                 std::span<uint8_t> data, int64_t offset);
  std::shared_ptr<ObjectReadInfo> InFlight(const std::string& chunkId);
  void ForgetEndedDownloads();
  Result<std::shared_ptr<ObjectReadInfo>> NewObjectReadInfo(const blockmap::BlockLocation& loc,
                                                           uint32_t chunkIndex,
                                                           std::string chunkId);
  void downloadFromCloud(int threadNum);
  void Log(const char* file, int line, const char* text);

  LineLogger* logger_;
  logutil::LogUtil* logutil_;
  blockmap::Index& bmap_;
  const std::string object_root_;
  std::unique_ptr<ObjectCache> objcache_;
  std::shared_ptr<cloudio::CloudioUtil> cloudioutil_;
  BoundedQueue<std::shared_ptr<ChunkRun>> download_chan_{kDownloadQueueCapacity};
  DownloadPacer pacer_;
  std::vector<WorkerThread> wait_group_;
  const int64_t block_size_;
  const int64_t num_chunk_blocks_;
  const int64_t chunk_size_;
  const int64_t num_object_blocks_;
  const int64_t obj_header_size_;
  // The most chunks one run reads: what the back-end reads at once at best.
  int64_t max_run_chunks_ = 1;
  RestoreStats stats_;
  BlockLocCache block_loc_cache_;
  // Downloads queued by earlier calls, by chunk id, so that a read arriving
  // while its chunks are still being fetched for a read-ahead announcement
  // (the plug-in's announcements include the read itself) waits for them
  // instead of fetching every chunk twice. Used on the planning path only.
  std::unordered_map<std::string, std::shared_ptr<ObjectReadInfo>> in_flight_;
  ObjectReadAhead read_ahead_;
  // Only on a store that combines reads (set with the cloud I/O utility).
  WalkReadAhead walk_{0, 1, 0};
  const uint64_t last_block_;
  // The device block that started the last planned download, and its
  // data-area offset in its object.
  struct PlannedBlock {
    uint64_t block = 0;
    uint64_t offset = 0;
  } last_planned_;
  std::atomic<bool> closed_{false};
};

// The chunk id of chunk `chunkIndex` of an object: "<object id>/<index>".
std::string ChunkIdOf(const Uuid& objectId, uint64_t chunkIndex);

// Builds the handler: maps the object cache file `cacheFile` and starts the
// download threads. A missing cache file and the object cache's failures
// (an empty chunk among them) are returned.
// `bmap`, and `logger` and `logutil` when not null, must outlive the handler.
Result<std::unique_ptr<DownloadHandler>> NewDownloadHandler(
    std::string objectRoot, blockmap::Index& bmap, logutil::LogUtil* logutil, LineLogger* logger,
    const std::string& cacheFile, const DownloadHandlerOptions& options);

}  // namespace ruxo::brevon

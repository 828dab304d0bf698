// The block cache of one device: it owns the parts a written block passes
// through and the order in which reads look for it.
//
//   write -> ledger (queued copy) -> offload pipeline (object file, block
//   map file, record index, upload); on the way the ledger trades the
//   queued copy for a staged location, dropped once the object is uploaded
//   (or, for local object files, indexed)
//
// Reads probe the special blocks, the ledger (queued copies, then staged
// locations), the clone data file (restore), then the record index and the
// object store through the download handler. Each part has its own lock;
// none is held across another part's call, except the ledger's staged
// lock across the read of a staged object file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "common/logger.h"
#include "ruxo/blockmap/locations.h"
#include "ruxo/driver/brevon/block_cache_counters.h"
#include "ruxo/driver/brevon/block_ledger.h"
#include "ruxo/driver/brevon/cache_state.h"
#include "ruxo/driver/brevon/clone_file.h"
#include "ruxo/driver/brevon/device_index.h"
#include "ruxo/driver/brevon/driver_stats.h"
#include "ruxo/driver/brevon/io_gate.h"
#include "ruxo/driver/brevon/object_file_handles.h"
#include "ruxo/driver/brevon/offload_pipeline.h"
#include "ruxo/driver/brevon/opspec.h"
#include "ruxo/driver/brevon/special_blocks.h"
#include "ruxo/driver/brevon/stats_thread.h"

namespace ruxo::objectio {
class ObjectIOFactory;
}
namespace ruxo::cloudio {
class CloudioUtil;
}
namespace ruxo::logutil {
class LogUtil;
}

namespace ruxo::brevon {

class DownloadHandler;

class BlockCache {
 public:
  // Only the parts that cannot fail; NewBlockCache builds the rest.
  BlockCache(LineLogger* logger, logutil::LogUtil* logutil,
             std::shared_ptr<const objectio::ObjectIOFactory> iofactory, const OpSpec& spec);
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // Gives the block cache, its pipeline and its download handler their
  // cloud I/O utility.
  void AttachCloudioUtil();

  // The live counters, with the cloud I/O utility's, the message log's and
  // the download handler's records linked in once each exists.
  DriverStats& Stats() { return counters_.stats(); }
  // A new status record of the device.
  CacheState GetState();
  // Counts a background failure that its caller logged.
  void CountFlushError() { counters_.CountFlushError(); }

  // Writes and single-block reads.
  Error Write(uint64_t blocknum, BytesView data);
  // Writes consecutive whole blocks from `first`, each a view into the
  // caller's buffer, sharing one lock and one queue hand-off among them.
  Error WriteRun(uint64_t first, std::span<const BytesView> blocks);
  Error WriteRestoreBlocks(std::span<const uint8_t> buf, uint64_t start_blocknum,
                           uint32_t num_blocks);
  Result<SharedBytes> Read(uint64_t blocknum);

  // Range reads; the result is zero-filled where no data exists.
  Result<MallocBuffer> ReadOffloadBlocks(uint64_t start_blocknum, uint32_t num_blocks);
  Result<MallocBuffer> ReadRestoreBlocks(uint64_t start_blocknum, uint32_t num_blocks);
  Error ReadAhead(std::span<const uint64_t> start_block_list,
                  std::span<const uint32_t> blockcount_list);
  // Removes count blocks from blocknum from the record index.
  Error Unmap(uint64_t blocknum, uint32_t count);

  // Ends the block cache in order; only the first of concurrent or repeated
  // calls does the work, later ones fail with an "already closed" error.
  Error Close(bool abort);

  // For tests: the counters and the ledger's invariants.
  BlockCacheCounters& counters() { return counters_; }
  const BlockLedger& ledger() const { return ledger_; }

 private:
  friend Result<std::unique_ptr<BlockCache>> NewBlockCache(
      LineLogger*, logutil::LogUtil*, std::shared_ptr<const objectio::ObjectIOFactory>,
      const OpSpec&);

  // The index, the clone data file (restore) or the binary block map file
  // (offload), the download handler and the threads.
  Error Build();
  // Stops whatever threads a failed construction left running and releases
  // the index and files.
  void StopWorkers();

  // Links the nested records of the parts made so far into the counters;
  // called whenever a part with a record of its own is made.
  void LinkStats();

  bool fileobjects() const { return spec_.backend.offloadfmt == kFormatFileObjects; }
  // The one place that clears the download handler's remembered locations
  // of blocks: a write makes them stale, and so does a block reaching the
  // index after a read-ahead found it absent.
  void ForgetCachedLocations(uint64_t first, uint32_t count);

  struct LocalLookup {
    bool found = false;
    bool zero = false;
    Error err;
  };
  LocalLookup ReadLocalOrSpecialBlock(uint64_t blocknum, std::span<uint8_t> data);
  LocalLookup ReadLocalBlock(uint64_t blocknum, std::span<uint8_t> data);
  Error ReadCloudBlocks(uint64_t start_blocknum, uint32_t num_blocks, std::span<uint8_t> data);
  Result<SharedBytes> ReadNewest(uint64_t blocknum);
  // Reads a staged copy from its object file.
  Error ReadStagedFile(const blockmap::BlockLocation& loc, std::span<uint8_t> data);
  // After a staged copy could not be read: the same location in the object
  // store, which may hold it once uploaded; the index may not name the
  // block yet, so it is no place to look.
  Error ReadStagedFromCloud(uint64_t blocknum, const BlockLedger::StagedRead& staged,
                            std::span<uint8_t> data);
  // Reads the block at `loc` from the object store or local object file.
  Error ReadFromBackend(const blockmap::BlockLocation& loc, std::span<uint8_t> out);
  Error ReadFromCloud(const blockmap::BlockLocation& loc, std::span<uint8_t> data);
  void FlushSpecialBlocks();

  const OpSpec spec_;
  LineLogger* const logger_;            // the device log, owned by the driver
  logutil::LogUtil* const logutil_;     // the message log, owned by the driver
  const std::shared_ptr<const objectio::ObjectIOFactory> iofactory_;  // null with "fileobjects"
  const uint32_t blocksize_;
  const uint32_t header_size_;

  // Shut first thing by Close (the "close called" state): I/O refused from
  // then on, and Close waits for the calls already inside.
  IoGate io_gate_;
  BlockCacheCounters counters_;
  DeviceIndex index_;
  BlockLedger ledger_;
  SpecialBlocks special_;
  CloneFile clone_;  // restore only
  ObjectFileHandles object_files_;
  // Files the construction made (the clone data file, the block map file),
  // removed again when it fails, so that the same specification can be
  // posted again.
  std::vector<std::string> made_files_;
  std::shared_ptr<cloudio::CloudioUtil> cloudio_util_;  // shared with the download handler
  StatsThread stats_thread_;
  OffloadPipeline pipeline_;  // its threads use the parts above
  // Ends first: its threads read the index and ask the cloud I/O utility,
  // which asks the pipeline whether the close aborts.
  std::unique_ptr<DownloadHandler> download_handler_;
};

// Builds the block cache of a validated specification: the record index,
// the clone data file (restore) or the binary block map file (offload), the
// queues and the worker threads. A failure releases what was made.
Result<std::unique_ptr<BlockCache>> NewBlockCache(
    LineLogger* logger, logutil::LogUtil* logutil,
    std::shared_ptr<const objectio::ObjectIOFactory> iofactory, const OpSpec& spec);

}  // namespace ruxo::brevon

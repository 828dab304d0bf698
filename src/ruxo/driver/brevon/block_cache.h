// The block cache of one device: the blocks written until the offload
// pipeline has put them into object files, the special blocks held in
// memory, the record index through which written blocks are found again,
// the restore device's clone data file, the download handler that brings
// blocks back from the object store, and the device's counters.
//
// The record's fields keep the names the rest of the block cache uses.
// Locks: qblocks_lock, bod_lock, cloneblocks_lock and bmap_lock are never
// held two at once and never across a file write, an upload or a download.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/bounded_queue.h"
#include "common/byte_buffer.h"
#include "common/error.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "common/path.h"
#include "common/uuid.h"
#include "common/wait_group.h"
#include "common/worker_thread.h"
#include "ruxo/blockmap/block_map.h"
#include "ruxo/blockmap/block_map_writer.h"
#include "ruxo/blockmap/index.h"
#include "ruxo/blockmap/locations.h"
#include "ruxo/driver/brevon/cache_state.h"
#include "ruxo/driver/brevon/driver_stats.h"
#include "ruxo/driver/brevon/first_error.h"
#include "ruxo/driver/brevon/index_open_marker.h"
#include "ruxo/driver/brevon/io_gate.h"
#include "ruxo/driver/brevon/queued_copies.h"
#include "ruxo/driver/brevon/opspec.h"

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

// A special block held in memory for the device's whole life.
struct SpecialBlock {
  SharedBytes data;    // one block, owned by the special block cache
  bool dirty = false;  // set by every write, never cleared
};

// One entry of the dirty-block queue. Block number 0 with no data is the
// marker that Close queues last; 0 is never a device block.
struct BlockData {
  uint64_t blocknum = 0;
  BytesView data;
};

// One object file from its pre-creation to its upload; belongs to one
// thread at a time and passes with the queue hand-offs.
struct ObjectfileData {
  std::vector<uint64_t> objectfile_blocknums;  // arrival order; sorted by the close step
  UniqueFd objectfile;                         // read-write, positioned after the header
  std::string objectfname;                     // local path
  Uuid objectUuid;
  std::string objectId;  // 36-character text of objectUuid
};

class BlockCache {
 public:
  BlockCache();
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The live counters after linking the cloud I/O utility's, the message
  // log's and the download handler's records into them.
  DriverStats& Stats();
  // A new status record of the device.
  CacheState GetState();
  // Counts one background failure and keeps its error if it is the first.
  void RecordFlushError(const Error& err);
  // A failure of the flush, close or upload threads, which leaves blocks
  // out of object files, the index or the object store; also counted as a
  // background failure.
  void RecordPipelineFailure(const Error& err);

  // The statistics thread: a line or two every ticker period until a value
  // arrives on stat_thread_done_chan.
  void log_stats();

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

  // Worker threads.
  void flush_dirty_blocks_to_files();
  void create_new_object_file_data();
  void close_and_offload_object_files();
  void offload_object_files(int thread_num);

  // Steps shared by the parts of the block cache.
  struct LocalLookup {
    bool found = false;
    bool zero = false;
    Error err;
  };
  LocalLookup ReadLocalOrSpecialBlock(uint64_t blocknum, std::span<uint8_t> data);
  LocalLookup ReadLocalBlock(uint64_t blocknum, std::span<uint8_t> data);
  Error ReadCloudBlocks(uint64_t start_blocknum, uint32_t num_blocks, std::span<uint8_t> data);
  struct RestoreRanges {
    std::vector<uint64_t> starts;
    bool first_cloned = false;
  };
  RestoreRanges get_restore_block_ranges(uint64_t start_blocknum, uint32_t num_blocks);
  void update_special_block(uint64_t blocknum, const uint8_t* data, size_t len);
  // Holds a clean copy of a special block that a read brought in.
  void hold_read_special_block(uint64_t blocknum, const uint8_t* data);
  bool held_special_block(uint64_t blocknum, std::span<uint8_t> out);
  bool is_special(uint64_t blocknum) const {
    return !special_block_numbers.empty() && special_block_numbers.count(blocknum) != 0;
  }
  void add_block_to_channel(BlockData blockdata);
  void add_blocks_to_channel(std::span<BlockData> blocks);
  Result<SharedBytes> _Read(uint64_t blocknum);
  Result<SharedBytes> read_blocks_from_clone(uint64_t start_blocknum, uint32_t num_blocks);
  Error read_blocks_from_clone_into(uint64_t start_blocknum, uint32_t num_blocks,
                                    std::span<uint8_t> data);
  Error read_from_file(uint64_t blocknum, const std::string& objectfname, std::span<uint8_t> data,
                       int64_t offset);
  Result<SharedBytes> read_from_backend(uint64_t blocknum, const blockmap::BlockLocation& blockloc);
  Error read_from_fileobjects(uint64_t blocknum, const blockmap::BlockLocation& blockloc,
                              std::span<uint8_t> data);
  Error read_from_cloud(uint64_t blocknum, const blockmap::BlockLocation& blockloc,
                        std::span<uint8_t> data);
  Error read_offset_from_cloud(const std::string& objectPath, uint32_t offset, uint32_t end,
                               std::span<uint8_t> data);
  // Local path of an object file: the staging directory with "cloudobjects",
  // objectroot/objectdir otherwise.
  std::string local_object_path(const Uuid& objectId) const;
  uint32_t header_size() const { return header_size_; }

  Result<ObjectfileData> _create_new_object_file_data();
  Error _flush_dirty_blocks_to_files(BlockData& blockdata);
  Error flush_block_to_clone_file(const BlockData& blockdata);
  // Closes an object once its blocks are written (`written` is that
  // write's outcome, returned when it failed): records it in the block map
  // file and the record index and hands it to the upload threads.
  Error close_and_offload_object_file(ObjectfileData& objfile, Error written);
  // Writes the object's newest queued copies into its data area and closes it.
  Error write_blocks_to_object_file(ObjectfileData& objfile);
  void remove_block_from_queue_map(uint64_t blocknum, bool take_lock);
  // Drops each block's oldest staged location (and its entry with the last).
  void drop_staged_locations(std::span<const uint64_t> blocks);
  Error write_file_to_cloud(const std::string& objfname, const std::string& objectId,
                            std::span<const uint64_t> blocks);
  void flush_special_blocks();
  // After the drain: an error naming the objects not uploaded, the
  // pipeline failures counted and where the objects' files are kept;
  // success when there are none.
  Error pipeline_failure() const;
  // Stops whatever threads a failed construction left running and releases
  // the index and files.
  void StopWorkers();
  void JoinWorkers();
  void stop_pre_creation();

  bool fileobjects() const { return spec.backend.offloadfmt == kFormatFileObjects; }

  // Shut first thing by Close (the "close called" state): I/O refused from
  // then on, and Close waits for the calls already inside.
  IoGate io_gate;
  uint32_t header_size_ = 0;

  // Fields, in the record's declaration order.
  int64_t size = 0;  // cachesize_num_blocks: capacity of dirty_blocks_chan
  std::unordered_map<uint64_t, SpecialBlock> special_blocks;
  std::mutex special_blocks_lock;  // around each use of special_blocks
  std::unordered_set<uint64_t> special_block_numbers;
  std::atomic<uint64_t> flush_errors{0};
  FirstError first_flush_error;
  FirstError precreate_error;  // why pre-creation ended, when it failed
  std::atomic<uint64_t> pipeline_failures{0};
  FirstError first_pipeline_failure;
  std::atomic<uint64_t> disk_cache_errors{0};
  std::atomic<uint64_t> num_uploaded_objects{0};
  std::unique_ptr<BoundedQueue<BlockData>> dirty_blocks_chan;
  WaitGroup Flush_wg;
  WorkerThread flush_thread;
  std::unique_ptr<BoundedQueue<ObjectfileData>> object_files_chan;
  WaitGroup Offload_wg;
  std::vector<WorkerThread> upload_threads;
  std::unique_ptr<BoundedQueue<ObjectfileData>> object_file_data_chan;
  std::unique_ptr<BoundedQueue<ObjectfileData>> close_and_offload_chan;
  WaitGroup ObjectfileClose_wg;
  WorkerThread close_thread;
  WorkerThread precreate_thread;  // the pre-creation thread
  uint32_t blocksize = 0;
  // Read handles of "fileobjects" object files by relative object path,
  // opened on first use and kept (a bounded number of them).
  std::unordered_map<std::string, UniqueFd> object_file_handles;
  std::mutex object_file_handles_lock;  // held across each read through a handle
  LineLogger* logger = nullptr;  // the device log, owned by the driver
  std::shared_ptr<const objectio::ObjectIOFactory> iofactory;  // null with "fileobjects"
  std::shared_ptr<cloudio::CloudioUtil> cloudioutil;  // shared with the download handler
  OpSpec spec;
  UniqueFd clonedataf;                      // restore only
  logutil::LogUtil* logutil = nullptr;      // the message log, owned by the driver
  std::unordered_set<uint64_t> cloneblocks;  // restore: blocks in the clone data file
  std::mutex cloneblocks_lock;
  bool op_restore = false;
  std::unique_ptr<blockmap::Index> bmap;
  std::mutex bmap_lock;  // around the block cache's own Index calls
  uint32_t objectDirPointer = 0;
  blockmap::BlockMap compact_bmap;
  std::optional<blockmap::BlockMapWriter> compact_bmap_writer;
  std::atomic<int32_t> num_disk_cache_objectfiles{0};
  std::atomic<uint64_t> num_objectfiles{0};
  Error flusherr;
  std::optional<ObjectfileData> objfile_data;  // owned by the flush thread
  std::chrono::milliseconds ticker{0};  // period of the statistics thread
  BoundedQueue<bool> stat_thread_done_chan{1};
  WorkerThread stats_thread;
  std::atomic<bool> stop_object_file_data_gen{false};
  // Queued copies of each block, oldest first.
  std::unordered_map<uint64_t, QueuedCopies> blocks_in_q;
  std::shared_mutex qblocks_lock;
  // Staged locations of each block in object files not yet uploaded, oldest first.
  std::unordered_map<uint64_t, std::vector<blockmap::BlockLocation>> blocks_in_offload_diskcache;
  std::shared_mutex bod_lock;
  std::atomic<uint64_t> processed_data{0};
  std::atomic<uint64_t> channel_wait_count{0};
  std::atomic<bool> abort{false};
  DriverStats stats;
  std::vector<uint32_t> block_offsets;  // entry i = i × block size
  // Files the construction made (the clone data file, the block map file),
  // removed again when it fails, so that the same specification can be
  // posted again.
  std::vector<std::string> made_files;
  std::unique_ptr<DownloadHandler> downloadHandler;
  // Held by an offload device from the index's open to its clean close.
  IndexOpenMarker index_marker;
};

// Builds the block cache of a validated specification: the record index,
// the clone data file (restore) or the binary block map file (offload), the
// queues and the worker threads. A failure releases what was made.
Result<std::unique_ptr<BlockCache>> NewBlockCache(
    LineLogger* logger, logutil::LogUtil* logutil,
    std::shared_ptr<const objectio::ObjectIOFactory> iofactory, const OpSpec& spec);

// Gives the block cache and its download handler their cloud I/O utility.
void initCloudioUtil(BlockCache& bc);

}  // namespace ruxo::brevon

// The offload pipeline of a block cache: the flush thread assigns queued
// blocks to the current object file (or, on a restore device, writes them
// into the clone data file), the close thread writes a full object's blocks,
// records it in the binary block map file and the record index and hands it
// over to the upload threads, which give it its header and store it.
// Pre-creation keeps object files ready. The pipeline starts its threads
// and ends and joins them itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bounded_queue.h"
#include "common/error.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "common/uuid.h"
#include "common/wait_group.h"
#include "common/worker_thread.h"
#include "ruxo/blockmap/block_map_writer.h"
#include "ruxo/driver/brevon/block_cache_counters.h"
#include "ruxo/driver/brevon/block_ledger.h"
#include "ruxo/driver/brevon/clone_file.h"
#include "ruxo/driver/brevon/device_index.h"
#include "ruxo/driver/brevon/first_error.h"
#include "ruxo/driver/brevon/opspec.h"

namespace ruxo::cloudio {
class CloudioUtil;
}
namespace ruxo::logutil {
class LogUtil;
}

namespace ruxo::brevon {

// One object file from its pre-creation to its upload; belongs to one
// thread at a time and passes with the queue hand-offs.
struct ObjectfileData {
  std::vector<uint64_t> blocknums;  // arrival order; sorted by the close step
  UniqueFd file;                    // read-write, positioned after the header
  std::string path;                 // local path
  Uuid uuid;
  std::string id;  // 36-character text of uuid
};

// Local path of an object file: the staging directory with "cloudobjects",
// objectroot/objectdir otherwise.
std::string LocalObjectPath(const OpSpec& spec, const Uuid& object);

class OffloadPipeline {
 public:
  // Works with the block cache's parts, which outlive it.
  OffloadPipeline(const OpSpec& spec, LineLogger* logger, logutil::LogUtil* logutil,
                  BlockLedger& ledger, CloneFile& clone, DeviceIndex& index,
                  BlockCacheCounters& counters);
  // Ends whatever threads still run (handing on what is queued) and joins them.
  ~OffloadPipeline();
  OffloadPipeline(const OffloadPipeline&) = delete;
  OffloadPipeline& operator=(const OffloadPipeline&) = delete;

  // Offload: registers the object directory in the index and makes the
  // binary block map file, which is added to `made_files`.
  Error OpenBlockMapFile(std::vector<std::string>& made_files);
  Error CloseBlockMapFile();
  Error StartFlushThread();
  // Offload: the upload, pre-creation and close threads.
  Error StartOffloadThreads();
  // The uploads' object store; set before the first object is handed over.
  void SetCloudioUtil(std::shared_ptr<cloudio::CloudioUtil> util) { cloudio_util_ = std::move(util); }

  // Records the blocks as queued copies, then queues them for the flush
  // thread, waiting while the queue is full.
  void Enqueue(std::span<BlockData> blocks);

  // From an aborting close on, objects are no longer uploaded.
  void SetAbort(bool abort) { abort_.store(abort); }
  bool aborting() const { return abort_.load(); }

  // Queues the end marker and waits until every queued block is in an
  // object file and every object is recorded and uploaded (or skipped);
  // then stops pre-creation and removes the object files left unused.
  void Drain();
  // After the drain: an error naming the objects not uploaded, the
  // pipeline failures counted and where the objects' files are kept;
  // success when there are none.
  Error Failure() const;
  // Ends every queue that exists so its threads leave, and joins them;
  // unused pre-created object files are removed.
  void Stop();

 private:
  bool fileobjects() const { return spec_.backend.offloadfmt == kFormatFileObjects; }

  // Thread bodies.
  void FlushDirtyBlocks();
  void PreCreateObjectFiles();
  void CloseObjectFiles();
  void UploadObjectFiles(int thread_num);

  Result<ObjectfileData> CreateObjectFile();
  Error FlushBlock(BlockData& blockdata);
  // Writes the object's newest queued copies into its data area and closes it.
  Error WriteObjectFile(ObjectfileData& objfile);
  // Closes an object once its blocks are written (`written` is that
  // write's outcome, returned when it failed): records it in the block map
  // file and the record index and hands it to the upload threads.
  Error RecordObjectFile(ObjectfileData& objfile, Error written);
  Error UploadObjectFile(const ObjectfileData& objfile);
  // Stops the pre-creation thread and removes the object files it made
  // that no block was assigned to.
  void StopPreCreation();
  // Closes and removes an object file that holds no block: nothing refers
  // to it, and with "fileobjects" it could not be told from an object.
  void RemoveUnusedObjectFile(ObjectfileData& objfile);

  const OpSpec& spec_;
  LineLogger* const logger_;
  logutil::LogUtil* const logutil_;
  BlockLedger& ledger_;
  CloneFile& clone_;
  DeviceIndex& index_;
  BlockCacheCounters& counters_;
  const uint32_t blocksize_;
  const uint32_t header_size_;
  std::vector<uint32_t> block_offsets_;  // entry i = i × block size

  std::shared_ptr<cloudio::CloudioUtil> cloudio_util_;
  uint32_t objectdir_pointer_ = 0;
  std::optional<blockmap::BlockMapWriter> block_map_writer_;
  std::atomic<bool> abort_{false};
  FirstError precreate_error_;  // why pre-creation ended, when it failed
  std::atomic<bool> stop_pre_creation_{false};
  std::optional<ObjectfileData> open_object_;  // owned by the flush thread

  BoundedQueue<BlockData> dirty_blocks_;
  std::unique_ptr<BoundedQueue<ObjectfileData>> ready_object_files_;  // pre-created
  std::unique_ptr<BoundedQueue<ObjectfileData>> full_object_files_;   // to the close thread
  std::unique_ptr<BoundedQueue<ObjectfileData>> closed_object_files_;  // to the uploads
  WaitGroup flush_done_;
  WaitGroup close_done_;
  WaitGroup uploads_done_;
  WorkerThread flush_thread_;
  WorkerThread precreate_thread_;
  WorkerThread close_thread_;
  std::vector<WorkerThread> upload_threads_;
};

}  // namespace ruxo::brevon

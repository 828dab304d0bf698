#include "ruxo/driver/brevon/offload_pipeline.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cloudio/cloudio_util.h"
#include "common/ordered_jobs.h"
#include "common/path.h"
#include "logutil/log_util.h"
#include "ruxo/blockmap/block_map.h"
#include "ruxo/blockmap/object_info.h"
#include "ruxo/blockobject/object_header.h"

namespace ruxo::brevon {

namespace {
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
// Entries the flush thread takes from the dirty-block queue per hand-off.
constexpr size_t kFlushBatch = 1024;
constexpr size_t kThinBatch = 64;
constexpr auto kThinBatchPause = std::chrono::microseconds(200);
// Objects whose data the close thread writes at once. A buffered write holds
// its file's inode lock throughout, so writes run in parallel only across
// files: one object per writer.
constexpr size_t kObjectWritesInFlight = 4;

// Starts a thread whose end `group` waits for; counted before the start so
// that no wait passes early, and taken off again when it never started.
Error StartCounted(WorkerThread& thread, WaitGroup& group, std::string_view name,
                   std::function<void()> body) {
  group.Add();
  Error err = thread.Start(name, std::move(body));
  if (err) group.Done();
  return err;
}
}  // namespace

std::string LocalObjectPath(const OpSpec& spec, const Uuid& object) {
  if (spec.backend.offloadfmt == kFormatCloudObjects) {
    return PathJoin({spec.metadata.object_staging_dir, object.String()});
  }
  return PathJoin({spec.backend.objectroot, spec.backend.objectdir, object.String()});
}

OffloadPipeline::OffloadPipeline(const OpSpec& spec, LineLogger* logger,
                                 logutil::LogUtil* logutil, BlockLedger& ledger, CloneFile& clone,
                                 DeviceIndex& index, BlockCacheCounters& counters)
    : spec_(spec),
      logger_(logger),
      logutil_(logutil),
      ledger_(ledger),
      clone_(clone),
      index_(index),
      counters_(counters),
      blocksize_(spec.options.blocksize_bytes),
      header_size_(blockobject::GetHeaderSize(spec.options.objectsize_num_blocks)),
      dirty_blocks_(static_cast<size_t>(spec.options.cachesize_num_blocks)) {
  block_offsets_.resize(spec.options.objectsize_num_blocks);
  for (uint32_t i = 0; i < spec.options.objectsize_num_blocks; ++i) block_offsets_[i] = i * blocksize_;
}

OffloadPipeline::~OffloadPipeline() { Stop(); }

Error OffloadPipeline::OpenBlockMapFile(std::vector<std::string>& made_files) {
  const Options& o = spec_.options;
  Result<uint32_t> dir = index_.AddObjectDir(spec_.backend.objectdir);
  if (!dir.ok()) {
    RUXO_LOGF(*logger_, "ERR: Setting DB blockmap object dir (%s) failed, reason: (%s)\n",
              spec_.backend.objectdir.c_str(), dir.err.c_str());
    return dir.err;
  }
  objectdir_pointer_ = dir.value;
  Result<blockmap::BlockMap> header =
      blockmap::New(spec_.size, o.blocksize_bytes, o.blocksize_bytes * o.objectsize_num_blocks,
                    spec_.backend.objectroot, spec_.backend.objectdir, 2);
  if (!header.ok()) return header.err;
  Result<blockmap::BlockMapWriter> writer = header.value.CreateWriter(spec_.metadata.blockmap_file);
  if (!writer.ok()) return writer.err;
  made_files.push_back(spec_.metadata.blockmap_file);  // validation saw it absent
  block_map_writer_.emplace(std::move(writer.value));
  return {};
}

Error OffloadPipeline::CloseBlockMapFile() {
  if (!block_map_writer_) return {};
  return block_map_writer_->Close();
}

Error OffloadPipeline::StartFlushThread() {
  return StartCounted(flush_thread_, flush_done_, "ruxo-flush", [this] { FlushDirtyBlocks(); });
}

Error OffloadPipeline::StartOffloadThreads() {
  const Options& o = spec_.options;
  closed_object_files_ = std::make_unique<BoundedQueue<ObjectfileData>>(o.diskcache_num_objects);
  RUXO_LOGF(*logger_, "INFO: Starting %lld threads to offload object files...\n",
            static_cast<long long>(o.offload_num_threads));
  const auto uploads = static_cast<size_t>(o.offload_num_threads);
  // Counted before they start, so that no wait passes early; the ones
  // that never started are taken off again.
  uploads_done_.Add(static_cast<int64_t>(uploads));
  Error started = StartWorkerThreads(upload_threads_, uploads, "ruxo-upload", [this](size_t i) {
    UploadObjectFiles(static_cast<int>(i));
  });
  for (size_t i = upload_threads_.size(); i < uploads; ++i) uploads_done_.Done();
  if (started) return started;
  ready_object_files_ = std::make_unique<BoundedQueue<ObjectfileData>>(8);
  if (Error err = precreate_thread_.Start("ruxo-pre-create", [this] { PreCreateObjectFiles(); });
      err) {
    return err;
  }
  full_object_files_ = std::make_unique<BoundedQueue<ObjectfileData>>(o.diskcache_num_objects);
  return StartCounted(close_thread_, close_done_, "ruxo-close", [this] { CloseObjectFiles(); });
}

void OffloadPipeline::Enqueue(std::span<BlockData> blocks) {
  if (blocks.empty()) return;
  // Readers find the queued copy before the flush thread has the entry.
  ledger_.Queue(blocks);
  uint64_t waits = 0;
  dirty_blocks_.PushMany(blocks, &waits);
  if (waits != 0) counters_.CountChannelWaits(waits);
}

void OffloadPipeline::Drain() {
  RUXO_LOGF(*logger_, "INFO: Adding dummy block to dirty blocks channel...\n");
  dirty_blocks_.Push(BlockData{});
  RUXO_LOGF(*logger_, "INFO: Added dummy block...\n");
  RUXO_LOGF(*logger_, "INFO: Closing dirty blocks channel...\n");
  dirty_blocks_.Close();
  RUXO_LOGF(*logger_, "INFO: Waiting for flush thread to exit...\n");
  flush_done_.Wait();
  RUXO_LOGF(*logger_, "INFO: flush thread exited...\n");
  if (ready_object_files_) {
    RUXO_LOGF(*logger_, "INFO: Forcing new object file thread to exit...\n");
    StopPreCreation();
  }
}

Error OffloadPipeline::Failure() const {
  const uint64_t failures = counters_.pipeline_failures();
  // "fileobjects" files stay where they are by design; a staged file counts
  // until its upload removes it.
  const int32_t staged = fileobjects() ? 0 : counters_.staged_object_files();
  if (failures == 0 && staged <= 0) return {};
  const std::string counted = StringPrintf(
      "%llu failures of the offload pipeline were counted (first: %s)", ull(failures),
      counters_.FirstPipelineFailureText().c_str());
  if (fileobjects()) {
    return Error::Format("ERR: %s; the object files are kept in %s", counted.c_str(),
                         PathJoin({spec_.backend.objectroot, spec_.backend.objectdir}).c_str());
  }
  return Error::Format(
      "ERR: %d of %llu objects failed to reach the object store and %s; the object files are "
      "kept in %s",
      std::max(staged, 0), ull(counters_.created_objects()), counted.c_str(),
      spec_.metadata.object_staging_dir.c_str());
}

void OffloadPipeline::Stop() {
  dirty_blocks_.Close();
  flush_thread_.Join();
  if (full_object_files_) full_object_files_->Close();
  close_thread_.Join();
  if (closed_object_files_) closed_object_files_->Close();
  if (ready_object_files_) StopPreCreation();
  for (WorkerThread& t : upload_threads_) t.Join();
}

void OffloadPipeline::StopPreCreation() {
  stop_pre_creation_.store(true);
  // Taking the ready files makes room, so a waiting pre-creation thread
  // sees the stop request. No block reaches them any more: the flush thread
  // has ended (or never ran).
  size_t removed = 0;
  while (std::optional<ObjectfileData> obj = ready_object_files_->Pop()) {
    RemoveUnusedObjectFile(*obj);
    ++removed;
  }
  precreate_thread_.Join();
  if (removed != 0) {
    RUXO_LOGF(*logger_, "INFO: Removed %zu pre-created object files that no block went into\n",
              removed);
  }
}

void OffloadPipeline::RemoveUnusedObjectFile(ObjectfileData& objfile) {
  (void)objfile.file.Close();
  if (::unlink(objfile.path.c_str()) != 0 && errno != ENOENT) {
    Error err = Error::FromErrno("unlink", errno);
    RUXO_LOGF(*logger_, "ERR: Removing unused object file %s failed: %s\n", objfile.path.c_str(),
              err.c_str());
  }
}

Result<ObjectfileData> OffloadPipeline::CreateObjectFile() {
  ObjectfileData obj;
  obj.uuid = Uuid::NewRandom();
  obj.id = obj.uuid.String();
  obj.path = LocalObjectPath(spec_, obj.uuid);
  Result<UniqueFd> fd = OpenFile(obj.path, O_RDWR | O_CREAT, 0755);
  if (!fd.ok()) {
    RUXO_MLOGF(*logutil_, "ERR: create_new_object_file: Open(%s) failed: %s\n", obj.path.c_str(),
               fd.err.c_str());
    return fd.err;
  }
  const uint32_t size = header_size_ + spec_.options.blocksize_bytes * spec_.options.objectsize_num_blocks;
  if (::fallocate(fd.value.get(), 0, 0, size) != 0) {
    Error err = Error::FromErrno("fallocate", errno);
    RUXO_MLOGF(*logutil_, "ERR: create_new_object_file: Fallocate %s with bytes (%u) failed: %s\n",
               obj.path.c_str(), size, err.c_str());
  }
  obj.file = std::move(fd.value);
  if (::lseek(obj.file.get(), header_size_, SEEK_SET) < 0) {
    Error err = Error::FromErrno("seek", errno);
    RUXO_MLOGF(*logutil_, "ERR: create_new_object_file: Seek(%s) past header bytes (%u) failed: %s\n",
               obj.path.c_str(), header_size_, err.c_str());
    RemoveUnusedObjectFile(obj);
    return err;
  }
  obj.blocknums.reserve(spec_.options.objectsize_num_blocks);
  return obj;
}

void OffloadPipeline::PreCreateObjectFiles() {
  while (!stop_pre_creation_.load()) {
    Result<ObjectfileData> obj = CreateObjectFile();
    if (!obj.ok()) {
      RUXO_MLOGF(*logutil_, "ERR: Failed to create new object file data, reason (%s)\n",
                 obj.err.c_str());
      // Kept for the flush thread's error, which would otherwise not say why
      // (a descriptor shortage, a full disk).
      precreate_error_.SetIfFirst(obj.err);
      ready_object_files_->Close();
      return;
    }
    if (!ready_object_files_->Push(std::move(obj.value))) {
      RemoveUnusedObjectFile(obj.value);
      return;
    }
  }
  RUXO_LOGF(*logger_, "INFO: create_new_object_file_data: exiting...\n");
  ready_object_files_->Close();
}

void OffloadPipeline::FlushDirtyBlocks() {
  std::vector<BlockData> batch;
  batch.reserve(kFlushBatch);
  while (dirty_blocks_.PopMany(kFlushBatch, batch)) {
    // Each wake-up of this thread costs the writer a futex call; after a
    // thin hand-off, wait a moment so the next one carries more entries.
    // Not with a small queue: the writer would fill it and wait out the pause.
    if (batch.size() < kThinBatch && dirty_blocks_.Capacity() >= 4 * kThinBatch) {
      std::this_thread::sleep_for(kThinBatchPause);
    }
    for (BlockData& blockdata : batch) {
      if (blockdata.blocknum == 0) continue;
      if (Error err = FlushBlock(blockdata); err) {
        RUXO_MLOGF(*logutil_, "ERR: flush_dirty_blocks_to_files failed, error: (%s)\n", err.c_str());
        counters_.RecordPipelineFailure(err);
        ledger_.DropQueued(blockdata.blocknum);
      }
    }
  }
  // Without a close queue (a construction that failed before the offload
  // threads started) there is nothing to hand over or wait for.
  if (spec_.IsRestore() || !full_object_files_) {
    flush_done_.Done();
    RUXO_LOGF(*logger_, "INFO: flush_dirty_blocks_to_files() is done.\n");
    return;
  }
  if (open_object_) {
    RUXO_LOGF(*logger_, "INFO: Adding objfile_data to the channel...\n");
    full_object_files_->Push(std::move(*open_object_));
    open_object_.reset();
  }
  RUXO_LOGF(*logger_, "INFO: Closing object file close and offload channel...\n");
  full_object_files_->Close();
  RUXO_LOGF(*logger_, "INFO: Waiting for object file close thread to exit...\n");
  close_done_.Wait();
  RUXO_LOGF(*logger_, "INFO: object file close thread exited...\n");
  flush_done_.Done();
  RUXO_LOGF(*logger_, "INFO: flush_dirty_blocks_to_files() is done.\n");
}

Error OffloadPipeline::FlushBlock(BlockData& blockdata) {
  if (spec_.IsRestore()) {
    if (Error err = clone_.WriteBlocks(blockdata.data.data, blocksize_, blockdata.blocknum, 1);
        err) {
      return err;
    }
    ledger_.DropQueued(blockdata.blocknum);
    return {};
  }
  if (!open_object_) {
    const auto limit = static_cast<int32_t>(spec_.options.diskcache_num_objects);
    if (spec_.options.enforce_offload_disk_cache && counters_.staged_object_files() >= limit) {
      counters_.RecordFlushError(Error::New("Reached maximum object files limit"));
      RUXO_MLOGF(*logutil_,
                 "ERR: _flush_dirty_blocks_to_files: Reached maximum object files limit of %d\n",
                 limit);
    }
    std::optional<ObjectfileData> next = ready_object_files_->Pop();
    if (!next) {
      counters_.CountDiskCacheError();
      const Error cause = precreate_error_.Get();
      if (cause) return cause.Wrap("Error in creating new object file data: ");
      return Error::New("Error in creating new object file data");
    }
    open_object_ = std::move(next);
  }
  counters_.CountProcessed(spec_.options.blocksize_bytes);
  open_object_->blocknums.push_back(blockdata.blocknum);
  if (open_object_->blocknums.size() >= spec_.options.objectsize_num_blocks) {
    full_object_files_->Push(std::move(*open_object_));
    open_object_.reset();
  }
  return {};
}

void OffloadPipeline::CloseObjectFiles() {
  // Data goes into up to kObjectWritesInFlight files at once; each object is
  // recorded only after every object before it, so the block map file, the
  // record index and the uploads see the objects in the order they filled.
  OrderedJobs<ObjectfileData> writes(
      "ruxo-write", kObjectWritesInFlight,
      [this](ObjectfileData& obj) { return WriteObjectFile(obj); },
      [this](ObjectfileData& obj, Error written) {
        if (Error err = RecordObjectFile(obj, std::move(written)); err) {
          RUXO_MLOGF(*logutil_,
                     "ERR: failed, close_and_offload_object_file failed, error: (%s)\n",
                     err.c_str());
          counters_.RecordPipelineFailure(err);
        }
      });
  while (true) {
    std::optional<ObjectfileData> obj =
        writes.Empty() ? full_object_files_->Pop() : full_object_files_->TryPop();
    if (!obj) {
      // Nothing new yet: record the oldest write rather than wait.
      if (!writes.FinishOldest()) break;
      continue;
    }
    if (obj->blocknums.empty()) {
      RUXO_LOGF(*logger_, "INFO: No blocks for the object file\n");
      RemoveUnusedObjectFile(*obj);
      continue;
    }
    writes.Start(std::move(*obj));
  }
  RUXO_LOGF(*logger_, "INFO: Closing object files channel...\n");
  if (closed_object_files_) closed_object_files_->Close();
  RUXO_LOGF(*logger_, "INFO: Waiting for all offload threads to exit...\n");
  uploads_done_.Wait();
  RUXO_LOGF(*logger_, "INFO: all offload threads exited...\n");
  close_done_.Done();
  RUXO_LOGF(*logger_, "INFO: close_and_offload_object_files() is done.\n");
}

Error OffloadPipeline::RecordObjectFile(ObjectfileData& objfile, Error written) {
  if (written) return written;
  const std::vector<uint64_t>& blocks = objfile.blocknums;
  ledger_.HandOver(spec_.backend.objectdir, objfile.uuid, blocks,
                   std::span<const uint32_t>(block_offsets_).first(blocks.size()));
  blockmap::ObjectInfo info;
  info.object_id = objfile.uuid;
  info.total_num_blocks = static_cast<uint32_t>(blocks.size());
  info.used_num_blocks = static_cast<uint32_t>(blocks.size());
  info.object_dir = spec_.backend.objectdir;
  info.owned = true;
  info.used_blocks = blocks;
  info.FillBitmap(static_cast<uint32_t>(blocks.size()), 1);
  if (Result<size_t> put = block_map_writer_->WriteObject(info); !put.ok()) {
    RUXO_MLOGF(*logutil_, "ERR: Writing info to blockmap file failed: %s\n", put.err.c_str());
    return put.err;
  }
  if (Error err = index_.PutObject(objectdir_pointer_, objfile.uuid, blocks, blocksize_); err) {
    RUXO_MLOGF(*logutil_, "ERR: Writing info to index file failed: %s\n", err.c_str());
    return err;
  }
  if (!fileobjects()) {
    closed_object_files_->Push(std::move(objfile));
    return {};
  }
  // A local object is complete once indexed, and the index now answers for
  // its blocks with the same file and offsets; dropping the staged locations
  // keeps memory bounded on long-running devices.
  ledger_.DropStaged(blocks);
  return {};
}

Error OffloadPipeline::WriteObjectFile(ObjectfileData& objfile) {
  std::vector<uint64_t>& blocks = objfile.blocknums;
  std::sort(blocks.begin(), blocks.end());
  const std::vector<BytesView> newest = ledger_.NewestQueued(blocks);
  std::vector<iovec> iov(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (newest[i].data == nullptr || newest[i].size != blocksize_) {
      counters_.CountDiskCacheError();
      return Error::Format("ERR: Write() didn't write expected number of bytes, n: %zu, block size: %u\n",
                           newest[i].data == nullptr ? size_t{0} : newest[i].size, blocksize_);
    }
    iov[i] = iovec{const_cast<uint8_t*>(newest[i].data), blocksize_};
  }
  if (Error err = PwritevFull(objfile.file.get(), iov.data(), static_cast<int>(iov.size()),
                              header_size_);
      err) {
    counters_.CountDiskCacheError();
    return err;
  }
  (void)objfile.file.Close();
  counters_.CountObjectFileWritten();
  return {};
}

void OffloadPipeline::UploadObjectFiles(int thread_num) {
  while (std::optional<ObjectfileData> obj = closed_object_files_->Pop()) {
    if (abort_.load()) {
      counters_.stats().num_skipped_object_uploads.fetch_add(1);
      continue;
    }
    if (Error err = UploadObjectFile(*obj); err) {
      RUXO_MLOGF(*logutil_, "ERR: offload_object_files: writing to cloud error\n");
      counters_.RecordPipelineFailure(err);
      continue;
    }
    ledger_.DropStaged(obj->blocknums);
    (void)::unlink(obj->path.c_str());
    counters_.CountObjectUploaded();
  }
  uploads_done_.Done();
  RUXO_LOGF(*logger_, "INFO: %d: offload_object_files() is done.", thread_num);
}

Error OffloadPipeline::UploadObjectFile(const ObjectfileData& objfile) {
  const std::string object_path =
      PathJoin({spec_.backend.objectroot, spec_.backend.objectdir, objfile.id});
  if (Error err = blockobject::WriteHeaderAndTruncate(objfile.path, objfile.id,
                                                      spec_.backend.objectdir, objfile.blocknums,
                                                      spec_.options.objectsize_num_blocks, blocksize_);
      err) {
    RUXO_MLOGF(*logutil_, "ERR: Object header write failed, objectPath: %s, File: %s, reason: %s\n",
               object_path.c_str(), objfile.path.c_str(), err.c_str());
    return err;
  }
  return cloudio_util_->UploadFile(objfile.path, object_path);
}

}  // namespace ruxo::brevon

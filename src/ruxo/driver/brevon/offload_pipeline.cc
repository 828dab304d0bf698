// The offload pipeline: the flush thread assigns queued blocks to the current
// object file, the close thread writes a full object's blocks, records it in
// the binary block map file and the record index, and the upload threads
// give it its header and store it. Pre-creation keeps object files ready.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cloudio/cloudio_util.h"
#include "common/fileio.h"
#include "common/ordered_jobs.h"
#include "logutil/log_util.h"
#include "ruxo/blockmap/object_info.h"
#include "ruxo/blockobject/object_header.h"
#include "ruxo/driver/brevon/block_cache.h"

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
}  // namespace

Result<ObjectfileData> BlockCache::_create_new_object_file_data() {
  ObjectfileData obj;
  obj.objectUuid = Uuid::NewRandom();
  obj.objectId = obj.objectUuid.String();
  obj.objectfname = local_object_path(obj.objectUuid);
  Result<UniqueFd> fd = OpenFile(obj.objectfname, O_RDWR | O_CREAT, 0755);
  if (!fd.ok()) {
    RUXO_MLOGF(*logutil, "ERR: create_new_object_file: Open(%s) failed: %s\n",
               obj.objectfname.c_str(), fd.err.c_str());
    return fd.err;
  }
  const uint32_t size = header_size_ + spec.options.blocksize_bytes * spec.options.objectsize_num_blocks;
  if (::fallocate(fd.value.get(), 0, 0, size) != 0) {
    Error err = Error::FromErrno("fallocate", errno);
    RUXO_MLOGF(*logutil, "ERR: create_new_object_file: Fallocate %s with bytes (%u) failed: %s\n",
               obj.objectfname.c_str(), size, err.c_str());
  }
  if (::lseek(fd.value.get(), header_size_, SEEK_SET) < 0) {
    Error err = Error::FromErrno("seek", errno);
    RUXO_MLOGF(*logutil, "ERR: create_new_object_file: Seek(%s) past header bytes (%u) failed: %s\n",
               obj.objectfname.c_str(), header_size_, err.c_str());
    return err;
  }
  obj.objectfile = std::move(fd.value);
  obj.objectfile_blocknums.reserve(spec.options.objectsize_num_blocks);
  return obj;
}

void BlockCache::create_new_object_file_data() {
  while (!stop_object_file_data_gen.load()) {
    Result<ObjectfileData> obj = _create_new_object_file_data();
    if (!obj.ok()) {
      RUXO_MLOGF(*logutil, "ERR: Failed to create new object file data, reason (%s)\n",
                 obj.err.c_str());
      // Kept for the flush thread's error, which would otherwise not say why
      // (a descriptor shortage, a full disk).
      precreate_error.SetIfFirst(obj.err);
      object_file_data_chan->Close();
      return;
    }
    if (!object_file_data_chan->Push(std::move(obj.value))) return;
  }
  RUXO_LOGF(*logger, "INFO: create_new_object_file_data: exiting...\n");
  object_file_data_chan->Close();
}

void BlockCache::flush_dirty_blocks_to_files() {
  std::vector<BlockData> batch;
  batch.reserve(kFlushBatch);
  while (dirty_blocks_chan->PopMany(kFlushBatch, batch)) {
    // Each wake-up of this thread costs the writer a futex call; after a
    // thin hand-off, wait a moment so the next one carries more entries.
    // Not with a small queue: the writer would fill it and wait out the pause.
    if (batch.size() < kThinBatch && dirty_blocks_chan->Capacity() >= 4 * kThinBatch) {
      std::this_thread::sleep_for(kThinBatchPause);
    }
    for (BlockData& blockdata : batch) {
      if (blockdata.blocknum == 0) continue;
      if (Error err = _flush_dirty_blocks_to_files(blockdata); err) {
        RUXO_MLOGF(*logutil, "ERR: flush_dirty_blocks_to_files failed, error: (%s)\n", err.c_str());
        RecordPipelineFailure(err);
        remove_block_from_queue_map(blockdata.blocknum, true);
      }
    }
  }
  // Without a close queue (a construction that failed before the offload
  // threads started) there is nothing to hand over or wait for.
  if (op_restore || !close_and_offload_chan) {
    Flush_wg.Done();
    RUXO_LOGF(*logger, "INFO: flush_dirty_blocks_to_files() is done.\n");
    return;
  }
  if (objfile_data) {
    RUXO_LOGF(*logger, "INFO: Adding objfile_data to the channel...\n");
    close_and_offload_chan->Push(std::move(*objfile_data));
    objfile_data.reset();
  }
  RUXO_LOGF(*logger, "INFO: Closing object file close and offload channel...\n");
  close_and_offload_chan->Close();
  RUXO_LOGF(*logger, "INFO: Waiting for object file close thread to exit...\n");
  ObjectfileClose_wg.Wait();
  RUXO_LOGF(*logger, "INFO: object file close thread exited...\n");
  Flush_wg.Done();
  RUXO_LOGF(*logger, "INFO: flush_dirty_blocks_to_files() is done.\n");
}

Error BlockCache::_flush_dirty_blocks_to_files(BlockData& blockdata) {
  if (op_restore) {
    if (Error err = flush_block_to_clone_file(blockdata); err) return err;
    remove_block_from_queue_map(blockdata.blocknum, true);
    return {};
  }
  if (!objfile_data) {
    const auto limit = static_cast<int32_t>(spec.options.diskcache_num_objects);
    if (spec.options.enforce_offload_disk_cache && num_disk_cache_objectfiles.load() >= limit) {
      RecordFlushError(Error::New("Reached maximum object files limit"));
      RUXO_MLOGF(*logutil,
                 "ERR: _flush_dirty_blocks_to_files: Reached maximum object files limit of %d\n",
                 limit);
    }
    std::optional<ObjectfileData> next = object_file_data_chan->Pop();
    if (!next) {
      disk_cache_errors.fetch_add(1);
      const Error cause = precreate_error.Get();
      if (cause) return cause.Wrap("Error in creating new object file data: ");
      return Error::New("Error in creating new object file data");
    }
    objfile_data = std::move(next);
  }
  processed_data.fetch_add(spec.options.blocksize_bytes);
  objfile_data->objectfile_blocknums.push_back(blockdata.blocknum);
  if (objfile_data->objectfile_blocknums.size() >= spec.options.objectsize_num_blocks) {
    close_and_offload_chan->Push(std::move(*objfile_data));
    objfile_data.reset();
  }
  return {};
}

Error BlockCache::flush_block_to_clone_file(const BlockData& blockdata) {
  const uint64_t offset = (blockdata.blocknum - 1) * uint64_t{blocksize};
  if (Error err = PwriteFull(clonedataf.get(), blockdata.data.data, blocksize,
                             static_cast<off_t>(offset));
      err) {
    RUXO_MLOGF(*logutil, "ERR: Writing to clone data file failed, offset: %llu\n", ull(offset));
    return err;
  }
  std::lock_guard lock(cloneblocks_lock);
  cloneblocks.insert(blockdata.blocknum);
  return {};
}

void BlockCache::remove_block_from_queue_map(uint64_t blocknum, bool take_lock) {
  std::unique_lock<std::shared_mutex> lock;
  if (take_lock) lock = std::unique_lock(qblocks_lock);
  auto it = blocks_in_q.find(blocknum);
  if (it == blocks_in_q.end()) return;
  if (it->second.size() <= 1) {
    blocks_in_q.erase(it);
  } else {
    it->second.pop_front();
  }
}

void BlockCache::close_and_offload_object_files() {
  // Data goes into up to kObjectWritesInFlight files at once; each object is
  // recorded only after every object before it, so the block map file, the
  // record index and the uploads see the objects in the order they filled.
  OrderedJobs<ObjectfileData> writes(
      "ruxo-write", kObjectWritesInFlight,
      [this](ObjectfileData& obj) { return write_blocks_to_object_file(obj); },
      [this](ObjectfileData& obj, Error written) {
        if (Error err = close_and_offload_object_file(obj, std::move(written)); err) {
          RUXO_MLOGF(*logutil,
                     "ERR: failed, close_and_offload_object_file failed, error: (%s)\n",
                     err.c_str());
          RecordPipelineFailure(err);
        }
      });
  while (true) {
    std::optional<ObjectfileData> obj =
        writes.Empty() ? close_and_offload_chan->Pop() : close_and_offload_chan->TryPop();
    if (!obj) {
      // Nothing new yet: record the oldest write rather than wait.
      if (!writes.FinishOldest()) break;
      continue;
    }
    if (obj->objectfile_blocknums.empty()) {
      RUXO_LOGF(*logger, "INFO: No blocks for the object file\n");
      continue;
    }
    writes.Start(std::move(*obj));
  }
  RUXO_LOGF(*logger, "INFO: Closing object files channel...\n");
  if (object_files_chan) object_files_chan->Close();
  RUXO_LOGF(*logger, "INFO: Waiting for all offload threads to exit...\n");
  Offload_wg.Wait();
  RUXO_LOGF(*logger, "INFO: all offload threads exited...\n");
  ObjectfileClose_wg.Done();
  RUXO_LOGF(*logger, "INFO: close_and_offload_object_files() is done.\n");
}

Error BlockCache::close_and_offload_object_file(ObjectfileData& objfile, Error written) {
  if (written) return written;
  const std::vector<uint64_t>& blocks = objfile.objectfile_blocknums;
  {
    std::unique_lock lock(bod_lock);
    for (size_t i = 0; i < blocks.size(); ++i) {
      blocks_in_offload_diskcache[blocks[i]].push_back(
          blockmap::BlockLocation{spec.backend.objectdir, objfile.objectUuid, block_offsets[i]});
    }
  }
  {
    std::unique_lock lock(qblocks_lock);
    for (uint64_t b : blocks) remove_block_from_queue_map(b, false);
  }
  blockmap::ObjectInfo info;
  info.object_id = objfile.objectUuid;
  info.total_num_blocks = static_cast<uint32_t>(blocks.size());
  info.used_num_blocks = static_cast<uint32_t>(blocks.size());
  info.object_dir = spec.backend.objectdir;
  info.owned = true;
  info.used_blocks = blocks;
  info.FillBitmap(static_cast<uint32_t>(blocks.size()), 1);
  if (Result<size_t> written = compact_bmap_writer->WriteObject(info); !written.ok()) {
    RUXO_MLOGF(*logutil, "ERR: Writing info to blockmap file failed: %s\n", written.err.c_str());
    return written.err;
  }
  Error put;
  {
    std::lock_guard lock(bmap_lock);
    put = bmap->PutObject(objectDirPointer, objfile.objectUuid, blocks, blocksize);
  }
  if (put) {
    RUXO_MLOGF(*logutil, "ERR: Writing info to index file failed: %s\n", put.c_str());
    return put;
  }
  if (!fileobjects()) {
    object_files_chan->Push(std::move(objfile));
    return {};
  }
  // A local object is complete once indexed, and the index now answers for
  // its blocks with the same file and offsets; dropping the staged locations
  // keeps memory bounded on long-running devices.
  drop_staged_locations(blocks);
  return {};
}

void BlockCache::drop_staged_locations(std::span<const uint64_t> blocks) {
  std::unique_lock lock(bod_lock);
  for (uint64_t b : blocks) {
    auto it = blocks_in_offload_diskcache.find(b);
    if (it == blocks_in_offload_diskcache.end()) continue;
    if (it->second.size() <= 1) {
      blocks_in_offload_diskcache.erase(it);
    } else {
      it->second.erase(it->second.begin());
    }
  }
}

Error BlockCache::write_blocks_to_object_file(ObjectfileData& objfile) {
  std::vector<uint64_t>& blocks = objfile.objectfile_blocknums;
  std::sort(blocks.begin(), blocks.end());
  std::vector<BytesView> newest(blocks.size());
  {
    std::shared_lock lock(qblocks_lock);
    for (size_t i = 0; i < blocks.size(); ++i) {
      auto it = blocks_in_q.find(blocks[i]);
      if (it != blocks_in_q.end() && !it->second.empty()) newest[i] = it->second.back();
    }
  }
  std::vector<iovec> iov(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (newest[i].data == nullptr || newest[i].size != blocksize) {
      disk_cache_errors.fetch_add(1);
      return Error::Format("ERR: Write() didn't write expected number of bytes, n: %zu, block size: %u\n",
                           newest[i].data == nullptr ? size_t{0} : newest[i].size, blocksize);
    }
    iov[i] = iovec{const_cast<uint8_t*>(newest[i].data), blocksize};
  }
  if (Error err = PwritevFull(objfile.objectfile.get(), iov.data(), static_cast<int>(iov.size()),
                              header_size_);
      err) {
    disk_cache_errors.fetch_add(1);
    return err;
  }
  (void)objfile.objectfile.Close();
  num_disk_cache_objectfiles.fetch_add(1);
  num_objectfiles.fetch_add(1);
  return {};
}

void BlockCache::offload_object_files(int thread_num) {
  while (std::optional<ObjectfileData> obj = object_files_chan->Pop()) {
    if (abort.load()) {
      stats.num_skipped_object_uploads.fetch_add(1);
      continue;
    }
    if (Error err = write_file_to_cloud(obj->objectfname, obj->objectId, obj->objectfile_blocknums);
        err) {
      RUXO_MLOGF(*logutil, "ERR: offload_object_files: writing to cloud error\n");
      RecordPipelineFailure(err);
      continue;
    }
    drop_staged_locations(obj->objectfile_blocknums);
    (void)::unlink(obj->objectfname.c_str());
    num_uploaded_objects.fetch_add(1);
    num_disk_cache_objectfiles.fetch_sub(1);
  }
  Offload_wg.Done();
  RUXO_LOGF(*logger, "INFO: %d: offload_object_files() is done.", thread_num);
}

Error BlockCache::write_file_to_cloud(const std::string& objfname, const std::string& objectId,
                                      std::span<const uint64_t> blocks) {
  const std::string objectPath =
      PathJoin({spec.backend.objectroot, spec.backend.objectdir, objectId});
  if (Error err = blockobject::WriteHeaderAndTruncate(objfname, objectId, spec.backend.objectdir,
                                                      blocks, spec.options.objectsize_num_blocks,
                                                      blocksize);
      err) {
    RUXO_MLOGF(*logutil, "ERR: Object header write failed, objectPath: %s, File: %s, reason: %s\n",
               objectPath.c_str(), objfname.c_str(), err.c_str());
    return err;
  }
  return cloudioutil->UploadFile(objfname, objectPath);
}

}  // namespace ruxo::brevon

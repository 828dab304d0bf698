// Closing a block cache: refuse new I/O, hand dirty special blocks to the
// pipeline (unless aborting), drain every queued block into object files,
// finish or skip the uploads, then close the index, the block map file and
// the clone data file, and stop the download handler.
#include <unistd.h>

#include <algorithm>

#include "logutil/log_util.h"
#include "ruxo/driver/brevon/block_cache.h"
#include "ruxo/driver/brevon/download_handler.h"

namespace ruxo::brevon {

void BlockCache::flush_special_blocks() {
  std::vector<BlockData> dirty;
  {
    std::lock_guard lock(special_blocks_lock);
    RUXO_LOGF(*logger, "INFO: Number of entries in special blocks cache: %zu",
              special_blocks.size());
    for (const auto& [blocknum, block] : special_blocks) {
      if (block.dirty) dirty.push_back(BlockData{blocknum, block.data.View()});
    }
  }
  RUXO_LOGF(*logger, "INFO: Number of dirty special blocks: %zu", dirty.size());
  std::sort(dirty.begin(), dirty.end(),
            [](const BlockData& a, const BlockData& b) { return a.blocknum < b.blocknum; });
  RUXO_LOGF(*logger, "INFO: Adding special blocks to the channel...");
  add_blocks_to_channel(dirty);
}

Error BlockCache::Close(bool abort_close) {
  // From here on reads, writes, read-ahead and unmap are refused; only the
  // first of concurrent or repeated closes goes on.
  if (!io_gate.Shut()) return Error::New("block cache is already closed");
  // Set before the wait below: a write inside may wait on a full queue
  // behind uploads, which an abort makes give up.
  abort.store(abort_close);
  // Calls already inside finish before anything is torn down.
  io_gate.Drain();
  {
    std::lock_guard lock(special_blocks_lock);
    stats.num_special_cache_entries.store(special_blocks.size());
  }
  if (abort_close) {
    RUXO_LOGF(*logger, "INFO: Will not flush special blocks\n");
  } else {
    flush_special_blocks();
  }
  RUXO_LOGF(*logger, "INFO: Adding dummy block to dirty blocks channel...\n");
  dirty_blocks_chan->Push(BlockData{});
  RUXO_LOGF(*logger, "INFO: Added dummy block...\n");
  RUXO_LOGF(*logger, "INFO: Closing dirty blocks channel...\n");
  dirty_blocks_chan->Close();
  RUXO_LOGF(*logger, "INFO: Waiting for flush thread to exit...\n");
  Flush_wg.Wait();
  RUXO_LOGF(*logger, "INFO: flush thread exited...\n");

  if (object_file_data_chan) {
    RUXO_LOGF(*logger, "INFO: Forcing new object file thread to exit...\n");
    stop_pre_creation();
  }
  RUXO_LOGF(*logger, "INFO: number of uploaded objects: %llu, flush errors: %llu, disk cache errors: %llu\n",
            static_cast<unsigned long long>(num_uploaded_objects.load()),
            static_cast<unsigned long long>(flush_errors.load()),
            static_cast<unsigned long long>(disk_cache_errors.load()));
  RUXO_LOGF(*logger, "INFO: Stopping timer thread...\n");
  stat_thread_done_chan.TryPush(true);

  // A close that leaves data outside the object store says so; an abort
  // gives the uploads up on purpose.
  Error result = abort_close ? Error() : pipeline_failure();
  if (result) RUXO_LOGF(*logger, "%s\n", result.c_str());
  RUXO_LOGF(*logger, "INFO: Closing DB blockmap file...\n");
  {
    std::lock_guard lock(bmap_lock);
    if (Error err = bmap->Close(); err) {
      RUXO_LOGF(*logger, "ERR: Closing DB blockmap file failed, reason: %s\n", err.c_str());
      result = err;
    } else if (Error err = index_marker.Release(); err) {
      // The next device would refuse an index that is complete.
      RUXO_LOGF(*logger, "ERR: Removing the open marker of the DB blockmap file failed, reason: %s\n",
                err.c_str());
      result = err;
    }
  }
  if (!op_restore && compact_bmap_writer) {
    RUXO_LOGF(*logger, "INFO: Closing compact blockmap file...\n");
    if (Error err = compact_bmap_writer->Close(); err) result = err;
  }
  if (op_restore) (void)clonedataf.Close();
  RUXO_LOGF(*logger, "INFO: Closing download handler...\n");
  if (downloadHandler) downloadHandler->Close();
  JoinWorkers();
  return result;
}

Error BlockCache::pipeline_failure() const {
  const uint64_t failures = pipeline_failures.load();
  // "fileobjects" files stay where they are by design; a staged file counts
  // until its upload removes it.
  const int32_t staged = fileobjects() ? 0 : num_disk_cache_objectfiles.load();
  if (failures == 0 && staged <= 0) return {};
  const std::string counted = StringPrintf(
      "%llu failures of the offload pipeline were counted (first: %s)",
      static_cast<unsigned long long>(failures), first_pipeline_failure.Text().c_str());
  if (fileobjects()) {
    return Error::Format("ERR: %s; the object files are kept in %s", counted.c_str(),
                         PathJoin({spec.backend.objectroot, spec.backend.objectdir}).c_str());
  }
  return Error::Format(
      "ERR: %d of %llu objects failed to reach the object store and %s; the object files are "
      "kept in %s",
      std::max(staged, 0), static_cast<unsigned long long>(num_objectfiles.load()), counted.c_str(),
      spec.metadata.object_staging_dir.c_str());
}

void BlockCache::stop_pre_creation() {
  stop_object_file_data_gen.store(true);
  // Taking the ready files makes room, so a waiting pre-creation thread
  // sees the stop request; the files stay on disk, never filled.
  while (std::optional<ObjectfileData> obj = object_file_data_chan->Pop()) {
    (void)obj->objectfile.Close();
  }
  precreate_thread.Join();
}

void BlockCache::JoinWorkers() {
  flush_thread.Join();
  close_thread.Join();
  for (WorkerThread& t : upload_threads) t.Join();
  precreate_thread.Join();
  stats_thread.Join();
}

void BlockCache::StopWorkers() {
  // Used when a construction fails part-way: every queue that exists is
  // ended so its threads leave, and the index lock is released.
  stat_thread_done_chan.Close();
  if (dirty_blocks_chan) dirty_blocks_chan->Close();
  flush_thread.Join();
  if (close_and_offload_chan) close_and_offload_chan->Close();
  close_thread.Join();
  if (object_files_chan) object_files_chan->Close();
  if (object_file_data_chan) stop_pre_creation();
  if (downloadHandler) downloadHandler->Close();
  JoinWorkers();
  if (bmap && bmap->Close().ok()) (void)index_marker.Release();
  bmap.reset();
  if (compact_bmap_writer) (void)compact_bmap_writer->Close();
  (void)clonedataf.Close();
  for (const std::string& path : made_files) (void)::unlink(path.c_str());
}

}  // namespace ruxo::brevon

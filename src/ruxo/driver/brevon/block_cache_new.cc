// Building a block cache and attaching its cloud I/O utility.
#include <fcntl.h>

#include <algorithm>

#include "cloudio/cloudio_util.h"
#include "logutil/log_util.h"
#include "objectio/file_io.h"
#include "ruxo/blockmap/record_index.h"
#include "ruxo/blockobject/object_header.h"
#include "ruxo/driver/brevon/block_cache.h"
#include "ruxo/driver/brevon/download_handler.h"
#include "ruxo/driver/brevon/index_open_marker.h"
#include "ruxo/driver/brevon/opspec_limits.h"

namespace ruxo::brevon {

namespace {

// Blocks per object cache chunk and chunks in the cache, by direction.
struct CacheGeometry {
  uint32_t chunk_blocks = 0;
  uint32_t cache_chunks = 0;
};

CacheGeometry CacheGeometryOf(const OpSpec& spec) {
  const Options& o = spec.options;
  CacheGeometry g;
  g.chunk_blocks = spec.IsRestore() ? o.restore_chunk_size : o.offload_chunk_size;
  const uint32_t cache_blocks = spec.IsRestore() ? o.restore_cache_blocks : o.offload_cache_blocks;
  if (g.chunk_blocks != 0) g.cache_chunks = cache_blocks / g.chunk_blocks;
  return g;
}

// Checked before the block cache makes any file; the object cache file that
// validation made is removed again by the failing creation.
Error CheckGeometry(const OpSpec& spec) {
  const Options& o = spec.options;
  const CacheGeometry g = CacheGeometryOf(spec);
  if (g.chunk_blocks == 0) {
    return Error::New(spec.IsRestore() ? "ERR: 'restore_chunk_size' must be at least 1"
                                       : "ERR: 'offload_chunk_size' must be at least 1");
  }
  if (g.cache_chunks == 0) {
    return Error::Format("ERR: the object cache must hold at least one chunk of %u blocks",
                         g.chunk_blocks);
  }
  const uint64_t object_file_size = uint64_t{blockobject::GetHeaderSize(o.objectsize_num_blocks)} +
                                    uint64_t{o.blocksize_bytes} * o.objectsize_num_blocks;
  if (o.blocksize_bytes == 0 || o.objectsize_num_blocks == 0 || object_file_size >= (uint64_t{1} << 32)) {
    return Error::Format("ERR: an object file of %u blocks of %u bytes must stay below 4 GiB",
                         o.objectsize_num_blocks, o.blocksize_bytes);
  }
  if (o.cachesize_num_blocks <= 0) return Error::New("ERR: 'cachesize_num_blocks' must be at least 1");
  return {};
}

// Starts a thread whose end `group` waits for; counted before the start so
// that no wait passes early, and taken off again when it never started.
Error StartCounted(WorkerThread& thread, WaitGroup& group, std::string_view name,
                   std::function<void()> body) {
  group.Add();
  Error err = thread.Start(name, std::move(body));
  if (err) group.Done();
  return err;
}

// Only hints: a reservation larger than this grows as the entries come.
constexpr size_t kMaxReservedEntries = size_t{1} << 20;

size_t ReserveHint(uint64_t entries) {
  return static_cast<size_t>(std::min<uint64_t>(entries, kMaxReservedEntries));
}

// Built from the merged ranges, so that overlapping ranges cost no more than
// the blocks they name (validation bounds those).
std::unordered_set<uint64_t> init_special_block_numbers(const OpSpec& spec) {
  const std::vector<BlockSpan> spans = MergeBlockRanges(spec.special_blocks);
  std::unordered_set<uint64_t> numbers;
  numbers.reserve(std::max<size_t>(
      ReserveHint(CountBlocks(spans)),
      8912896 / std::max<uint32_t>(spec.options.blocksize_bytes, 1)));
  for (const BlockSpan& s : spans) {
    for (uint64_t b = s.first;; ++b) {
      numbers.insert(b);
      if (b == s.last) break;
    }
  }
  return numbers;
}

Error BuildBlockCache(BlockCache& bc, const OpSpec& spec) {
  const Options& o = spec.options;
  bc.size = o.cachesize_num_blocks;
  bc.blocksize = o.blocksize_bytes;
  bc.header_size_ = blockobject::GetHeaderSize(o.objectsize_num_blocks);
  bc.block_offsets.resize(o.objectsize_num_blocks);
  for (uint32_t i = 0; i < o.objectsize_num_blocks; ++i) bc.block_offsets[i] = i * o.blocksize_bytes;

  bc.special_block_numbers = init_special_block_numbers(spec);
  bc.stats.num_special_cache_entries.store(bc.special_block_numbers.size());
  RUXO_LOGF(*bc.logger, "INFO: Total number of special blocks: %zu\n",
            bc.special_block_numbers.size());
  bc.special_blocks.reserve(bc.special_block_numbers.size());

  const Metadata& m = spec.metadata;
  Result<std::unique_ptr<blockmap::RecordIndex>> index = blockmap::OpenRecordIndex(
      m.db_blockmap_file, m.sparse_blockmap_file, spec.IsRestore(), o.blocksize_bytes,
      o.objectsize_num_blocks, static_cast<int>(o.cloud_records_to_cache),
      static_cast<int>(o.cloud_records_to_flush));
  if (!index.ok()) {
    RUXO_LOGF(*bc.logger, "ERR: Opening Sparse blockmap file and its db (%s, %s) failed, reason: (%s)\n",
              m.sparse_blockmap_file.c_str(), m.db_blockmap_file.c_str(), index.err.c_str());
    return index.err;
  }
  RUXO_LOGF(*bc.logger, "INFO: Opened Sparse blockmap file and its db (%s, %s) succeeded\n",
            m.sparse_blockmap_file.c_str(), m.db_blockmap_file.c_str());
  bc.bmap = std::move(index.value);
  // An index a device left open is refused before anything is written; an
  // offload device marks it open until its clean close.
  Result<IndexOpenMarker> marker =
      spec.IsRestore() ? Result<IndexOpenMarker>(IndexOpenMarker::RefuseLeftOpen(
                             m.db_blockmap_file, m.sparse_blockmap_file))
                       : IndexOpenMarker::Claim(m.db_blockmap_file, m.sparse_blockmap_file,
                                                IndexOpener{m.blockmap_file, o.blocksize_bytes,
                                                            o.objectsize_num_blocks});
  if (!marker.ok()) {
    RUXO_LOGF(*bc.logger, "%s\n", marker.err.c_str());
    return marker.err;
  }
  bc.index_marker = std::move(marker.value);

  if (spec.IsRestore()) {
    bc.op_restore = true;
    // Made exclusively first, so that only a file this construction made is
    // removed again when it fails.
    Result<UniqueFd> clone = OpenFile(spec.clonedatafile, O_RDWR | O_CREAT | O_EXCL, 0755);
    if (clone.ok()) {
      bc.made_files.push_back(spec.clonedatafile);
    } else {
      clone = OpenFile(spec.clonedatafile, O_RDWR | O_CREAT, 0755);
    }
    if (!clone.ok()) return clone.err;
    bc.clonedataf = std::move(clone.value);
  } else {
    bc.op_restore = false;
    Result<uint32_t> dir;
    {
      std::lock_guard lock(bc.bmap_lock);
      dir = bc.bmap->AddObjectDir(spec.backend.objectdir);
    }
    if (!dir.ok()) {
      RUXO_LOGF(*bc.logger, "ERR: Setting DB blockmap object dir (%s) failed, reason: (%s)\n",
                spec.backend.objectdir.c_str(), dir.err.c_str());
      return dir.err;
    }
    bc.objectDirPointer = dir.value;
    Result<blockmap::BlockMap> header =
        blockmap::New(spec.size, o.blocksize_bytes, o.blocksize_bytes * o.objectsize_num_blocks,
                      spec.backend.objectroot, spec.backend.objectdir, 2);
    if (!header.ok()) return header.err;
    Result<blockmap::BlockMapWriter> writer = header.value.CreateWriter(m.blockmap_file);
    if (!writer.ok()) return writer.err;
    bc.made_files.push_back(m.blockmap_file);  // validation saw it absent
    bc.compact_bmap = header.value;
    bc.compact_bmap_writer.emplace(std::move(writer.value));
  }

  bc.flusherr = Error::New("Returning error because there are already flush errors...\n");
  bc.dirty_blocks_chan = std::make_unique<BoundedQueue<BlockData>>(static_cast<size_t>(o.cachesize_num_blocks));
  bc.blocks_in_q.reserve(ReserveHint(2 * static_cast<uint64_t>(o.cachesize_num_blocks)));
  bc.blocks_in_offload_diskcache.reserve(ReserveHint(uint64_t{16} * o.objectsize_num_blocks));
  if (Error err = StartCounted(bc.flush_thread, bc.Flush_wg, "ruxo-flush",
                              [&bc] { bc.flush_dirty_blocks_to_files(); });
      err) {
    return err;
  }

  // Capped where a timed wait's deadline would overflow and fire at once,
  // turning the statistics thread into a busy loop (validation refuses more).
  bc.ticker = std::chrono::seconds(std::min(o.offload_log_period_secs, kMaxOptionSecs));
  if (Error err = bc.stats_thread.Start("ruxo-statistics", [&bc] { bc.log_stats(); }); err) {
    return err;
  }

  const CacheGeometry g = CacheGeometryOf(spec);
  const DownloadHandlerOptions options = {
      .num_download_threads = o.download_num_threads,
      .num_object_cache_chunks = g.cache_chunks,
      .num_object_chunk_blocks = g.chunk_blocks,
      .num_object_blocks = o.objectsize_num_blocks,
      .block_size = o.blocksize_bytes,
  };
  Result<std::unique_ptr<DownloadHandler>> handler = NewDownloadHandler(
      spec.backend.objectroot, *bc.bmap, bc.logutil, bc.logger, m.object_cache_file, options);
  if (!handler.ok()) {
    RUXO_LOGF(*bc.logger, "ERR: NewDownloadHandler failed: %s\n", handler.err.c_str());
    return handler.err;
  }
  bc.downloadHandler = std::move(handler.value);

  if (!bc.op_restore) {
    bc.object_files_chan = std::make_unique<BoundedQueue<ObjectfileData>>(o.diskcache_num_objects);
    RUXO_LOGF(*bc.logger, "INFO: Starting %lld threads to offload object files...\n",
              static_cast<long long>(o.offload_num_threads));
    const auto uploads = static_cast<size_t>(o.offload_num_threads);
    // Counted before they start, so that no wait passes early; the ones
    // that never started are taken off again.
    bc.Offload_wg.Add(static_cast<int64_t>(uploads));
    Error started = StartWorkerThreads(bc.upload_threads, uploads, "ruxo-upload", [&bc](size_t i) {
      bc.offload_object_files(static_cast<int>(i));
    });
    for (size_t i = bc.upload_threads.size(); i < uploads; ++i) bc.Offload_wg.Done();
    if (started) return started;
    bc.object_file_data_chan = std::make_unique<BoundedQueue<ObjectfileData>>(8);
    if (Error err = bc.precreate_thread.Start("ruxo-pre-create",
                                              [&bc] { bc.create_new_object_file_data(); });
        err) {
      return err;
    }
    bc.close_and_offload_chan =
        std::make_unique<BoundedQueue<ObjectfileData>>(o.diskcache_num_objects);
    if (Error err = StartCounted(bc.close_thread, bc.ObjectfileClose_wg, "ruxo-close",
                                [&bc] { bc.close_and_offload_object_files(); });
        err) {
      return err;
    }
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<BlockCache>> NewBlockCache(
    LineLogger* logger, logutil::LogUtil* logutil,
    std::shared_ptr<const objectio::ObjectIOFactory> iofactory, const OpSpec& spec) {
  if (Error err = CheckGeometry(spec); err) return err;
  auto bc = std::make_unique<BlockCache>();
  bc->logger = logger;
  bc->logutil = logutil;
  bc->spec = spec;
  bc->iofactory = std::move(iofactory);
  if (Error err = BuildBlockCache(*bc, spec); err) {
    bc->StopWorkers();
    return err;
  }
  return bc;
}

void initCloudioUtil(BlockCache& bc) {
  const Options& o = bc.spec.options;
  const cloudio::Options options = {
      .num_read_attempts = o.cloud_num_read_attempts,
      .num_write_attempts = o.cloud_num_write_attempts,
      .read_retry_interval_secs = o.cloud_read_retry_interval_secs,
      .write_retry_interval_secs = o.cloud_write_retry_interval_secs,
  };
  // A "fileobjects" device has no object store: its object addresses are
  // file paths, read through the local-file back-end.
  std::shared_ptr<const objectio::ObjectIOFactory> factory = bc.iofactory;
  if (!factory && bc.fileobjects()) factory = std::make_shared<objectio::FileIOFactoryType>();
  std::shared_ptr<cloudio::CloudioUtil> util = cloudio::NewCloudioUtil(
      factory, options, bc.logger, [&bc] { return bc.abort.load(); }, bc.spec.backend.endpoint);
  bc.cloudioutil = util;
  bc.downloadHandler->SetCloudioUtil(std::move(util));
}

}  // namespace ruxo::brevon

// Building a block cache and attaching its cloud I/O utility.
#include <unistd.h>

#include <algorithm>

#include "cloudio/cloudio_util.h"
#include "logutil/log_util.h"
#include "objectio/file_io.h"
#include "ruxo/blockobject/object_header.h"
#include "ruxo/driver/brevon/block_cache.h"
#include "ruxo/driver/brevon/download_handler.h"
#include "ruxo/driver/brevon/opspec_limits.h"

namespace ruxo::brevon {

namespace {

// Blocks per object cache chunk and chunks in the cache, by direction.
struct CacheGeometry {
  uint32_t chunk_blocks = 0;
  uint32_t cache_chunks = 0;
};

// Counts whole chunks: a cache of 100 blocks in chunks of 16 gives 100 / 16 = 6 chunks, and 4
// blocks go unused. A chunk size of 0 skips the division and leaves both fields 0 for
// CheckGeometry to refuse.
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
  // Widened to 64 bits before multiplying: 4096 blocks of 1 MiB make 2^32 bytes, which 32-bit
  // arithmetic would wrap to 0 and let through. The limit also keeps the 32-bit products in
  // BuildBlockCache from overflowing.
  const uint64_t object_file_size = uint64_t{blockobject::GetHeaderSize(o.objectsize_num_blocks)} +
                                    uint64_t{o.blocksize_bytes} * o.objectsize_num_blocks;
  if (o.blocksize_bytes == 0 || o.objectsize_num_blocks == 0 || object_file_size >= (uint64_t{1} << 32)) {
    return Error::Format("ERR: an object file of %u blocks of %u bytes must stay below 4 GiB",
                         o.objectsize_num_blocks, o.blocksize_bytes);
  }
  // BuildBlockCache casts this signed value to size_t for the queue's capacity, where a negative
  // one would become huge.
  if (o.cachesize_num_blocks <= 0) return Error::New("ERR: 'cachesize_num_blocks' must be at least 1");
  return {};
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
  numbers.reserve(ReserveHint(CountBlocks(spans)));
  for (const BlockSpan& s : spans) {
    for (uint64_t b = s.first;; ++b) {
      numbers.insert(b);
      if (b == s.last) break;
    }
  }
  return numbers;
}

}  // namespace

BlockCache::BlockCache(LineLogger* logger, logutil::LogUtil* logutil,
                       std::shared_ptr<const objectio::ObjectIOFactory> iofactory,
                       const OpSpec& spec)
    : spec_(spec),
      logger_(logger),
      logutil_(logutil),
      iofactory_(std::move(iofactory)),
      blocksize_(spec.options.blocksize_bytes),
      header_size_(blockobject::GetHeaderSize(spec.options.objectsize_num_blocks)),
      ledger_(blocksize_, spec.options.objectsize_num_blocks),
      special_(init_special_block_numbers(spec), blocksize_, counters_.stats()),
      clone_(blocksize_, logutil),
      object_files_(spec.backend.objectroot, blocksize_, header_size_, logger),
      pipeline_(spec_, logger, logutil, ledger_, clone_, index_, counters_) {
  LinkStats();
}

Error BlockCache::Build() {
  const Options& o = spec_.options;
  counters_.stats().num_special_cache_entries.store(special_.count());
  RUXO_LOGF(*logger_, "INFO: Total number of special blocks: %zu\n", special_.count());

  if (Error err = index_.Open(spec_, *logger_); err) return err;
  if (spec_.IsRestore()) {
    if (Error err = clone_.Open(spec_.clonedatafile, made_files_); err) return err;
  } else if (Error err = pipeline_.OpenBlockMapFile(made_files_); err) {
    return err;
  }

  ledger_.Reserve(ReserveHint(2 * static_cast<uint64_t>(o.cachesize_num_blocks)),
                  ReserveHint(uint64_t{16} * o.objectsize_num_blocks));
  if (Error err = pipeline_.StartFlushThread(); err) return err;

  // Capped where a timed wait's deadline would overflow and fire at once,
  // turning the statistics thread into a busy loop (validation refuses more).
  const auto ticker = std::chrono::seconds(std::min(o.offload_log_period_secs, kMaxOptionSecs));
  if (Error err = stats_thread_.Start(*logger_, spec_.IsRestore(), ticker, counters_); err) {
    return err;
  }

  const CacheGeometry g = CacheGeometryOf(spec_);
  const DownloadHandlerOptions options = {
      .num_download_threads = o.download_num_threads,
      .num_object_cache_chunks = g.cache_chunks,
      .num_object_chunk_blocks = g.chunk_blocks,
      .num_object_blocks = o.objectsize_num_blocks,
      .block_size = o.blocksize_bytes,
      // Device blocks are numbered from 1.
      .last_block = spec_.size / o.blocksize_bytes,
  };
  Result<std::unique_ptr<DownloadHandler>> handler =
      NewDownloadHandler(spec_.backend.objectroot, index_.index(), logutil_, logger_,
                         spec_.metadata.object_cache_file, options);
  if (!handler.ok()) {
    RUXO_LOGF(*logger_, "ERR: NewDownloadHandler failed: %s\n", handler.err.c_str());
    return handler.err;
  }
  download_handler_ = std::move(handler.value);
  LinkStats();

  if (!spec_.IsRestore()) return pipeline_.StartOffloadThreads();
  return {};
}

void BlockCache::StopWorkers() {
  // Used when a construction fails part-way: every queue that exists is
  // ended so its threads leave, and the index lock is released.
  stats_thread_.Stop();
  pipeline_.Stop();
  if (download_handler_) download_handler_->Close();
  index_.Release();
  (void)pipeline_.CloseBlockMapFile();
  clone_.Close();
  for (const std::string& path : made_files_) (void)::unlink(path.c_str());
}

Result<std::unique_ptr<BlockCache>> NewBlockCache(
    LineLogger* logger, logutil::LogUtil* logutil,
    std::shared_ptr<const objectio::ObjectIOFactory> iofactory, const OpSpec& spec) {
  if (Error err = CheckGeometry(spec); err) return err;
  auto bc = std::make_unique<BlockCache>(logger, logutil, std::move(iofactory), spec);
  if (Error err = bc->Build(); err) {
    bc->StopWorkers();
    return err;
  }
  return bc;
}

void BlockCache::AttachCloudioUtil() {
  const Options& o = spec_.options;
  const cloudio::Options options = {
      .num_read_attempts = o.cloud_num_read_attempts,
      .num_write_attempts = o.cloud_num_write_attempts,
      .read_retry_interval_secs = o.cloud_read_retry_interval_secs,
      .write_retry_interval_secs = o.cloud_write_retry_interval_secs,
  };
  // A "fileobjects" device has no object store: its object addresses are
  // file paths, read through the local-file back-end.
  std::shared_ptr<const objectio::ObjectIOFactory> factory = iofactory_;
  if (!factory && fileobjects()) factory = std::make_shared<objectio::FileIOFactoryType>();
  cloudio_util_ = cloudio::NewCloudioUtil(
      factory, options, logger_, [this] { return pipeline_.aborting(); }, spec_.backend.endpoint);
  pipeline_.SetCloudioUtil(cloudio_util_);
  download_handler_->SetCloudioUtil(cloudio_util_);
  LinkStats();
}

}  // namespace ruxo::brevon

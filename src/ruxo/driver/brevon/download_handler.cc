#include "ruxo/driver/brevon/download_handler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "cloudio/cloudio_util.h"
#include "ruxo/blockobject/object_header.h"

namespace ruxo::brevon {

namespace {

// The most blocks one index walk fetches.
constexpr uint64_t kMaxRunBlocks = 1 << 20;
// Without read-ahead announcements nothing empties the block location cache;
// past this many answers it starts afresh, so that reading a large device
// does not hold one answer per block ever read.
constexpr size_t kBlockLocCacheLimit = size_t{1} << 20;
// The range list is reserved for this many ranges at most up front.
constexpr uint32_t kRangeReserveLimit = 4096;
// The farthest a sequential restore reads ahead inside an object: two
// objects of the default size, so that the rest of an object is asked for
// soon after its first chunks.
constexpr int64_t kObjectReadAheadBytes = int64_t{32} << 20;
// The farthest a walk through the device is planned ahead on an object
// store (within a quarter of the cache): up to 16 combined GETs in flight.
// A reader waiting on the oldest GET leaves the store only the others to
// serve: on s3rver the stock host restored 5-12% faster with the default
// restore cache's quarter (96 MiB, 12 in flight) than with 64 MiB (8).
constexpr int64_t kWalkReadAheadBytes = int64_t{128} << 20;

// For a zero divisor (refused by the object cache before any use) 0.
int64_t CeilDiv(int64_t a, int64_t b) { return b <= 0 ? 0 : (a + b - 1) / b; }

}  // namespace

std::string ChunkIdOf(const Uuid& objectId, uint64_t chunkIndex) {
  std::string id = objectId.String();
  id.push_back('/');
  id.append(std::to_string(chunkIndex));
  return id;
}

Result<std::unique_ptr<DownloadHandler>> NewDownloadHandler(
    std::string objectRoot, blockmap::Index& bmap, logutil::LogUtil* logutil, LineLogger* logger,
    const std::string& cacheFile, const DownloadHandlerOptions& options) {
  struct stat st {};
  if (::stat(cacheFile.c_str(), &st) != 0) return Error::FromErrno("stat " + cacheFile, errno);
  Result<std::unique_ptr<ObjectCache>> cache =
      NewObjectCache(cacheFile, options.num_object_cache_chunks, options.num_object_chunk_blocks,
                     options.block_size);
  if (!cache.ok()) return cache.err;
  // The object cache refuses an empty chunk, so no chunk arithmetic below
  // divides by zero.
  std::unique_ptr<DownloadHandler> handler(new DownloadHandler(
      std::move(objectRoot), bmap, logutil, logger, std::move(cache.value), options));
  // A refused thread closes the handler again, joining the ones started.
  if (Error err = handler->StartThreads(options.num_download_threads); err) return err;
  return handler;
}

DownloadHandler::DownloadHandler(std::string objectRoot, blockmap::Index& bmap,
                                 logutil::LogUtil* logutil, LineLogger* logger,
                                 std::unique_ptr<ObjectCache> cache,
                                 const DownloadHandlerOptions& options)
    : logger_(logger),
      logutil_(logutil),
      bmap_(bmap),
      object_root_(std::move(objectRoot)),
      objcache_(std::move(cache)),
      block_size_(options.block_size),
      num_chunk_blocks_(options.num_object_chunk_blocks),
      chunk_size_(num_chunk_blocks_ * block_size_),
      num_object_blocks_(options.num_object_blocks),
      obj_header_size_(blockobject::GetHeaderSize(static_cast<uint32_t>(num_object_blocks_))),
      read_ahead_(static_cast<uint64_t>(kObjectReadAheadBytes / std::max<int64_t>(chunk_size_, 1)),
                 static_cast<uint64_t>(CeilDiv(num_object_blocks_ * block_size_, chunk_size_))),
      last_block_(options.last_block) {
  stats_.cache_stats.store(&objcache_->Stats(), std::memory_order_release);
}

Error DownloadHandler::StartThreads(int64_t count) {
  return StartWorkerThreads(wait_group_, static_cast<size_t>(std::max<int64_t>(count, 1)),
                            "ruxo-download",
                            [this](size_t i) { downloadFromCloud(static_cast<int>(i)); });
}

DownloadHandler::~DownloadHandler() { Close(); }

void DownloadHandler::Log(const char* file, int line, const char* text) {
  if (logger_ != nullptr) logger_->Write(file, line, text);
}

void DownloadHandler::SetCloudioUtil(std::shared_ptr<cloudio::CloudioUtil> util) {
  cloudioutil_ = std::move(util);
  const int64_t combined = cloudioutil_ ? cloudioutil_->CombinedReadBytes() : 0;
  max_run_chunks_ = std::max<int64_t>(combined / chunk_size_, 1);
  // Only an object store (whose back-end combines reads) is read ahead of
  // the walk; local object files are read ahead by the kernel, asked by
  // ObjectReadAhead.
  if (max_run_chunks_ <= 1) {
    walk_ = WalkReadAhead(0, 1, last_block_);
    return;
  }
  // A quarter of the cache at most, so that the reads that follow the walk
  // always find entries.
  const auto cacheBlocks = static_cast<uint64_t>(objcache_->NumEntries() * num_chunk_blocks_);
  walk_ = WalkReadAhead(
      std::min(static_cast<uint64_t>(kWalkReadAheadBytes / block_size_), cacheBlocks / 4),
      static_cast<uint64_t>(max_run_chunks_ * num_chunk_blocks_), last_block_);
}

void DownloadHandler::downloadFromCloud(int threadNum) {
  size_t left = 0;
  while (std::optional<std::shared_ptr<ChunkRun>> info = download_chan_.PopQuietly(left)) {
    if (pacer_.Started(left)) download_chan_.WakeConsumer();
    const auto start = std::chrono::steady_clock::now();
    const bool ran = DownloadUnlessClaimed(**info);
    pacer_.Ended(ran, std::chrono::steady_clock::now() - start);
    // A closing handler only drains its queue; it starts no disk reads.
    if (!closed_.load(std::memory_order_relaxed)) {
      (*info)->RequestReadAhead(cloudioutil_.get(), obj_header_size_);
    }
  }
  if (logger_ != nullptr) RUXO_LOGF(*logger_, "INFO: %d: downloadFromCloud() is done.", threadNum);
}

bool DownloadHandler::DownloadUnlessClaimed(ChunkRun& run) {
  if (!run.Claim()) return false;
  run.Fetch(cloudioutil_.get(), *objcache_, obj_header_size_);
  return true;
}

Result<const BlockLocationInfo*> DownloadHandler::LocateBlock(uint64_t blocknum, uint64_t runEnd) {
  if (const BlockLocationInfo* hit = block_loc_cache_.Find(blocknum)) return hit;
  if (block_loc_cache_.Size() >= kBlockLocCacheLimit) block_loc_cache_.Clear();
  const uint64_t next = block_loc_cache_.NextRunStart(blocknum);
  if (next == blocknum) {
    // A forgotten answer inside a remembered run (the block was written).
    Lookup<blockmap::BlockLocation> got = bmap_.Get(blocknum);
    if (got.err) return got.err;
    block_loc_cache_.Refill(blocknum, BlockLocationInfo{std::move(got.value), got.found});
    return block_loc_cache_.Find(blocknum);
  }
  const uint64_t stop = std::min(runEnd, next);
  const auto count = static_cast<uint32_t>(
      stop > blocknum ? std::min<uint64_t>(stop - blocknum, kMaxRunBlocks) : 1);
  std::vector<BlockLocationInfo> run;
  run.reserve(count);
  Error err = bmap_.GetRange(blocknum, count, [&](uint64_t, const blockmap::BlockLocation* loc) {
    run.push_back(loc != nullptr ? BlockLocationInfo{*loc, true} : BlockLocationInfo{});
  });
  if (err) return err;
  block_loc_cache_.AddRun(blocknum, std::move(run));
  return block_loc_cache_.Find(blocknum);
}

Lookup<blockmap::BlockLocation> DownloadHandler::GetBlockLoc(uint64_t blocknum) {
  Result<const BlockLocationInfo*> info = LocateBlock(blocknum, blocknum + 1);
  Lookup<blockmap::BlockLocation> out;
  if (!info.ok()) {
    out.err = info.err;
  } else if (info.value->exists) {
    out.value = info.value->loc;
    out.found = true;
  }
  return out;
}

Result<std::shared_ptr<ObjectReadInfo>> DownloadHandler::NewObjectReadInfo(
    const blockmap::BlockLocation& loc, uint32_t chunkIndex, std::string chunkId) {
  Result<ObjectCacheEntry*> entry = objcache_->GetEntryForDownload();
  if (!entry.ok()) return entry.err;
  const int64_t start = static_cast<int64_t>(chunkIndex) * chunk_size_;
  return std::make_shared<ObjectReadInfo>(loc.ComputeObjectPath(object_root_), start,
                                          start + chunk_size_, std::move(chunkId), entry.value);
}

std::shared_ptr<ObjectReadInfo> DownloadHandler::InFlight(const std::string& chunkId) {
  auto it = in_flight_.find(chunkId);
  if (it == in_flight_.end()) return nullptr;
  // An ended download has published its chunk or failed; either way only
  // the cache can tell now.
  if (it->second->Done()) {
    in_flight_.erase(it);
    return nullptr;
  }
  return it->second;
}

void DownloadHandler::ForgetEndedDownloads() {
  std::erase_if(in_flight_, [](const auto& kv) { return kv.second->Done(); });
}

Result<std::vector<DataRange>> DownloadHandler::Download(uint64_t startBlock, uint32_t numBlocks,
                                                         bool needCopyInfo) {
  std::vector<std::shared_ptr<ChunkRun>> queued;
  Result<std::vector<DataRange>> ranges = Plan(startBlock, numBlocks, needCopyInfo, queued);
  if (ranges.ok()) {
    walk_.Seen(startBlock, numBlocks);
    PlanAheadOfWalk(queued);
  }
  Error err = Queue(queued);
  if (err && ranges.ok()) return err;
  return ranges;
}

void DownloadHandler::AddToRun(std::shared_ptr<ObjectReadInfo> download,
                               std::vector<std::shared_ptr<ChunkRun>>& queued) const {
  if (!queued.empty() && queued.back()->NumChunks() < static_cast<size_t>(max_run_chunks_) &&
      queued.back()->Continues(*download)) {
    queued.back()->Append(std::move(download));
    return;
  }
  queued.push_back(std::make_shared<ChunkRun>());
  queued.back()->Append(std::move(download));
}

Error DownloadHandler::Queue(std::vector<std::shared_ptr<ChunkRun>>& planned) {
  // The batch's last run is the one furthest ahead; the download thread
  // that takes it asks for what follows.
  if (!planned.empty()) {
    if (read_ahead_.NeedsNextObject()) FollowIntoNextObject(*planned.back());
    if (ObjectReadAhead::Range ahead = read_ahead_.Due(); !ahead.empty()) {
      AddReadAhead(*planned.back(), planned.back()->ObjectPath(), ahead);
    }
  }
  // One batch, one wake-up: waking a sleeping download thread costs the
  // caller tens of microseconds here. Queued also when planning failed
  // half-way, since each planned download holds a cache entry that only its
  // end gives back.
  if (download_chan_.PushMany(std::span(planned)) == planned.size()) return {};
  for (auto& run : planned) {
    if (run) run->Abandon(*objcache_, Error::New("ERR: download queue is closed"));
  }
  return Error::New("ERR: download queue is closed");
}

Result<std::vector<DataRange>> DownloadHandler::Plan(
    uint64_t startBlock, uint32_t numBlocks, bool needCopyInfo,
    std::vector<std::shared_ptr<ChunkRun>>& queued, size_t maxDownloads) {
  // At most the queue's capacity plus one per download thread can be in
  // flight, in runs of up to max_run_chunks_ chunks; past that the map holds
  // ended ones.
  if (in_flight_.size() >
      2 * (kDownloadQueueCapacity + wait_group_.size()) * static_cast<size_t>(max_run_chunks_)) {
    ForgetEndedDownloads();
  }
  std::vector<DataRange> ranges;
  if (needCopyInfo) ranges.reserve(std::min(numBlocks, kRangeReserveLimit));
  // Downloads this call waits for, so that it plans each chunk at most once
  // even when a download ends (and fails) while the call is still planning.
  std::unordered_map<std::string, std::shared_ptr<ObjectReadInfo>> planned;
  size_t newDownloads = 0;

  // The current range, compared by object id and chunk index so that the
  // chunk id text is made once per range, not per block.
  enum class Current { kNone, kNonexisting, kChunk } current = Current::kNone;
  Uuid curObject;
  uint64_t curChunk = 0;
  int64_t curEnd = 0;
  auto extend = [&] {
    curEnd += block_size_;
    if (needCopyInfo) ranges.back().end_offset = curEnd;
  };

  const uint64_t end = startBlock + numBlocks;
  for (uint64_t block = startBlock; block < end; ++block) {
    Result<const BlockLocationInfo*> info = LocateBlock(block, end);
    if (!info.ok()) return info.err;
    if (!info.value->exists) {
      if (current == Current::kNonexisting) {
        extend();
        continue;
      }
      current = Current::kNonexisting;
      curEnd = block_size_;
      if (needCopyInfo) ranges.push_back({std::string(kBlockNonexisting), 0, curEnd, nullptr});
      continue;
    }

    const blockmap::BlockLocation& loc = info.value->loc;
    const auto offset = static_cast<uint64_t>(loc.offset);
    const uint64_t chunkIndex = offset / static_cast<uint64_t>(chunk_size_);
    const auto inChunk = static_cast<int64_t>(offset % static_cast<uint64_t>(chunk_size_));
    if (current == Current::kChunk && curObject == loc.object_id && curChunk == chunkIndex &&
        curEnd == inChunk) {
      extend();
      continue;
    }
    current = Current::kChunk;
    curObject = loc.object_id;
    curChunk = chunkIndex;
    curEnd = inChunk + block_size_;

    std::string chunkId = ChunkIdOf(loc.object_id, chunkIndex);
    std::shared_ptr<ObjectReadInfo> readInfo;
    if (objcache_->GetChunkEntry(chunkId) == nullptr) {
      if (auto it = planned.find(chunkId); it != planned.end()) {
        readInfo = it->second;
      } else if ((readInfo = InFlight(chunkId)) != nullptr) {
        planned.emplace(chunkId, readInfo);
      } else if (objcache_->GetChunkEntry(chunkId) == nullptr) {
        if (newDownloads == maxDownloads) break;
        // Looked up again: a download that ended since the miss above has
        // published its chunk, which must not be read a second time.
        Result<std::shared_ptr<ObjectReadInfo>> made =
            NewObjectReadInfo(loc, static_cast<uint32_t>(chunkIndex), chunkId);
        if (!made.ok()) return made.err;
        readInfo = made.value;
        ++newDownloads;
        planned.emplace(chunkId, readInfo);
        in_flight_.insert_or_assign(chunkId, readInfo);
        read_ahead_.Planned(readInfo->ObjectPath(), chunkIndex);
        last_planned_ = {block, loc.offset};
        AddToRun(readInfo, queued);
      }
    }
    if (needCopyInfo) {
      ranges.push_back({std::move(chunkId), inChunk, curEnd, std::move(readInfo)});
    }
  }
  return ranges;
}

Error DownloadHandler::Read(std::span<uint8_t> data, uint64_t startBlock, uint32_t numBlocks,
                           AbsentBlocks absent) {
  if (static_cast<uint64_t>(numBlocks) * static_cast<uint64_t>(block_size_) > data.size()) {
    return Error::Format("ERR: buffer of %zu bytes cannot hold %u blocks", data.size(), numBlocks);
  }
  Result<std::vector<DataRange>> planned = Download(startBlock, numBlocks, true);
  if (!planned.ok()) return planned.err;
  if (planned.value.empty()) return Error::New("ERR: Empty copyInfo...\n");
  int64_t offset = 0;
  for (const DataRange& range : planned.value) {
    // A chunk still queued is fetched here: the reader would only wait.
    if (range.read_info) {
      if (std::shared_ptr<ChunkRun> run = range.read_info->Run()) DownloadUnlessClaimed(*run);
    }
    // The ranges add up to numBlocks blocks, which data holds.
    if (absent == AbsentBlocks::kZero && range.Nonexisting()) {
      std::memset(data.data() + offset, 0, static_cast<size_t>(range.Length()));
    }
    bool cut = false;
    Result<int64_t> next = range.CopyData(data, offset, *objcache_, &cut);
    if (cut) {
      const uint64_t first = startBlock + static_cast<uint64_t>(offset / block_size_);
      next = RereadCutRange(range, first, data, offset);
    }
    if (!next.ok()) return next.err;
    offset = next.value;
  }
  return {};
}

Result<int64_t> DownloadHandler::RereadCutRange(const DataRange& range, uint64_t firstBlock,
                                                std::span<uint8_t> data, int64_t offset) {
  // The range's blocks lie one after the other in their object, from the
  // first one's place on.
  Lookup<blockmap::BlockLocation> loc = GetBlockLoc(firstBlock);
  if (loc.err) return Result<int64_t>(-1, loc.err);
  if (!loc.found || !cloudioutil_) {
    return Result<int64_t>(-1, Error::Format("ERR: chunk %s ended before block %llu",
                                             range.chunk_id.c_str(),
                                             static_cast<unsigned long long>(firstBlock)));
  }
  const std::span<uint8_t> dst = data.subspan(static_cast<size_t>(offset),
                                              static_cast<size_t>(range.Length()));
  const int64_t start = obj_header_size_ + static_cast<int64_t>(loc.value.offset);
  Error err = cloudioutil_->ReadFull(loc.value.ComputeObjectPath(object_root_), start, dst);
  if (err) return Result<int64_t>(-1, err);
  return offset + range.Length();
}

Error DownloadHandler::ReadAhead(std::span<const uint64_t> startBlocks,
                                 std::span<const uint32_t> blockCounts) {
  if (startBlocks.size() != blockCounts.size()) {
    return Error::Format("ERR: ReadAhead got %zu start blocks but %zu block counts",
                         startBlocks.size(), blockCounts.size());
  }
  stats_.num_readahead_reads.fetch_add(static_cast<int64_t>(startBlocks.size()),
                                     std::memory_order_relaxed);
  block_loc_cache_.Clear();
  // Every range is planned as Download plans it; what they need is queued
  // together, so that one announcement wakes the download threads once.
  std::vector<std::shared_ptr<ChunkRun>> queued;
  Error planErr;
  for (size_t i = 0; i < startBlocks.size() && !planErr; ++i) {
    planErr = Plan(startBlocks[i], blockCounts[i], false, queued).err;
    if (!planErr) walk_.Seen(startBlocks[i], blockCounts[i]);
  }
  if (!planErr) PlanAheadOfWalk(queued);
  Error queueErr = Queue(queued);
  return planErr ? planErr : queueErr;
}

void DownloadHandler::PlanAheadOfWalk(std::vector<std::shared_ptr<ChunkRun>>& queued) {
  const WalkReadAhead::Blocks ahead = walk_.Due();
  if (ahead.empty()) return;
  // As many chunks as the blocks fill when they lie in order: blocks
  // scattered over many chunks (rewritten here and there) would otherwise
  // take more entries than the window allows, evicting the chunks the
  // reads in hand still need.
  const auto blocks = static_cast<uint32_t>(ahead.end - ahead.first);
  const auto chunks = static_cast<size_t>(CeilDiv(blocks, num_chunk_blocks_)) + 1;
  // Only a guess: its failures are the later reads' to meet.
  (void)Plan(ahead.first, blocks, false, queued, chunks);
}

void DownloadHandler::AddReadAhead(ChunkRun& run, std::string objectPath,
                                   ObjectReadAhead::Range chunks) const {
  run.AddReadAhead(std::move(objectPath), static_cast<int64_t>(chunks.first) * chunk_size_,
                   static_cast<int64_t>(chunks.end) * chunk_size_);
}

void DownloadHandler::FollowIntoNextObject(ChunkRun& run) {
  // Written in order, the device's blocks follow each other in an object,
  // and the block after the object's last one starts the next object; a
  // guess that misses costs one unused read-ahead.
  const uint64_t inObject = last_planned_.offset / static_cast<uint64_t>(block_size_);
  const auto objectBlocks = static_cast<uint64_t>(num_object_blocks_);
  Lookup<blockmap::BlockLocation> next;
  // A record placing the block past its object's end names no next object.
  if (inObject < objectBlocks) next = bmap_.Get(last_planned_.block + objectBlocks - inObject);
  if (next.err || !next.found) {
    (void)read_ahead_.ContinueIn({}, 0);
    return;
  }
  std::string path = next.value.ComputeObjectPath(object_root_);
  const ObjectReadAhead::Range chunks =
      read_ahead_.ContinueIn(path, next.value.offset / static_cast<uint64_t>(chunk_size_));
  if (!chunks.empty()) AddReadAhead(run, std::move(path), chunks);
}


void DownloadHandler::Close() {
  if (closed_.exchange(true)) return;
  Log(__FILE__, __LINE__, "INFO: Closing download_chan...\n");
  download_chan_.Close();
  Log(__FILE__, __LINE__, "INFO: Waiting for all download threads to exit...\n");
  for (WorkerThread& t : wait_group_) t.Join();
  Log(__FILE__, __LINE__, "INFO: all download threads exited...\n");
  Log(__FILE__, __LINE__, "INFO: Closing object cache...\n");
  (void)objcache_->Close();
}

}  // namespace ruxo::brevon

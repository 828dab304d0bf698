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
      NewObjectCache(cacheFile, options.numObjectCacheChunks, options.numObjectChunkBlocks,
                     options.blockSize);
  if (!cache.ok()) return cache.err;
  // The object cache refuses an empty chunk, so no chunk arithmetic below
  // divides by zero.
  std::unique_ptr<DownloadHandler> handler(new DownloadHandler(
      std::move(objectRoot), bmap, logutil, logger, std::move(cache.value), options));
  // A refused thread closes the handler again, joining the ones started.
  if (Error err = handler->StartThreads(options.numDownloadThreads); err) return err;
  return handler;
}

DownloadHandler::DownloadHandler(std::string objectRoot, blockmap::Index& bmap,
                                 logutil::LogUtil* logutil, LineLogger* logger,
                                 std::unique_ptr<ObjectCache> cache,
                                 const DownloadHandlerOptions& options)
    : logger_(logger),
      logutil_(logutil),
      bmap_(bmap),
      objectRoot_(std::move(objectRoot)),
      objcache_(std::move(cache)),
      blockSize_(options.blockSize),
      numChunkBlocks_(options.numObjectChunkBlocks),
      chunkSize_(numChunkBlocks_ * blockSize_),
      numObjectBlocks_(options.numObjectBlocks),
      objHeaderSize_(blockobject::GetHeaderSize(static_cast<uint32_t>(numObjectBlocks_))),
      readAhead_(static_cast<uint64_t>(kObjectReadAheadBytes / std::max<int64_t>(chunkSize_, 1)),
                 static_cast<uint64_t>(CeilDiv(numObjectBlocks_ * blockSize_, chunkSize_))) {
  stats_.CacheStats.store(&objcache_->Stats(), std::memory_order_release);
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
  maxRunChunks_ = std::max<int64_t>(combined / chunkSize_, 1);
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
      (*info)->RequestReadAhead(cloudioutil_.get(), objHeaderSize_);
    }
  }
  if (logger_ != nullptr) RUXO_LOGF(*logger_, "INFO: %d: downloadFromCloud() is done.", threadNum);
}

bool DownloadHandler::DownloadUnlessClaimed(ChunkRun& run) {
  if (!run.Claim()) return false;
  run.Fetch(cloudioutil_.get(), *objcache_, objHeaderSize_);
  return true;
}

Result<const BlockLocationInfo*> DownloadHandler::LocateBlock(uint64_t blocknum, uint64_t runEnd) {
  if (const BlockLocationInfo* hit = blockLocCache_.Find(blocknum)) return hit;
  if (blockLocCache_.Size() >= kBlockLocCacheLimit) blockLocCache_.Clear();
  const uint64_t next = blockLocCache_.NextRunStart(blocknum);
  if (next == blocknum) {
    // A forgotten answer inside a remembered run (the block was written).
    Lookup<blockmap::BlockLocation> got = bmap_.Get(blocknum);
    if (got.err) return got.err;
    blockLocCache_.Refill(blocknum, BlockLocationInfo{std::move(got.value), got.found});
    return blockLocCache_.Find(blocknum);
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
  blockLocCache_.AddRun(blocknum, std::move(run));
  return blockLocCache_.Find(blocknum);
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
  const int64_t start = static_cast<int64_t>(chunkIndex) * chunkSize_;
  return std::make_shared<ObjectReadInfo>(loc.ComputeObjectPath(objectRoot_), start,
                                          start + chunkSize_, std::move(chunkId), entry.value);
}

std::shared_ptr<ObjectReadInfo> DownloadHandler::InFlight(const std::string& chunkId) {
  auto it = inFlight_.find(chunkId);
  if (it == inFlight_.end()) return nullptr;
  // An ended download has published its chunk or failed; either way only
  // the cache can tell now.
  if (it->second->Done()) {
    inFlight_.erase(it);
    return nullptr;
  }
  return it->second;
}

void DownloadHandler::ForgetEndedDownloads() {
  std::erase_if(inFlight_, [](const auto& kv) { return kv.second->Done(); });
}

Result<std::vector<DataRange>> DownloadHandler::Download(uint64_t startBlock, uint32_t numBlocks,
                                                         bool needCopyInfo) {
  std::vector<std::shared_ptr<ChunkRun>> queued;
  Result<std::vector<DataRange>> ranges = Plan(startBlock, numBlocks, needCopyInfo, queued);
  Error err = Queue(queued);
  if (err && ranges.ok()) return err;
  return ranges;
}

void DownloadHandler::AddToRun(std::shared_ptr<ObjectReadInfo> download,
                               std::vector<std::shared_ptr<ChunkRun>>& queued) const {
  if (!queued.empty() && queued.back()->NumChunks() < static_cast<size_t>(maxRunChunks_) &&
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
    if (readAhead_.NeedsNextObject()) FollowIntoNextObject(*planned.back());
    if (ObjectReadAhead::Range ahead = readAhead_.Due(); !ahead.empty()) {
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
    std::vector<std::shared_ptr<ChunkRun>>& queued) {
  // At most the queue's capacity plus one per download thread can be in
  // flight, in runs of up to maxRunChunks_ chunks; past that the map holds
  // ended ones.
  if (inFlight_.size() >
      2 * (kDownloadQueueCapacity + wait_group_.size()) * static_cast<size_t>(maxRunChunks_)) {
    ForgetEndedDownloads();
  }
  std::vector<DataRange> ranges;
  if (needCopyInfo) ranges.reserve(std::min(numBlocks, kRangeReserveLimit));
  // Downloads this call waits for, so that it plans each chunk at most once
  // even when a download ends (and fails) while the call is still planning.
  std::unordered_map<std::string, std::shared_ptr<ObjectReadInfo>> planned;

  // The current range, compared by object id and chunk index so that the
  // chunk id text is made once per range, not per block.
  enum class Current { kNone, kNonexisting, kChunk } current = Current::kNone;
  Uuid curObject;
  uint64_t curChunk = 0;
  int64_t curEnd = 0;
  auto extend = [&] {
    curEnd += blockSize_;
    if (needCopyInfo) ranges.back().endOffset = curEnd;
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
      curEnd = blockSize_;
      if (needCopyInfo) ranges.push_back({std::string(kBlockNonexisting), 0, curEnd, nullptr});
      continue;
    }

    const blockmap::BlockLocation& loc = info.value->loc;
    const auto offset = static_cast<uint64_t>(loc.offset);
    const uint64_t chunkIndex = offset / static_cast<uint64_t>(chunkSize_);
    const auto inChunk = static_cast<int64_t>(offset % static_cast<uint64_t>(chunkSize_));
    if (current == Current::kChunk && curObject == loc.object_id && curChunk == chunkIndex &&
        curEnd == inChunk) {
      extend();
      continue;
    }
    current = Current::kChunk;
    curObject = loc.object_id;
    curChunk = chunkIndex;
    curEnd = inChunk + blockSize_;

    std::string chunkId = ChunkIdOf(loc.object_id, chunkIndex);
    std::shared_ptr<ObjectReadInfo> readInfo;
    if (objcache_->GetChunkEntry(chunkId) == nullptr) {
      if (auto it = planned.find(chunkId); it != planned.end()) {
        readInfo = it->second;
      } else if ((readInfo = InFlight(chunkId)) != nullptr) {
        planned.emplace(chunkId, readInfo);
      } else if (objcache_->GetChunkEntry(chunkId) == nullptr) {
        // Looked up again: a download that ended since the miss above has
        // published its chunk, which must not be read a second time.
        Result<std::shared_ptr<ObjectReadInfo>> made =
            NewObjectReadInfo(loc, static_cast<uint32_t>(chunkIndex), chunkId);
        if (!made.ok()) return made.err;
        readInfo = made.value;
        planned.emplace(chunkId, readInfo);
        inFlight_.insert_or_assign(chunkId, readInfo);
        readAhead_.Planned(readInfo->ObjectPath(), chunkIndex);
        lastPlanned_ = {block, loc.offset};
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
  if (static_cast<uint64_t>(numBlocks) * static_cast<uint64_t>(blockSize_) > data.size()) {
    return Error::Format("ERR: buffer of %zu bytes cannot hold %u blocks", data.size(), numBlocks);
  }
  Result<std::vector<DataRange>> planned = Download(startBlock, numBlocks, true);
  if (!planned.ok()) return planned.err;
  if (planned.value.empty()) return Error::New("ERR: Empty copyInfo...\n");
  int64_t offset = 0;
  for (const DataRange& range : planned.value) {
    // A chunk still queued is fetched here: the reader would only wait.
    if (range.readInfo) {
      if (std::shared_ptr<ChunkRun> run = range.readInfo->Run()) DownloadUnlessClaimed(*run);
    }
    // The ranges add up to numBlocks blocks, which data holds.
    if (absent == AbsentBlocks::kZero && range.Nonexisting()) {
      std::memset(data.data() + offset, 0, static_cast<size_t>(range.Length()));
    }
    Result<int64_t> next = range.CopyData(data, offset, *objcache_);
    if (!next.ok()) return next.err;
    offset = next.value;
  }
  return {};
}

Error DownloadHandler::ReadAhead(std::span<const uint64_t> startBlocks,
                                 std::span<const uint32_t> blockCounts) {
  if (startBlocks.size() != blockCounts.size()) {
    return Error::Format("ERR: ReadAhead got %zu start blocks but %zu block counts",
                         startBlocks.size(), blockCounts.size());
  }
  stats_.NumReadaheadReads.fetch_add(static_cast<int64_t>(startBlocks.size()),
                                     std::memory_order_relaxed);
  blockLocCache_.Clear();
  // Every range is planned as Download plans it; what they need is queued
  // together, so that one announcement wakes the download threads once.
  std::vector<std::shared_ptr<ChunkRun>> queued;
  Error planErr;
  for (size_t i = 0; i < startBlocks.size() && !planErr; ++i) {
    planErr = Plan(startBlocks[i], blockCounts[i], false, queued).err;
  }
  if (!planErr) PlanBeyond(startBlocks, blockCounts, queued);
  Error queueErr = Queue(queued);
  return planErr ? planErr : queueErr;
}

void DownloadHandler::PlanBeyond(std::span<const uint64_t> startBlocks,
                                 std::span<const uint32_t> blockCounts,
                                 std::vector<std::shared_ptr<ChunkRun>>& queued) {
  // One range alone shows no walk (a random read announced by itself).
  if (maxRunChunks_ <= 1 || startBlocks.size() < 2) return;
  uint64_t end = startBlocks[0] + blockCounts[0];
  for (size_t i = 1; i < startBlocks.size(); ++i) {
    // The plug-in announces a READ of 256 blocks as its first 255.
    if (startBlocks[i] < end || startBlocks[i] > end + 1) return;
    end = startBlocks[i] + blockCounts[i];
  }
  // A quarter of the cache at most, so that the reads announced next
  // always find entries.
  const auto cacheBlocks = static_cast<uint64_t>(objcache_->NumEntries() * numChunkBlocks_);
  const uint64_t limit = std::min(static_cast<uint64_t>(kObjectReadAheadBytes / blockSize_),
                                  cacheBlocks / 4);
  const uint64_t count = std::min(end - startBlocks[0], limit);
  // Only a guess: its failures are the later reads' to meet.
  if (count > 0) (void)Plan(end, static_cast<uint32_t>(count), false, queued);
}

void DownloadHandler::AddReadAhead(ChunkRun& run, std::string objectPath,
                                   ObjectReadAhead::Range chunks) const {
  run.AddReadAhead(std::move(objectPath), static_cast<int64_t>(chunks.first) * chunkSize_,
                   static_cast<int64_t>(chunks.end) * chunkSize_);
}

void DownloadHandler::FollowIntoNextObject(ChunkRun& run) {
  // Written in order, the device's blocks follow each other in an object,
  // and the block after the object's last one starts the next object; a
  // guess that misses costs one unused read-ahead.
  const uint64_t inObject = lastPlanned_.offset / static_cast<uint64_t>(blockSize_);
  const auto objectBlocks = static_cast<uint64_t>(numObjectBlocks_);
  Lookup<blockmap::BlockLocation> next;
  // A record placing the block past its object's end names no next object.
  if (inObject < objectBlocks) next = bmap_.Get(lastPlanned_.block + objectBlocks - inObject);
  if (next.err || !next.found) {
    (void)readAhead_.ContinueIn({}, 0);
    return;
  }
  std::string path = next.value.ComputeObjectPath(objectRoot_);
  const ObjectReadAhead::Range chunks =
      readAhead_.ContinueIn(path, next.value.offset / static_cast<uint64_t>(chunkSize_));
  if (!chunks.empty()) AddReadAhead(run, std::move(path), chunks);
}

const RestoreStats& DownloadHandler::Stats() {
  stats_.CacheStats.store(&objcache_->Stats(), std::memory_order_release);
  return stats_;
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

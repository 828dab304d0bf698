#include "ruxo/mapops/index_block_map.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bounded_queue.h"
#include "ruxo/mapops/block_map_reader.h"
#include "ruxo/mapops/thread_group.h"

namespace ruxo::blockmap {

namespace {

// Bounds the memory of a map of any size: the reader waits for the workers.
constexpr size_t kQueueCapacity = 1024;

struct ProcessObjectRequest {
  ObjectInfo object_info;  // without used_blocks
  std::vector<uint8_t> data;  // the raw block field
  uint32_t object_dir_pointer = 0;
};

struct ProcessObjectResult {
  Error err;
  uint32_t count = 0;  // 1 for an indexed record
};

using RequestQueue = BoundedQueue<ProcessObjectRequest>;
using ResultQueue = BoundedQueue<ProcessObjectResult>;

struct RecordGeometry {
  uint8_t version;
  uint8_t index_bytes;
  uint8_t range_bytes;
  uint32_t block_size;
};

// A worker: indexes requests until the request queue ends, or until the
// results are closed under it.
void ProcessObjects(Index& index, RequestQueue& requests, ResultQueue& results,
                    RecordGeometry g) {
  while (std::optional<ProcessObjectRequest> request = requests.Pop()) {
    ProcessObjectResult result;
    result.err = index.ProcessObject(std::move(request->object_info), request->data,
                                     request->object_dir_pointer, g.version, g.index_bytes,
                                     g.range_bytes, g.block_size);
    result.count = result.err ? 0 : 1;
    if (!results.Push(std::move(result))) break;
  }
}

// The collector's findings. The first failure is read by the calling
// thread while the collector may write it; the count only after the
// collector has ended.
struct Collected {
  std::shared_mutex lock;
  Error first_err;
  uint32_t processed = 0;

  bool Failed() {
    std::shared_lock guard(lock);
    return static_cast<bool>(first_err);
  }
};

void CollectResults(ResultQueue& results, Collected& collected, LineLogger& logger) {
  while (std::optional<ProcessObjectResult> result = results.Pop()) {
    if (result->err) {
      std::unique_lock guard(collected.lock);
      if (!collected.first_err) {
        RUXO_LOGF(logger, "Found error: %s.\n", result->err.c_str());
        collected.first_err = std::move(result->err);
      }
      continue;
    }
    collected.processed += result->count;
    if (collected.processed % 64 == 0) {
      RUXO_LOGF(logger, "Processed %u objects.\n", collected.processed);
    }
  }
}

}  // namespace

Error IndexBlockMap(Index& index, objectio::ObjectIO& map, uint64_t cacheSize,
                    uint64_t numThreads, LineLogger& logger, uint64_t* deviceSize) {
  RUXO_LOGF(logger, "In blockmap.IndexBlockMap\n");
  auto opened = NewReader(map, cacheSize);
  if (!opened.ok()) return opened.err;
  BlockMapReader& reader = opened.value;
  const BlockMap& header = reader.blockMap();
  if (deviceSize != nullptr) *deviceSize = header.device_size;
  // Records of a map that is not deduped may hold the same block: only
  // indexing them in map order lets the later one win.
  const uint64_t workers = numThreads >= 2 && header.Deduped() ? numThreads : 1;
  const RecordGeometry geometry{header.Version(), header.index_bytes, reader.rangeBytes(),
                                header.block_size};

  RequestQueue requests(kQueueCapacity);
  ResultQueue results(kQueueCapacity);
  Collected collected;
  // Closing both queues ends the workers on any way out; in order, the
  // requests are drained first.
  ThreadGroup workerThreads([&] {
    requests.Close();
    results.Close();
  });
  ThreadGroup collector([&] { results.Close(); });
  Error startErr;
  for (uint64_t i = 0; i < workers && !startErr; ++i) {
    startErr = workerThreads.Start(
        "ruxo-index", [&] { ProcessObjects(index, requests, results, geometry); });
  }
  if (!startErr) {
    startErr = collector.Start("ruxo-collect", [&] { CollectResults(results, collected, logger); });
  }
  if (startErr) return startErr;

  Error outcome;
  std::unordered_map<std::string, uint32_t> dirPointers;
  bool stop = false;
  for (;;) {
    auto record = reader.ReadObjectNoBlocks();
    if (!record.ok()) {
      outcome = std::move(record.err);
      break;
    }
    if (stop) break;
    const bool failed = collected.Failed();
    const std::string& dir = record.value.object.object_dir;
    auto pointer = dirPointers.find(dir);
    if (pointer == dirPointers.end()) {
      auto added = index.AddObjectDir(dir);
      if (!added.ok()) {
        outcome = std::move(added.err);
        break;
      }
      pointer = dirPointers.emplace(dir, added.value).first;
    }
    requests.Push({std::move(record.value.object), std::move(record.value.block_field),
                   pointer->second});
    // The record in hand is queued; one more is read, not queued.
    if (failed) stop = true;
  }

  RUXO_LOGF(logger, "Closing object processing channel.\n");
  requests.Close();
  RUXO_LOGF(logger, "Waiting for the remaining objects to be processed.\n");
  workerThreads.Join();
  RUXO_LOGF(logger, "Closing result processing channel.\n");
  results.Close();
  RUXO_LOGF(logger, "Waiting for the remaining results to be processed.\n");
  collector.Join();
  (void)reader.Close();  // the reader holds only memory: nothing to fail

  if (outcome && !outcome.Is(ErrEOF())) {
    RUXO_LOGF(logger, "Encountered error reading from %s after processing %u objects and : %s.\n",
              map.Address().c_str(), collected.processed, outcome.c_str());
    return outcome;
  }
  std::shared_lock guard(collected.lock);
  if (collected.first_err) {
    RUXO_LOGF(logger, "Encountered an error processing objects after processing %u objects: %s.\n",
              collected.processed, collected.first_err.c_str());
    return collected.first_err;
  }
  RUXO_LOGF(logger, "All objects (%u) have been processed.\n", collected.processed);
  return {};
}

}  // namespace ruxo::blockmap

#include "ruxo/mapops/copy_valid_objects.h"

#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include "common/bounded_queue.h"
#include "common/path.h"
#include "common/wait_group.h"
#include "ruxo/blockmap/locations.h"
#include "ruxo/mapops/object_info_copy.h"
#include "ruxo/mapops/thread_group.h"

namespace ruxo::blockmap {

namespace {

// Bounds the records in flight: about twice this many, plus those being copied.
constexpr size_t kQueueCapacity = 1024;

struct CopyObjectOutput {
  ObjectInfo object_info;
  int64_t num_duplicates = 0;
  Error err;
};

using InputQueue = BoundedQueue<RawObjectRecord>;
using OutputQueue = BoundedQueue<CopyObjectOutput>;

struct CopyGeometry {
  uint8_t index_bytes;
  uint8_t range_bytes;
  uint8_t version;
};

// A copying thread: copies records until the input ends, or until the output
// is closed under it (the caller stopped early).
void CopyObjects(InputQueue& input, OutputQueue& output, WaitGroup& done, CopyGeometry geometry,
                 Index* exclusionIndex, std::span<const uint32_t> offsets) {
  while (std::optional<RawObjectRecord> record = input.Pop()) {
    auto copied = CopyObject(record->object, record->block_field, geometry.index_bytes,
                             geometry.range_bytes, geometry.version, exclusionIndex, offsets);
    CopyObjectOutput out;
    if (copied.ok()) {
      out.object_info = std::move(copied.value.object);
      out.num_duplicates = copied.value.overridden;
    } else {
      out.err = std::move(copied.err);
    }
    if (!output.Push(std::move(out))) break;
  }
  done.Done();
}

// Byte offset of each position in an object's data area: entry i is
// i × block_size (32-bit, as the index stores offsets), one entry per whole
// block of the map's largest object.
std::vector<uint32_t> OffsetsTable(const BlockMap& header) {
  std::vector<uint32_t> offsets(header.NumBlocksPerObject());
  for (uint32_t i = 0; i < offsets.size(); ++i) offsets[i] = i * header.block_size;
  return offsets;
}

}  // namespace

std::string ExpiredObjectPath(const std::string& objectDir, const std::string& objectId) {
  return PathJoin({objectDir, objectId});
}

Result<CopyOutcome> CopyValidObjects(BlockMapReader& reader, BlockMapWriter& writer,
                                     Index* exclusionIndex, bool keepOwnership,
                                     const OwnedObjects* owned, uint64_t numThreads,
                                     LineLogger& logger) {
  const uint64_t workers = numThreads == 0 ? 1 : numThreads;
  RUXO_LOGF(logger, "In blockmap.CopyValidObjects using %llu threads\n",
            static_cast<unsigned long long>(workers));
  const BlockMap& header = reader.blockMap();
  // Only the filter reads positions' offsets.
  const std::vector<uint32_t> offsets =
      exclusionIndex != nullptr ? OffsetsTable(header) : std::vector<uint32_t>{};
  const CopyGeometry geometry{header.index_bytes, reader.rangeBytes(), header.Version()};

  InputQueue input(kQueueCapacity);
  OutputQueue output(kQueueCapacity);
  WaitGroup copiersDone;
  Error readEnd;  // how reading ended; read once the reading thread is joined
  // Leaving early, on a failed copy or write, stops every thread at its next
  // hand-off: nothing they still produce reaches the output.
  ThreadGroup threads([&] {
    input.Close();
    output.Close();
  });
  Error startErr = threads.Start("ruxo-read", [&] {
    for (;;) {
      auto record = reader.ReadObjectNoBlocks();
      if (!record.ok()) {
        readEnd = std::move(record.err);
        break;
      }
      if (!input.Push(std::move(record.value))) break;
    }
    input.Close();
  });
  // Counted one by one, so that copiers which never started are not waited
  // for.
  for (uint64_t i = 0; i < workers && !startErr; ++i) {
    copiersDone.Add();
    startErr = threads.Start("ruxo-copy", [&] {
      CopyObjects(input, output, copiersDone, geometry, exclusionIndex, offsets);
    });
    if (startErr) copiersDone.Done();
  }
  if (!startErr) {
    startErr = threads.Start("ruxo-copy-end", [&] {
      copiersDone.Wait();
      output.Close();
    });
  }
  if (startErr) return startErr;

  CopyOutcome outcome;
  std::unordered_set<std::string> found;
  uint32_t count = 0;
  while (std::optional<CopyObjectOutput> result = output.Pop()) {
    if (result->err) return result->err;
    outcome.removed_blocks += result->num_duplicates;
    ObjectInfo& object = result->object_info;
    if (!keepOwnership) object.owned = false;
    if (owned != nullptr) {
      std::string id = object.object_id.String();
      if (owned->contains(id)) {
        object.owned = true;
        found.insert(std::move(id));
      }
    }
    if (object.used_num_blocks > 0) {
      auto written = writer.WriteObject(object);
      if (!written.ok()) return written.err;
    } else if (object.owned) {
      outcome.expired.push_back(ObjectPath("", object.object_dir, object.object_id));
    }
    if (++count % 64 == 0) RUXO_LOGF(logger, "Read %u objects for processing.\n", count);
  }
  RUXO_LOGF(logger, "Read all objects (%u).\n", count);
  threads.Join();

  if (owned != nullptr) {
    for (const auto& [id, dir] : *owned) {
      if (!found.contains(id)) outcome.expired.push_back(ExpiredObjectPath(dir, id));
    }
  }
  if (readEnd.Is(PARTIAL_OBJECT_ERR)) return Result<CopyOutcome>(std::move(outcome), readEnd);
  if (!readEnd.Is(ErrEOF())) return readEnd;
  return outcome;
}

}  // namespace ruxo::blockmap

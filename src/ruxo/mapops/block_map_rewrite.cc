#include "ruxo/mapops/block_map_rewrite.h"

#include <utility>

#include "ruxo/mapops/block_map_reader.h"

namespace ruxo::blockmap {

namespace {

// A copy of `from` marked deduped and carrying `version` (mod 128).
BlockMap DedupedHeader(const BlockMap& from, uint8_t version) {
  BlockMap header = from;
  header.version_info = static_cast<uint8_t>(kDedupedFlag | (version & 0x7F));
  return header;
}

// The older map's records are rewritten under the newer's header: their
// positions must mean the same bytes and their block numbers must fit.
Error CheckMergeable(const BlockMap& older, const BlockMap& newer) {
  if (older.block_size == newer.block_size && older.index_bytes <= newer.index_bytes) return {};
  return Error::Format(
      "Cannot merge blockmaps of block size %u and index bytes %u into block size %u and index "
      "bytes %u",
      older.block_size, older.index_bytes, newer.block_size, newer.index_bytes);
}

// The output map, closed on every way out. A close that fails after the
// records went in is the operation's failure: the new map may lack them.
class OutputMap {
 public:
  Error Create(const BlockMap& header, const std::string& path) {
    auto writer = header.CreateWriter(path);
    if (!writer.ok()) return writer.err;
    writer_ = std::move(writer.value);
    return {};
  }
  // Without Finish the operation has failed already and says so; after it
  // this close has nothing left to do.
  ~OutputMap() { (void)writer_.Close(); }

  BlockMapWriter& writer() { return writer_; }
  // The copy's outcome, or the close's failure when the copy had none to tell.
  Result<CopyOutcome> Finish(Result<CopyOutcome> copied) {
    Error closed = writer_.Close();
    if (closed && (copied.ok() || copied.err.Is(PARTIAL_OBJECT_ERR))) return closed;
    return copied;
  }

 private:
  BlockMapWriter writer_;
};

// PARTIAL_OBJECT_ERR of an earlier step, unless the last step failed itself.
Result<CopyOutcome> WithEarlierCut(Result<CopyOutcome> last, const Error& earlier) {
  if (last.ok() && earlier.Is(PARTIAL_OBJECT_ERR)) last.err = earlier;
  return last;
}

}  // namespace

Result<CopyOutcome> DedupeBlockmap(objectio::ObjectIO& map, const std::string& outputPath,
                                   Index& index, uint64_t cacheSize, uint8_t version,
                                   uint64_t numThreads, LineLogger& logger) {
  RUXO_LOGF(logger, "In blockmap.DedupeBlockmap\n");
  auto reader = NewReader(map, cacheSize);
  if (!reader.ok()) return reader.err;
  OutputMap output;
  if (Error err = output.Create(DedupedHeader(reader.value.blockMap(), version), outputPath)) {
    return err;
  }
  return output.Finish(CopyValidObjects(reader.value, output.writer(), &index, true, nullptr,
                                        numThreads, logger));
}

Result<CopyOutcome> MergeBlockmaps(objectio::ObjectIO& older, objectio::ObjectIO& newer,
                                   const std::string& outputPath, Index& index,
                                   uint64_t cacheSize, uint8_t version, uint64_t numThreads,
                                   LineLogger& logger) {
  RUXO_LOGF(logger, "In blockmap.MergeBlockmaps\n");
  auto olderReader = NewReader(older, cacheSize);
  if (!olderReader.ok()) return olderReader.err;
  auto newerReader = NewReader(newer, cacheSize);
  if (!newerReader.ok()) return newerReader.err;
  const BlockMap& newerHeader = newerReader.value.blockMap();
  if (Error err = CheckMergeable(olderReader.value.blockMap(), newerHeader)) return err;
  OutputMap output;
  if (Error err = output.Create(DedupedHeader(newerHeader, version), outputPath)) return err;

  auto first = CopyValidObjects(olderReader.value, output.writer(), &index, false, nullptr,
                                numThreads, logger);
  if (!first.ok() && !first.err.Is(PARTIAL_OBJECT_ERR)) return first.err;
  RUXO_LOGF(logger, "Completed processing first blockmap, starting on second blockmap\n");
  auto second = CopyValidObjects(newerReader.value, output.writer(), &index, true, nullptr,
                                 numThreads, logger);
  return output.Finish(WithEarlierCut(std::move(second), first.err));
}

Result<CopyOutcome> CondenseBlockmaps(objectio::ObjectIO& older, objectio::ObjectIO& newer,
                                      const std::string& outputPath, uint64_t cacheSize,
                                      uint64_t numThreads, LineLogger& logger) {
  RUXO_LOGF(logger, "In blockmap.CondenseBlockmaps\n");
  OwnedObjects owned;
  Error marked = MarkOwnedObjects(older, owned, cacheSize);
  if (marked && !marked.Is(PARTIAL_OBJECT_ERR)) return marked;
  auto reader = NewReader(newer, cacheSize);
  if (!reader.ok()) return reader.err;
  OutputMap output;
  if (Error err = output.Create(reader.value.blockMap(), outputPath)) return err;
  auto copied =
      CopyValidObjects(reader.value, output.writer(), nullptr, true, &owned, numThreads, logger);
  return output.Finish(WithEarlierCut(std::move(copied), marked));
}

Result<std::vector<std::string>> CondenseBlockmap(objectio::ObjectIO& map, uint64_t cacheSize) {
  OwnedObjects owned;
  Error marked = MarkOwnedObjects(map, owned, cacheSize);
  if (marked && !marked.Is(PARTIAL_OBJECT_ERR)) return marked;
  std::vector<std::string> expired;
  expired.reserve(owned.size());
  for (const auto& [id, dir] : owned) expired.push_back(ExpiredObjectPath(dir, id));
  return Result<std::vector<std::string>>(std::move(expired), marked);
}

Error MarkOwnedObjects(objectio::ObjectIO& map, OwnedObjects& owned, uint64_t cacheSize) {
  auto reader = NewReader(map, cacheSize);
  if (!reader.ok()) return reader.err;
  for (;;) {
    auto record = reader.value.ReadObjectNoBlocks();
    if (!record.ok()) return record.err.Is(ErrEOF()) ? Error() : record.err;
    const ObjectInfo& object = record.value.object;
    if (object.owned) owned[object.object_id.String()] = object.object_dir;
  }
}

}  // namespace ruxo::blockmap

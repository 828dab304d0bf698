// The copy pipeline behind dedupe, merge and condense: every record of one
// block map is copied (CopyObject), filtered against an exclusion index
// when one is given, and the records that keep a used block are appended to
// a new map; owned records left without blocks go on the expiration list.
//
// One reading thread, numThreads copying threads (at least one) and one
// thread that closes the results once every copier has ended hand records
// over through two queues of 1024; the calling thread alone writes. Every
// thread has ended when the call returns, on failures too.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/logger.h"
#include "ruxo/blockmap/block_map_writer.h"
#include "ruxo/blockmap/index.h"
#include "ruxo/mapops/block_map_reader.h"

namespace ruxo::blockmap {

// Object id text (36 characters) to the directory of an owned object.
using OwnedObjects = std::unordered_map<std::string, std::string>;

// What a rewrite found. Also returned, complete for the records before the
// cut, together with PARTIAL_OBJECT_ERR when a map ends inside a record.
struct CopyOutcome {
  // Object paths ("<dir>/<id>", cleaned) of owned objects no longer needed.
  std::vector<std::string> expired;
  // Used positions the exclusion index took away.
  int64_t removed_blocks = 0;
};

// The object path of an owned object: its directory and id text joined and
// cleaned as a slash path.
std::string ExpiredObjectPath(const std::string& objectDir, const std::string& objectId);

// Copies every record of `reader` into `writer`. Without keepOwnership each
// record loses owned; a record whose id is a key of `owned` (may be null)
// gets it. After the records, the keys of `owned` that no record named are
// listed too. With more than one copier the new map's order is not defined.
// A failed copy or write ends the call at once, with that failure only.
Result<CopyOutcome> CopyValidObjects(BlockMapReader& reader, BlockMapWriter& writer,
                                     Index* exclusionIndex, bool keepOwnership,
                                     const OwnedObjects* owned, uint64_t numThreads,
                                     LineLogger& logger);

}  // namespace ruxo::blockmap

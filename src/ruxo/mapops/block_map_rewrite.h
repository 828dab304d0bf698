// Dedupe, merge and condense of binary block map files, and the expiration
// list of owned objects they leave unneeded. Each opens its readers and its
// output itself and closes them on every way out. Besides success or a
// failure, each may end with PARTIAL_OBJECT_ERR (a map ended inside a
// record): the outcome is then complete for the records before it.
//
// The output file is created (or emptied) before the first record is read
// and keeps the records written so far when the operation fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/logger.h"
#include "objectio/object_io.h"
#include "ruxo/blockmap/index.h"
#include "ruxo/mapops/copy_valid_objects.h"

namespace ruxo::blockmap {

// Keeps of each record of `map` only the blocks whose current location in
// `index` is that record's object and position. The new map at outputPath
// has map's header, marked deduped, in `version` (mod 128).
Result<CopyOutcome> DedupeBlockmap(objectio::ObjectIO& map, const std::string& outputPath,
                                   Index& index, uint64_t cacheSize, uint8_t version,
                                   uint64_t numThreads, LineLogger& logger);

// The records of `older` (no longer owned) and then of `newer`, each filtered
// like a dedupe, under newer's header marked deduped in `version`. The list
// and count are those of the newer map. Refuses maps of different block
// sizes, and an older map whose block numbers may not fit the newer's width.
Result<CopyOutcome> MergeBlockmaps(objectio::ObjectIO& older, objectio::ObjectIO& newer,
                                   const std::string& outputPath, Index& index,
                                   uint64_t cacheSize, uint8_t version, uint64_t numThreads,
                                   LineLogger& logger);

// Copies `newer` unfiltered under its own header; it takes over the owned
// objects of `older` that it still uses, and older's other owned objects
// expire. Only the list is meaningful in the outcome.
Result<CopyOutcome> CondenseBlockmaps(objectio::ObjectIO& older, objectio::ObjectIO& newer,
                                      const std::string& outputPath, uint64_t cacheSize,
                                      uint64_t numThreads, LineLogger& logger);

// Every owned object of `map` expires, each listed once; no map is written.
Result<std::vector<std::string>> CondenseBlockmap(objectio::ObjectIO& map, uint64_t cacheSize);

// Adds every owned record of `map` to `owned` (a later record of the same id
// overwrites the directory). Entries found before a failure stay.
Error MarkOwnedObjects(objectio::ObjectIO& map, OwnedObjects& owned, uint64_t cacheSize);

}  // namespace ruxo::blockmap

// Read-only checks of a binary block map file: against a record index
// (every used block where the index places it) and against a spacemap file
// (which used blocks the spacemap and the device's fixed regions cover).
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/logger.h"
#include "objectio/object_io.h"
#include "ruxo/blockmap/index.h"

namespace ruxo::blockmap {

// Checks that the index places every used position i of every record at
// byte i × block_size of that record's object. The first disagreement is the
// error; success means the map and the index agree.
Error ValidateBlockmap(Index& index, objectio::ObjectIO& blockmap, uint64_t cacheSize,
                       LineLogger& log);

// Counts the used blocks of the local map file that the fixed regions or any
// spacemap range (whatever its type) cover, and logs the others. Writes one
// "Processed block range" line per spacemap range to standard output.
// Disagreements are no failure; only reading the files can fail.
Error ValidateObjectmap(const std::string& blockmapFile, const std::string& spacemapFile,
                        uint64_t deviceSize, uint64_t cacheSize, LineLogger& log);

}  // namespace ruxo::blockmap

// Index building: every object record of one block map file goes into a
// record index, so that each block the map holds resolves to its object and
// byte offset. A map indexed later adds to (and overrides) what earlier maps
// put in.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "common/logger.h"
#include "objectio/object_io.h"
#include "ruxo/blockmap/index.h"

namespace ruxo::blockmap {

// Reads `map` on the calling thread and indexes its records on worker
// threads: numThreads of them for a map marked deduped when numThreads is at
// least 2, else one, which indexes in map order (the later record of a block
// wins). A collector thread gathers the results and logs progress to
// `logger`. Returns, after every thread has ended, a failure of the map's
// reading (PARTIAL_OBJECT_ERR included, with the records before it indexed)
// or of registering a directory; else the first failed record's failure.
// After a record failed, reading stops soon; the records queued by then are
// still indexed. `deviceSize`, when given, receives the map's device size
// once its header is read.
Error IndexBlockMap(Index& index, objectio::ObjectIO& map, uint64_t cacheSize,
                    uint64_t numThreads, LineLogger& logger, uint64_t* deviceSize = nullptr);

}  // namespace ruxo::blockmap

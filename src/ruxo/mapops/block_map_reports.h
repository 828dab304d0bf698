// Read-only text reports over binary block map files, read front to back
// through the block map reader. Each writes to an output file descriptor it
// does not own; failed writes are ignored. A read that ends other than at the
// end of the file, a partial last record included, is returned.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"
#include "common/logger.h"
#include "objectio/object_io.h"

namespace ruxo::blockmap {

// "Blockmap:" and then one line per record in file order:
// "<dir>/<id>+: <bitmap in base 2>: [<blocks>]" ('-' for a record not owned).
// The lines of the records before a failed read stay written.
Error PrintBlockmap(int out, objectio::ObjectIO& blockmap, uint64_t cacheSize);

// The object paths ("<dir>/<id>") of all the maps, each once, in ascending
// byte order. Written only when every map was read to its end.
Error PrintObjects(int out, std::span<objectio::ObjectIO* const> blockmaps, uint64_t cacheSize);

// The blocks that more than one record holds, by block number, with their
// counts, then their number and the statistics of the counts. Written also
// when a read fails, over the records before it.
Error PrintDupes(int out, objectio::ObjectIO& blockmap, uint64_t cacheSize);

// Counts of the map's directories, objects and blocks, and for version 2 its
// runs and their statistics; progress goes to `log`. Nothing is written when
// a read fails.
Error Stat(int out, objectio::ObjectIO& blockmap, uint64_t cacheSize, LineLogger& log);

}  // namespace ruxo::blockmap

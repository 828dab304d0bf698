// The object files of a staging directory that a binary block map file
// names. A device records an object in its block map before the upload and
// removes the staged file only after it, so after a crash these files are
// the only complete copy of objects the map promises; each must reach the
// object store under its key before a restore reads it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"

namespace ruxo::brevon {

struct StagedObject {
  std::string file;  // its path in the staging directory
  std::string key;   // its key in the bucket or container
};

// The files of `staging_dir` named by an object of `blockmap_file`, in the
// map's order, each with the key the device would have uploaded it under.
// A map cut off inside a record (a crash while it was written) lists the
// records before the cut.
Result<std::vector<StagedObject>> StagedObjectsNamedBy(const std::string& blockmap_file,
                                                       const std::string& staging_dir);

}  // namespace ruxo::brevon

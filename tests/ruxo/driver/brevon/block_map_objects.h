// The objects an offload device's binary block map file names, for tests
// that compare them with the object files left on disk.
#pragma once

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "objectio/file_io.h"
#include "ruxo/mapops/block_map_reader.h"

namespace ruxo::brevon::testing {

// The object id texts of every record of the block map file; a file that
// cannot be read to its clean end fails the test.
inline std::set<std::string> BlockMapObjects(const std::string& blockmap_file) {
  std::set<std::string> ids;
  objectio::FileIO file(blockmap_file);
  Result<blockmap::BlockMapReader> reader = blockmap::BlockMapReader::Open(file, 1 << 20);
  EXPECT_TRUE(reader.ok()) << blockmap_file << ": " << reader.err.message();
  if (!reader.ok()) return ids;
  for (;;) {
    Result<blockmap::ObjectInfo> object = reader.value.ReadObject();
    if (!object.ok()) {
      EXPECT_TRUE(object.err.Is(ErrEOF())) << blockmap_file << ": " << object.err.message();
      return ids;
    }
    ids.insert(object.value.object_id.String());
  }
}

}  // namespace ruxo::brevon::testing

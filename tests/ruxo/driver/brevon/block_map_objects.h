// The objects and blocks an offload device's binary block map file names,
// for tests that compare them with the object files left on disk or read
// the blocks back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "objectio/file_io.h"
#include "ruxo/mapops/block_map_reader.h"

namespace ruxo::brevon::testing {

// Calls `visit` with every record of the block map file, blocks parsed; a
// file that cannot be read to its clean end fails the test.
template <typename Visit>
void ForEachBlockMapObject(const std::string& blockmap_file, Visit visit) {
  objectio::FileIO file(blockmap_file);
  Result<blockmap::BlockMapReader> reader = blockmap::BlockMapReader::Open(file, 1 << 20);
  EXPECT_TRUE(reader.ok()) << blockmap_file << ": " << reader.err.message();
  if (!reader.ok()) return;
  for (;;) {
    Result<blockmap::ObjectInfo> object = reader.value.ReadObject();
    if (!object.ok()) {
      EXPECT_TRUE(object.err.Is(ErrEOF())) << blockmap_file << ": " << object.err.message();
      return;
    }
    visit(object.value);
  }
}

// The object id texts of every record of the block map file.
inline std::set<std::string> BlockMapObjects(const std::string& blockmap_file) {
  std::set<std::string> ids;
  ForEachBlockMapObject(blockmap_file, [&](const blockmap::ObjectInfo& o) {
    ids.insert(o.object_id.String());
  });
  return ids;
}

// Every block number of the records of the block map file, ascending.
inline std::vector<uint64_t> BlockMapBlocks(const std::string& blockmap_file) {
  std::vector<uint64_t> blocks;
  ForEachBlockMapObject(blockmap_file, [&](const blockmap::ObjectInfo& o) {
    blocks.insert(blocks.end(), o.used_blocks.begin(), o.used_blocks.end());
  });
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

}  // namespace ruxo::brevon::testing

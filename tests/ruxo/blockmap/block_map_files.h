// Block map files for tests: written by the real writer, read back as bytes,
// and cut or patched by hand.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ruxo/blockmap/block_map.h"
#include "ruxo/blockmap/object_info.h"

namespace ruxo::blockmap::mapfiles {

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A record of `total` positions whose used positions hold `blocks` in order.
// Without positions, the first blocks.size() positions are used.
inline ObjectInfo Record(std::vector<uint64_t> blocks, uint32_t total = 0,
                         std::vector<uint32_t> positions = {}, std::string dir = "dev7",
                         bool owned = true) {
  ObjectInfo o;
  o.object_id = Uuid::NewRandom();
  o.used_num_blocks = static_cast<uint32_t>(blocks.size());
  o.total_num_blocks = total != 0 ? total : o.used_num_blocks;
  o.used_blocks = std::move(blocks);
  o.object_dir = std::move(dir);
  o.owned = owned;
  if (positions.empty()) {
    o.FillBitmap(o.used_num_blocks, 1);
  } else {
    o.FillBitmap(o.total_num_blocks, 0);
    o.SetBits(1, positions);
  }
  return o;
}

// Writes a map file with the writer; returns the header it wrote.
inline BlockMap WriteMap(const std::string& path, uint8_t version,
                         const std::vector<ObjectInfo>& records, uint64_t deviceSize,
                         uint32_t blockSize, uint64_t maxObjectSize,
                         const std::string& objectDir = "dev7") {
  auto m = New(deviceSize, blockSize, maxObjectSize, "/backups", objectDir, version);
  EXPECT_TRUE(m.ok()) << m.err.message();
  auto w = m.value.CreateWriter(path);
  EXPECT_TRUE(w.ok()) << w.err.message();
  for (const auto& r : records) {
    auto n = w.value.WriteObject(r);
    EXPECT_TRUE(n.ok()) << n.err.message();
  }
  EXPECT_TRUE(w.value.Close().ok());
  return m.value;
}

}  // namespace ruxo::blockmap::mapfiles

// Block map files whose header was changed after they were written.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ruxo/blockmap/block_map.h"

namespace ruxo::korbel::testing {

// Rewrites the header of the map at `path` to allow objects of 2^32 - 1
// blocks of 1 byte: records of about 38 GiB, which a reader sizing its cache
// by the header would ask for.
inline void ClaimHugeRecords(const std::string& path) {
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Result<blockmap::BlockMap> header = blockmap::BlockMap::Decode(bytes);
  ASSERT_TRUE(header.ok()) << header.err.message();
  header.value.block_size = 1;
  header.value.max_object_size = 0xFFFFFFFF;
  const auto image = header.value.Encode();
  std::copy(image.begin(), image.end(), bytes.begin());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Limits for a korbel run that reads no record index: the hostile-input
// limits, with two minutes for the run.
inline ruxo::testing::ProcessLimits MapReadingLimits() {
  ruxo::testing::ProcessLimits limits = ruxo::testing::HostileInputLimits();
  limits.timeout = std::chrono::seconds(120);
  return limits;
}

}  // namespace ruxo::korbel::testing

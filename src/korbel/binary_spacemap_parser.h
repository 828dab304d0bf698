// The binary metaslab dump, read through a read-only mapping of the whole
// file. Big-endian throughout: the metaslab count at bytes 4-7; from byte 128
// the metaslabs back to back, each a 32-byte header (offset u64, range count
// u64, index u32, 12 bytes not read) followed by 17-byte range entries (type
// u8, 0 freed, else allocated; offset u64; size u64).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/error.h"
#include "common/memory_map.h"
#include "korbel/spacemap_parser.h"

namespace ruxo::korbel {

class BinarySpacemapParser : public SpacemapParser {
 public:
  // fd stays owned by the caller.
  static Result<std::unique_ptr<BinarySpacemapParser>> New(int fd, uint64_t bsize);

  void Close() override;
  Result<Metaslab> GetNextMetaslab() override;
  int64_t NumMetaslabs() const override { return num_metaslabs_; }
  Result<MarkedBlocks> ProcessMetaslab(uint64_t startBlock, uint64_t endBlock,
                                       std::span<uint8_t> bitmap) override;
  Result<std::optional<uint64_t>> PeekNextMetaslabOffset() override;
  Error SkipMetaslab() override;

 private:
  BinarySpacemapParser(MemoryMap map, uint64_t bsize);
  // Refuses range entries of the current metaslab that leave the mapping.
  Error CheckRangesAvailable() const;
  // Refuses a read of `len` bytes at spacemap_offset_ that leaves the mapping.
  Error CheckAvailable(uint64_t len, const char* what) const;

  uint64_t bsize_;
  int64_t num_metaslabs_ = 0;
  int64_t num_processed_metaslabs_ = 0;
  uint64_t num_ranges_ = 0;
  uint64_t spacemap_offset_ = 0;
  MemoryMap spacemap_;
};

inline Result<std::unique_ptr<BinarySpacemapParser>> NewBinarySpacemapParser(int fd,
                                                                             uint64_t bsize) {
  return BinarySpacemapParser::New(fd, bsize);
}

}  // namespace ruxo::korbel

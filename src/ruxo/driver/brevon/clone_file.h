// The clone data file of a restore device: blocks written to the device
// land there at their own offset, and reads take them from there instead of
// the object store. Remembers which blocks it holds.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "common/fileio.h"

namespace ruxo::logutil {
class LogUtil;
}

namespace ruxo::brevon {

class CloneFile {
 public:
  CloneFile(uint32_t blocksize, logutil::LogUtil* logutil);
  CloneFile(const CloneFile&) = delete;
  CloneFile& operator=(const CloneFile&) = delete;

  // Opens (or makes) the file; a file made here is added to `made_files`.
  Error Open(const std::string& path, std::vector<std::string>& made_files);
  void Close();

  // Writes `size` bytes of whole blocks from `start` and marks them held.
  Error WriteBlocks(const uint8_t* data, size_t size, uint64_t start, uint32_t num_blocks);

  bool Holds(uint64_t blocknum) const;
  struct Ranges {
    std::vector<uint64_t> starts;  // the first block of each run
    bool first_cloned = false;     // whether the first run is in the file
  };
  // Splits the blocks into alternating runs held and not held.
  Ranges Split(uint64_t start, uint32_t num_blocks) const;

  Error ReadInto(uint64_t start, uint32_t num_blocks, std::span<uint8_t> data) const;

 private:
  const uint32_t blocksize_;
  logutil::LogUtil* const logutil_;
  UniqueFd file_;
  mutable std::mutex lock_;  // around blocks_
  std::unordered_set<uint64_t> blocks_;
};

}  // namespace ruxo::brevon

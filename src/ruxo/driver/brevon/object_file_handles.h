// Reads of blocks from the local object files of a "fileobjects" device,
// through read handles opened on first use and kept, a bounded number of
// them, by relative object path.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "common/error.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "ruxo/blockmap/locations.h"

namespace ruxo::brevon {

class ObjectFileHandles {
 public:
  // Objects lie under `objectroot`, their blocks of `blocksize` bytes after
  // a header of `header_size` bytes; open failures are logged to `logger`.
  ObjectFileHandles(std::string objectroot, uint32_t blocksize, uint32_t header_size,
                    LineLogger* logger);
  ObjectFileHandles(const ObjectFileHandles&) = delete;
  ObjectFileHandles& operator=(const ObjectFileHandles&) = delete;

  // Reads the block at `loc` into `data`.
  Error Read(const blockmap::BlockLocation& loc, std::span<uint8_t> data);

 private:
  const std::string objectroot_;
  const uint32_t blocksize_;
  const uint32_t header_size_;
  LineLogger* const logger_;
  std::mutex lock_;  // held across each read through a handle
  std::unordered_map<std::string, UniqueFd> handles_;
};

}  // namespace ruxo::brevon

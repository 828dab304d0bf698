// The record index of a device, through which written blocks are found
// again once they are in an object, with the open marker an offload
// device holds from the index's open to its clean close. The block cache's
// own lookups and object records take one lock; the download handler and
// range removals use the index's own record locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/error.h"
#include "common/logger.h"
#include "common/uuid.h"
#include "ruxo/blockmap/index.h"
#include "ruxo/driver/brevon/index_open_marker.h"
#include "ruxo/driver/brevon/opspec.h"

namespace ruxo::brevon {

class DeviceIndex {
 public:
  DeviceIndex() = default;
  DeviceIndex(const DeviceIndex&) = delete;
  DeviceIndex& operator=(const DeviceIndex&) = delete;

  // Opens the index of `spec` and claims it (offload) or checks that no
  // device left it open (restore); failures are logged to `logger`.
  Error Open(const OpSpec& spec, LineLogger& logger);
  // For the download handler, which reads the index on its own threads.
  blockmap::Index& index() { return *index_; }

  Lookup<blockmap::BlockLocation> Get(uint64_t blocknum);
  Result<uint32_t> AddObjectDir(const std::string& objectdir);
  Error PutObject(uint32_t objectdir_pointer, const Uuid& object,
                  std::span<const uint64_t> blocks, uint32_t blocksize);
  // Removes count blocks from blocknum; the index locks each record it changes.
  Error DeleteBlockRange(uint64_t blocknum, uint32_t count);

  // Closes the index and, when that succeeded, removes the open marker;
  // failures are logged to `logger`.
  Error Close(LineLogger& logger);
  // After a failed construction: closes the index, if it is open, and
  // removes the marker when that succeeded.
  void Release();

 private:
  std::mutex lock_;  // around the block cache's own calls
  std::unique_ptr<blockmap::Index> index_;
  IndexOpenMarker marker_;
};

}  // namespace ruxo::brevon

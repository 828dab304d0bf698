// An exclusive advisory lock on a file, taken by polling a non-blocking
// flock until a deadline. flock locks belong to the open file, so a second
// opener conflicts also inside one process.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"
#include "common/fileio.h"

namespace ruxo::blockmap {

class StoreFileLock {
 public:
  // Opens (creating with `mode` when missing) and locks path, waiting at
  // most `timeout` for another holder to let go.
  static Result<StoreFileLock> Acquire(const std::string& path, mode_t mode,
                                       std::chrono::milliseconds timeout);
  StoreFileLock() = default;

  // Releases the lock by closing the descriptor.
  Error Release() { return fd_.Close(); }
  bool held() const { return fd_.valid(); }

 private:
  explicit StoreFileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace ruxo::blockmap

/*
 * Opens the file, then retries flock every 10 ms; on success the descriptor, and the lock with it,
 * moves into the returned object.
 */
#include "ruxo/blockmap/store_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace ruxo::blockmap {

Result<StoreFileLock> StoreFileLock::Acquire(const std::string& path, mode_t mode,
                                             std::chrono::milliseconds timeout) {
  auto fd = OpenFile(path, O_RDWR | O_CREAT, mode);
  if (!fd.ok()) return fd.err;
  constexpr auto kPoll = std::chrono::milliseconds(10);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::flock(fd.value.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Error::FromErrno("flock " + path, errno);
    // Tested only after a failed attempt, so a zero timeout still tries once. The steady clock
    // keeps wall-clock changes from moving the deadline.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error::New("flock " + path + ": timeout: the index store is open elsewhere");
    }
    std::this_thread::sleep_for(kPoll);
  }
  return StoreFileLock(std::move(fd.value));
}

}  // namespace ruxo::blockmap

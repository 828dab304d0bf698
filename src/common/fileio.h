// File descriptors owned by RAII, and positional I/O that loops over short
// counts and EINTR.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <utility>

#include "common/error.h"

namespace ruxo {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Reset();
  // Closes now and reports the failure of close(2).
  Error Close();

 private:
  int fd_ = -1;
};

// open(2) with an error naming the path.
Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode = 0);

// Reads up to `len` bytes at `off`, stopping early only at end of file.
// Returns the bytes read (less than len at end of file, no error).
Result<size_t> PreadFull(int fd, void* buf, size_t len, off_t off);

// Writes all `len` bytes at `off`.
Error PwriteFull(int fd, const void* buf, size_t len, off_t off);

// Writes all of the iovecs at `off`, resuming after short writes. The array
// is not modified.
Error PwritevFull(int fd, const struct iovec* iov, int iovcnt, off_t off);

// Writes all `len` bytes at the current position.
Error WriteFull(int fd, const void* buf, size_t len);

// Makes a creation, rename or removal of `path` in its directory survive a
// crash (fsync of the directory).
Error SyncParentDir(const std::string& path);

// Renames `from` to `to`, failing with EEXIST when `to` exists rather than
// replacing it; where the file system cannot rename that way, a hard link
// and an unlink do the same. Returns 0 or the errno value.
int MoveWithoutReplacing(const std::string& from, const std::string& to);
// The same, as an error naming both paths.
Error RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace ruxo

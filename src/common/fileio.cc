#include "common/fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace ruxo {

void UniqueFd::Reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Error UniqueFd::Close() {
  if (fd_ < 0) return {};
  // The member is cleared before close(2), so the destructor does not close the same number again,
  // even after a failure.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Error::FromErrno("close", errno);
  return {};
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  return UniqueFd(fd);
}

Result<size_t> PreadFull(int fd, void* buf, size_t len, off_t off) {
  auto* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, p + done, len - done, off + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result<size_t>(done, Error::FromErrno("pread", errno));
    }
    // End of file: the short count comes back with an ok error, so callers must compare it with
    // len.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Error PwriteFull(int fd, const void* buf, size_t len, off_t off) {
  const auto* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, p + done, len - done, off + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("pwrite", errno);
    }
    if (n == 0) return Error::New("pwrite: wrote nothing");
    done += static_cast<size_t>(n);
  }
  return {};
}

Error PwritevFull(int fd, const struct iovec* iov, int iovcnt, off_t off) {
  std::vector<struct iovec> rest(iov, iov + iovcnt);
  size_t first = 0;
  while (first < rest.size()) {
    // The kernel refuses more than IOV_MAX entries per call, so longer arrays go out in batches.
    int cnt = static_cast<int>(std::min<size_t>(rest.size() - first, IOV_MAX));
    ssize_t n = ::pwritev(fd, rest.data() + first, cnt, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("pwritev", errno);
    }
    if (n == 0) return Error::New("pwritev: wrote nothing");
    off += n;
    auto left = static_cast<size_t>(n);
    // Drops finished entries, empty ones included, before a partly written one is trimmed: with
    // two 4096-byte entries and n = 5000, the first goes and the second resumes at byte 904 with
    // 3192 left.
    while (first < rest.size() && left >= rest[first].iov_len) {
      left -= rest[first].iov_len;
      ++first;
    }
    if (left > 0) {
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + left;
      rest[first].iov_len -= left;
    }
  }
  return {};
}

// Relies on the descriptor's own file position, which write(2) advances, so only the buffer
// pointer moves here.
Error WriteFull(int fd, const void* buf, size_t len) {
  const auto* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, p + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Error SyncParentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string dir = ".";
  if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  Result<UniqueFd> fd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return fd.err;
  if (::fsync(fd.value.get()) != 0) return Error::FromErrno("fsync " + dir, errno);
  return {};
}

int MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (int err = MoveWithoutReplacing(from, to); err != 0) {
    return Error::FromErrno("rename " + from + " to " + to, err);
  }
  return {};
}

}  // namespace ruxo

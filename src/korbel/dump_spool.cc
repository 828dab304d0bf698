/*
 * Drains a descriptor into a temporary file that no longer has a name, up to 1 MiB at a time, then
 * rewinds the copy for its reader.
 */
#include "korbel/dump_spool.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/path.h"

namespace ruxo::korbel {

Result<UniqueFd> SpoolToTempFile(int fd, const std::string& dir) {
  std::string path = PathJoin({dir, "spacemap_dump_XXXXXX"});
  // mkstemp writes the chosen name over the X's in path, so the unlink below removes the real
  // file.
  int spoolFd = ::mkstemp(path.data());
  if (spoolFd < 0) return Error::FromErrno("open " + path, errno);
  UniqueFd spool(spoolFd);
  ::unlink(path.c_str());
  std::vector<char> buf(size_t{1} << 20);
  while (true) {
    // A pipe may deliver fewer bytes than asked for, so only n bytes are written and only 0 ends
    // the loop.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read spacemap dump", errno);
    }
    if (n == 0) break;
    if (Error err = WriteFull(spool.get(), buf.data(), static_cast<size_t>(n))) {
      return err.Wrap("spooling the spacemap dump to " + dir + ": ");
    }
  }
  if (::lseek(spool.get(), 0, SEEK_SET) != 0) {
    return Error::FromErrno("seek " + path, errno);
  }
  return spool;
}

}  // namespace ruxo::korbel

/*
 * Picks an unused temporary name, lets the caller write there, and on Commit flushes the file and
 * renames it into place. A non-empty temp_ means the destructor still has a file to remove, so
 * every way out of Commit that settles the file empties it.
 */
#include "korbel/pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/fileio.h"
#include "common/uuid.h"

namespace ruxo::korbel {

PendingFile PendingFile::Beside(const std::string& final_path) {
  // No name: the writer fails on the empty path as it would without us.
  if (final_path.empty()) return PendingFile(final_path, std::string());
  for (;;) {
    // Staying in the final file's directory keeps the rename within one file system.
    std::string temp = final_path + ".partial-" + Uuid::NewRandom().String().substr(0, 8);
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link also counts as a name in use.
    if (::lstat(temp.c_str(), &st) != 0 && errno == ENOENT)
      return PendingFile(final_path, std::move(temp));
  }
}

// A moved-from string need not be empty, so temp_ is exchanged for an empty one; otherwise both
// objects could unlink the file.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : final_(std::move(other.final_)), temp_(std::exchange(other.temp_, std::string())) {}

PendingFile::~PendingFile() {
  if (!temp_.empty()) (void)::unlink(temp_.c_str());
}

Error PendingFile::Commit(Existing existing) {
  if (final_.empty()) return {};
  Error err;
  if (Result<UniqueFd> fd = OpenFile(temp_, O_RDONLY); !fd.ok()) {
    err = fd.err;
  } else if (::fsync(fd.value.get()) != 0) {
    err = Error::FromErrno("fsync " + temp_, errno);
  } else if (existing == Existing::kRefuse) {
    err = RenameNoReplace(temp_, final_);
  } else if (::rename(temp_.c_str(), final_.c_str()) != 0) {
    err = Error::FromErrno("rename " + temp_ + " to " + final_, errno);
  }
  if (err) {
    // Complete, only not in place: kept for the operator to move.
    const std::string kept = std::exchange(temp_, std::string());
    return Error::New(err.message() + "; the complete file is kept as " + kept);
  }
  temp_.clear();
  // The rename is an entry in the directory and needs its own flush; an error from here comes with
  // the file already in place.
  return SyncParentDir(final_);
}

}  // namespace ruxo::korbel

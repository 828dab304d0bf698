// Checks of the device specification, in their fixed order, with the file
// system work they do: a new tempdir and the object cache file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "common/fileio.h"
#include "common/path.h"
#include "common/uuid.h"
#include "ruxo/driver/brevon/opspec.h"
#include "ruxo/driver/brevon/opspec_limits.h"

namespace ruxo::brevon {

namespace {

// The status of a path: found, absent, or another failure (errnum).
struct PathStatus {
  bool exists = false;
  bool absent = false;
  int errnum = 0;
  struct stat st {};
};

PathStatus StatPath(const std::string& path) {
  PathStatus s;
  if (::stat(path.c_str(), &s.st) == 0) {
    s.exists = true;
  } else {
    s.errnum = errno;
    s.absent = s.errnum == ENOENT;
  }
  return s;
}

// The system's text for errnum, in lower case as the logs show it.
std::string ErrnoText(int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return reason;
}

// "op path: reason".
std::string PathErrorText(const char* op, const std::string& path, int errnum) {
  return std::string(op) + " " + path + ": " + ErrnoText(errnum);
}

bool IsDirectory(const PathStatus& s) { return S_ISDIR(s.st.st_mode); }

// Accepts an existing directory; refuses an absent path, a non-directory and
// a path whose status cannot be queried.
Error CheckDirectory(const std::string& label, const std::string& path) {
  PathStatus s = StatPath(path);
  if (s.absent) return Error::Format("ERR: '%s' (%s) doesn't exist", label.c_str(), path.c_str());
  if (!s.exists) {
    return Error::Format("ERR: '%s' (%s) cannot be examined, reason: %s", label.c_str(),
                         path.c_str(), PathErrorText("stat", path, s.errnum).c_str());
  }
  if (!IsDirectory(s)) {
    return Error::Format("ERR: '%s' (%s) must be a directory", label.c_str(), path.c_str());
  }
  return Error();
}

// Objects are addressed with 32-bit byte offsets, so an object's data area
// must be at least one byte and below 4 GiB.
Error CheckObjectSize(const Options& o) {
  uint64_t bytes = uint64_t{o.objectsize_num_blocks} * o.blocksize_bytes;
  if (bytes == 0 || bytes > UINT32_MAX) {
    return Error::Format(
        "ERR: Object size of %u blocks of %u bytes is not valid, it must be between 1 byte and "
        "4 GiB",
        o.objectsize_num_blocks, o.blocksize_bytes);
  }
  return Error();
}

Error PrepareTempdir(Metadata& m) {
  if (!m.tempdir.empty()) return CheckDirectory("tempdir", m.tempdir);
  std::string path = "/tmp/" + Uuid::NewRandom().String();
  if (::mkdir(path.c_str(), 0755) != 0) {
    return Error::Format("ERR: Error in creating tempdir (%s), reason: %s", path.c_str(),
                         PathErrorText("mkdir", path, errno).c_str());
  }
  m.tempdir = path;
  return Error();
}

// A ".." element would place objects outside the object root, or in
// another bucket of the object store. A NUL byte would hide one: file paths
// end at it, so "..\0x" passes as a name and is used as "..".
Error CheckObjectNaming(const Backend& b) {
  const std::pair<const char*, const std::string*> names[] = {
      {"objectroot", &b.objectroot}, {"objectdir", &b.objectdir}};
  for (const auto& [name, value] : names) {
    if (value->find('\0') != std::string::npos) {
      return Error::Format("ERR: '%s' must not contain a NUL byte", name);
    }
    if (HasParentElement(*value)) {
      return Error::Format("ERR: '%s' (%s) must not contain a '..' element", name, value->c_str());
    }
  }
  return Error();
}

Error CheckCloudObjectKeys(const Backend& b) {
  const std::pair<const char*, const std::string*> keys[] = {
      {"endpoint", &b.endpoint},     {"accesskey", &b.accesskey}, {"secretkey", &b.secretkey},
      {"bucketname", &b.bucketname}, {"provider", &b.provider},
  };
  for (const auto& [name, value] : keys) {
    if (value->empty()) return Error::Format("ERR: '%s' is required for 'cloudobjects' format", name);
  }
  return Error();
}

Error PreAllocationError(const std::string& path, uint64_t size, const std::string& reason) {
  return Error::Format(
      "ERR: Error in pre-allocating space for object cache file, size: %llu, file: %s, "
      "reason: %s",
      static_cast<unsigned long long>(size), path.c_str(), reason.c_str());
}

// Refuses a size the file system of the open file cannot hold, before any of
// it is allocated: a failed allocation of a huge file would first fill the
// file system that other devices share.
Error CheckFreeSpace(int fd, const std::string& path, uint64_t size) {
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) != 0) return PreAllocationError(path, size, ErrnoText(errno));
  const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  const uint64_t freeUnits = fs.f_bavail;
  if (unit != 0 && freeUnits > UINT64_MAX / unit) return Error();
  const uint64_t freeBytes = freeUnits * unit;
  if (size <= freeBytes) return Error();
  return PreAllocationError(
      path, size,
      "the file system has only " + std::to_string(freeBytes) + " bytes free for it");
}

// Only called for an absent path; a failed allocation removes the file again,
// so that nothing of it is left behind.
Error CreateObjectCacheFile(const std::string& path, uint64_t size) {
  // The cache holds device data: readable by its owner only. Exclusive, so
  // that a creation racing for the same path never removes the other's file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error::Format("ERR: Error in opening object cache file: %s, reason: %s", path.c_str(),
                         PathErrorText("open", path, errno).c_str());
  }
  UniqueFd file(fd);
  // Creations run concurrently on the REST threads: one at a time between the
  // free-space check and the allocation, so that two cannot both pass the
  // check and fill the file system together.
  static std::mutex allocating;
  Error err;
  {
    std::lock_guard lock(allocating);
    err = CheckFreeSpace(file.get(), path, size);
    if (!err && ::fallocate(file.get(), 0, 0, static_cast<off_t>(size)) != 0) {
      err = PreAllocationError(path, size, ErrnoText(errno));
    }
  }
  if (err) (void)::unlink(path.c_str());
  return err;
}

// Leaves a regular object cache file of exactly `size` bytes in place:
// created when absent, replaced when of another size. Only a regular file is
// ever removed, and a file that still has the wrong size is refused, since
// mapping a short file would fault on access.
Error PrepareObjectCacheFile(const OpSpec& spec, std::vector<std::string>* made_files) {
  const std::string& path = spec.metadata.object_cache_file;
  const Options& o = spec.options;
  uint64_t blocks = spec.IsRestore() ? o.restore_cache_blocks : o.offload_cache_blocks;
  uint64_t size = blocks * o.blocksize_bytes;

  PathStatus s = StatPath(path);
  if (s.exists && static_cast<uint64_t>(s.st.st_size) != size && S_ISREG(s.st.st_mode)) {
    (void)::unlink(path.c_str());
    s = StatPath(path);
  }
  if (s.absent) {
    Error err = CreateObjectCacheFile(path, size);
    if (!err && made_files) made_files->push_back(path);
    return err;
  }
  if (!s.exists) {
    return Error::Format("ERR: Error in statting object cache file: %s, reason: %s", path.c_str(),
                         PathErrorText("stat", path, s.errnum).c_str());
  }
  if (spec.IsRestore()) {
    return Error::Format("ERR: 'object_cache_file' (%s) should not exist", path.c_str());
  }
  if (!S_ISREG(s.st.st_mode) || static_cast<uint64_t>(s.st.st_size) != size) {
    return Error::Format("ERR: 'object_cache_file' (%s) must be a regular file of %llu bytes",
                         path.c_str(), static_cast<unsigned long long>(size));
  }
  return Error();
}

// An index store is never an empty file: opened, a 0-byte one passes for a
// new store that knows no object, and then every block the record file
// places fails to read.
Error CheckIndexStoreNotEmpty(const std::string& path) {
  const PathStatus s = StatPath(path);
  if (s.exists && S_ISREG(s.st.st_mode) && s.st.st_size == 0) {
    return Error::Format("ERR: 'db_blockmap_file' (%s) is an empty file, not an index store",
                         path.c_str());
  }
  return Error();
}

// Refuses unless the path is absent (an existing file and a failed status
// query both refuse).
bool MustNotExist(const std::string& path) { return !StatPath(path).absent; }

}  // namespace

Error validate(OpSpec& spec, std::vector<std::string>* made_files) {
  Metadata& m = spec.metadata;
  Backend& b = spec.backend;

  if (m.db_blockmap_file.empty()) return Error::New("ERR: 'db_blockmap_file' is required in spec.");
  if (spec.operation != kOperationOffloadBase) {
    if (Error err = CheckIndexStoreNotEmpty(m.db_blockmap_file)) return err;
  }
  if (spec.size == 0) return Error::New("ERR: A valid size is required in spec.");
  if (Error err = CheckObjectSize(spec.options)) return err;
  if (Error err = CheckSpecLimits(spec)) return err;
  if (b.offloadfmt.empty()) b.offloadfmt = kFormatCloudObjects;
  if (b.offloadfmt != kFormatCloudObjects && b.offloadfmt != kFormatFileObjects) {
    return Error::Format("ERR: 'offloadfmt' (%s) is not valid", b.offloadfmt.c_str());
  }
  if (b.objectroot.empty()) return Error::New("ERR: A valid 'objectroot' is required.");
  if (b.objectdir.empty()) return Error::New("ERR: A valid 'objectdir' is required.");
  if (Error err = CheckObjectNaming(b)) return err;
  if (m.object_staging_dir.empty()) {
    return Error::New("ERR: A valid 'object_staging_dir' is required.");
  }
  if (StatPath(m.object_staging_dir).absent) {
    return Error::Format("ERR: 'object_staging_dir' (%s) should exist",
                         m.object_staging_dir.c_str());
  }
  if (Error err = PrepareTempdir(m)) return err;
  if (b.offloadfmt == kFormatFileObjects) {
    if (Error err = CheckDirectory("objectroot/objectdir", PathJoin({b.objectroot, b.objectdir}))) {
      return err;
    }
  } else if (Error err = CheckCloudObjectKeys(b)) {
    return err;
  }
  if (spec.IsRestore() && spec.clonedatafile.empty()) {
    return Error::New("ERR: 'clonedatafile' is required for restores");
  }
  if (m.object_cache_file.empty()) return Error::New("ERR: 'object_cache_file' is required");
  if (Error err = PrepareObjectCacheFile(spec, made_files)) return err;
  if (!spec.IsRestore()) {
    if (m.blockmap_file.empty()) {
      return Error::New("ERR: 'blockmap_file' is required for offload operation");
    }
    if (MustNotExist(m.blockmap_file)) {
      return Error::Format("ERR: 'blockmap_file' (%s) should not exist", m.blockmap_file.c_str());
    }
  }
  if (spec.operation == kOperationOffloadBase && MustNotExist(m.db_blockmap_file)) {
    return Error::Format("ERR: 'db_blockmap_file' (%s) should not exist for base offload",
                         m.db_blockmap_file.c_str());
  }
  return Error();
}

}  // namespace ruxo::brevon

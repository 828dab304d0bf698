#include "ruxo/driver/brevon/index_open_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/fileio.h"

namespace ruxo::brevon {

namespace {

constexpr char kBlockmapKey[] = "blockmap_file=";
constexpr char kBlocksizeKey[] = "blocksize_bytes=";
constexpr char kRecordKey[] = "blocks_in_record=";

std::string Encode(const IndexOpener& o) {
  return std::string(kBlockmapKey) + o.blockmap_file + "\n" + kBlocksizeKey +
         std::to_string(o.blocksize_bytes) + "\n" + kRecordKey + std::to_string(o.blocks_in_record) +
         "\n";
}

uint32_t ToU32(const std::string& text) {
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// What a marker names; fields it lacks (an unreadable or foreign file) stay
// empty or 0, and the message then names them in words.
IndexOpener Decode(std::string_view text) {
  IndexOpener o;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq + 1);
    const std::string value(line.substr(eq + 1));
    if (key == kBlockmapKey) o.blockmap_file = value;
    if (key == kBlocksizeKey) o.blocksize_bytes = ToU32(value);
    if (key == kRecordKey) o.blocks_in_record = ToU32(value);
  }
  return o;
}

// A marker is a few lines; more is not ours to read.
constexpr size_t kMaxMarkerBytes = 64 * 1024;

Result<std::string> ReadMarker(int fd) {
  std::string text(kMaxMarkerBytes, '\0');
  Result<size_t> n = PreadFull(fd, text.data(), text.size(), 0);
  if (!n.ok()) return n.err;
  text.resize(n.value);
  return text;
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a creation or removal in the directory of `path` survive a crash.
Error SyncDirOf(const std::string& path) {
  Result<UniqueFd> dir = OpenFile(DirOf(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir.ok()) return dir.err;
  if (::fsync(dir.value.get()) != 0) return Error::FromErrno("fsync " + DirOf(path), errno);
  return {};
}

Error LeftOpenError(const std::string& db_path, const std::string& record_file,
                    const std::string& marker, const IndexOpener& o) {
  const std::string map = o.blockmap_file.empty() ? "<its binary block map file>" : o.blockmap_file;
  const std::string blocksize = o.blocksize_bytes ? std::to_string(o.blocksize_bytes) : "<block size>";
  const std::string per_record =
      o.blocks_in_record ? std::to_string(o.blocks_in_record) : "<objectsize_num_blocks>";
  return Error::Format(
      "ERR: record index (%s, %s) was left open by a device that never closed it (marker %s): "
      "it may lack blocks that the device's binary block map file %s holds. Keep that file; "
      "rebuild the index into new files with 'korbel createsparse -dbBlockmap NEW_DB "
      "-sparseBlockmap NEW_RECORDS -blockSize %s -numBlocksInRecord %s %s', put NEW_DB in place "
      "of %s and NEW_RECORDS in place of %s, then remove %s",
      db_path.c_str(), record_file.c_str(), marker.c_str(), map.c_str(), blocksize.c_str(),
      per_record.c_str(), map.c_str(), db_path.c_str(), record_file.c_str(), marker.c_str());
}

}  // namespace

std::string IndexOpenMarker::PathFor(const std::string& db_path) { return db_path + ".open"; }

Error IndexOpenMarker::RefuseLeftOpen(const std::string& db_path, const std::string& record_file) {
  const std::string marker = PathFor(db_path);
  Result<UniqueFd> fd = OpenFile(marker, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.ok()) {
    // lstat, not access: a dangling link is a marker too.
    struct stat st {};
    if (::lstat(marker.c_str(), &st) != 0 && errno == ENOENT) return {};
    // Present but unreadable: still left open.
    return LeftOpenError(db_path, record_file, marker, IndexOpener{});
  }
  Result<std::string> text = ReadMarker(fd.value.get());
  return LeftOpenError(db_path, record_file, marker, text.ok() ? Decode(text.value) : IndexOpener{});
}

Result<IndexOpenMarker> IndexOpenMarker::Claim(const std::string& db_path,
                                               const std::string& record_file,
                                               const IndexOpener& opener) {
  if (Error err = RefuseLeftOpen(db_path, record_file); err) return err;
  const std::string marker = PathFor(db_path);
  Result<UniqueFd> fd = OpenFile(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!fd.ok()) return fd.err;
  const std::string text = Encode(opener);
  Error err = WriteFull(fd.value.get(), text.data(), text.size());
  if (!err && ::fsync(fd.value.get()) != 0) err = Error::FromErrno("fsync " + marker, errno);
  if (!err) err = fd.value.Close();
  if (!err) err = SyncDirOf(marker);
  if (err) {
    (void)::unlink(marker.c_str());
    return err;
  }
  return IndexOpenMarker(marker);
}

Error IndexOpenMarker::Release() {
  if (path_.empty()) return {};
  const std::string marker = std::exchange(path_, std::string());
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    return Error::FromErrno("remove " + marker, errno);
  }
  return SyncDirOf(marker);
}

}  // namespace ruxo::brevon

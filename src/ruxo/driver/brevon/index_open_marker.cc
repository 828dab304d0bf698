/*
 * Keeps a small key=value text file next to an index store while the index is open, and turns one
 * found already in place into an error that spells out the recovery. Claim runs RefuseLeftOpen,
 * then writes the marker through Encode; Release removes it again. RefuseLeftOpen reads a marker
 * back through Decode, and LeftOpenError builds the message from what it held, with UploadAdvice
 * adding the object files still to be uploaded.
 */
#include "ruxo/driver/brevon/index_open_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/fileio.h"
#include "ruxo/driver/brevon/staged_objects.h"

namespace ruxo::brevon {

namespace {

// Each key includes its '=', because Decode compares the line up to and including the first one.
// Renaming a key makes Decode skip that field in markers already on disk.
constexpr char kBlockmapKey[] = "blockmap_file=";
constexpr char kBlocksizeKey[] = "blocksize_bytes=";
constexpr char kRecordKey[] = "blocks_in_record=";
constexpr char kStagingKey[] = "object_staging_dir=";

std::string Encode(const IndexOpener& o) {
  return std::string(kBlockmapKey) + o.blockmap_file + "\n" + kBlocksizeKey +
         std::to_string(o.blocksize_bytes) + "\n" + kRecordKey +
         std::to_string(o.blocks_in_record) + "\n" + kStagingKey + o.object_staging_dir + "\n";
}

// Text that does not start with a number gives 0, which LeftOpenError treats as unknown.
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
    // For a last line without a newline this steps past the end and stops the loop: "a=1" has end
    // 3 and at 4.
    at = end + 1;
    // Only the first '=' splits, so a path may contain more: "blockmap_file=/a=b" yields the value
    // "/a=b".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq + 1);
    const std::string value(line.substr(eq + 1));
    if (key == kBlockmapKey) o.blockmap_file = value;
    if (key == kBlocksizeKey) o.blocksize_bytes = ToU32(value);
    if (key == kRecordKey) o.blocks_in_record = ToU32(value);
    if (key == kStagingKey) o.object_staging_dir = value;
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

// What the recovery must upload: the staged object files that the block
// map names are the only complete copy of those objects.
std::string UploadAdvice(const IndexOpener& o, LineLogger* logger) {
  constexpr char kAnyStaged[] =
      "must be uploaded to the device's bucket under the key objectroot/objectdir/<its file "
      "name> before a restore.";
  if (o.object_staging_dir.empty() || o.blockmap_file.empty()) {
    return std::string(" Any object file of the device's object_staging_dir that its binary "
                       "block map file names ") +
           kAnyStaged;
  }
  const std::string& staging = o.object_staging_dir;
  Result<std::vector<StagedObject>> staged = StagedObjectsNamedBy(o.blockmap_file, staging);
  // A failed listing must not hide the refusal, so its text becomes part of the advice.
  if (!staged.ok()) {
    return " The object files of " + staging + " that " + o.blockmap_file +
           " names could not be listed (" + staged.err.message() + "): any of them " + kAnyStaged;
  }
  const std::vector<StagedObject>& files = staged.value;
  if (files.empty()) {
    return " No object file of " + staging + " is named by " + o.blockmap_file +
           ": every object it names reached the object store.";
  }
  const std::string which = files.size() == 1 ? "this key, the 1 object file"
                                               : "these keys, the " + std::to_string(files.size()) +
                                                     " object files";
  std::string advice = " Before a restore, upload to the device's bucket, under " + which + " of " +
                       staging + " that " + o.blockmap_file +
                       " names, whose upload may not have finished: ";
  // With 12 files the message names 10 and ends in "and 2 more"; with 3 it names all and adds no
  // tail.
  const size_t named = std::min(files.size(), IndexOpenMarker::kStagedObjectsNamed);
  for (size_t i = 0; i < named; ++i) {
    advice += (i ? ", '" : "'") + files[i].file + "' as '" + files[i].key + "'";
  }
  if (named < files.size()) {
    advice += ", and " + std::to_string(files.size() - named) + " more, which the device log lists";
  }
  if (logger) {
    for (const StagedObject& f : files) {
      RUXO_LOGF(*logger, "ERR: staged object file to upload before a restore: '%s' as '%s'\n",
                f.file.c_str(), f.key.c_str());
    }
  }
  return advice + ".";
}

// Builds an error whatever the marker held: fields that are empty or 0 appear as placeholders in
// the commands.
Error LeftOpenError(const std::string& db_path, const std::string& record_file,
                    const std::string& marker, const IndexOpener& o, LineLogger* logger) {
  const std::string map = o.blockmap_file.empty() ? "<its binary block map file>" : o.blockmap_file;
  const std::string blocksize = o.blocksize_bytes ? std::to_string(o.blocksize_bytes) : "<block size>";
  const std::string per_record =
      o.blocks_in_record ? std::to_string(o.blocks_in_record) : "<objectsize_num_blocks>";
  // Removing the marker is the last step, because RefuseLeftOpen refuses the index for as long as
  // it exists; a recovery broken off halfway stays refused.
  const std::string rebuild = Error::Format(
      "ERR: record index (%s, %s) was left open by a device that never closed it (marker %s): "
      "it may lack blocks that the device's binary block map file %s holds. Keep that file; "
      "rebuild the index into new files with 'korbel createsparse -dbBlockmap NEW_DB "
      "-sparseBlockmap NEW_RECORDS -blockSize %s -numBlocksInRecord %s %s', put NEW_DB in place "
      "of %s and NEW_RECORDS in place of %s, then remove %s.",
      db_path.c_str(), record_file.c_str(), marker.c_str(), map.c_str(), blocksize.c_str(),
      per_record.c_str(), map.c_str(), db_path.c_str(), record_file.c_str(), marker.c_str())
                                  .message();
  // verifydb compares every record with the index, so a block that a later
  // object of the map holds again shows as a mismatch.
  const std::string verify = Error::Format(
      " Before putting them in place, check them with 'korbel verifydb -dbBlockmap NEW_DB "
      "-sparseBlockmap NEW_RECORDS -blockSize %s -numBlocksInRecord %s -binBlockmap %s'; it also "
      "stops at the first block that a later object of the map holds again, which is no fault.",
      blocksize.c_str(), per_record.c_str(), map.c_str())
                                 .message();
  // The joined text holds paths, which may contain '%', so it must not serve as a format string.
  return Error::New(rebuild + verify + UploadAdvice(o, logger));
}

}  // namespace

std::string IndexOpenMarker::PathFor(const std::string& db_path) { return db_path + ".open"; }

Error IndexOpenMarker::RefuseLeftOpen(const std::string& db_path, const std::string& record_file,
                                      LineLogger* logger) {
  const std::string marker = PathFor(db_path);
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW makes it fail on a symbolic
  // link, which the lstat below then finds.
  Result<UniqueFd> fd = OpenFile(marker, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.ok()) {
    // lstat, not access: a dangling link is a marker too.
    struct stat st {};
    // Only ENOENT proves that there is no marker; another failure, such as EACCES, counts as left
    // open.
    if (::lstat(marker.c_str(), &st) != 0 && errno == ENOENT) return {};
    // Present but unreadable: still left open.
    return LeftOpenError(db_path, record_file, marker, IndexOpener{}, logger);
  }
  Result<std::string> text = ReadMarker(fd.value.get());
  return LeftOpenError(db_path, record_file, marker, text.ok() ? Decode(text.value) : IndexOpener{},
                       logger);
}

// The returned object has no destructor that removes the file: dropping it without Release leaves
// the marker on disk, and that is how an unclean stop shows.
Result<IndexOpenMarker> IndexOpenMarker::Claim(const std::string& db_path,
                                               const std::string& record_file,
                                               const IndexOpener& opener, LineLogger* logger) {
  // Checked first so that an existing marker gives the recovery text and not just a failed open.
  if (Error err = RefuseLeftOpen(db_path, record_file, logger); err) return err;
  const std::string marker = PathFor(db_path);
  // O_EXCL fails if a marker appeared since the check, so the contents of another opener's marker
  // are not overwritten.
  Result<UniqueFd> fd = OpenFile(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!fd.ok()) return fd.err;
  const std::string text = Encode(opener);
  Error err = WriteFull(fd.value.get(), text.data(), text.size());
  // The fsync makes the contents durable and SyncParentDir the name; both must succeed before the
  // caller relies on the marker surviving a crash.
  if (!err && ::fsync(fd.value.get()) != 0) err = Error::FromErrno("fsync " + marker, errno);
  if (!err) err = fd.value.Close();
  if (!err) err = SyncParentDir(marker);
  // A half-made marker left here would make the next opener refuse an index that this call never
  // opened.
  if (err) {
    (void)::unlink(marker.c_str());
    return err;
  }
  return IndexOpenMarker(marker);
}

Error IndexOpenMarker::Release() {
  if (path_.empty()) return {};
  // The path is given up before the unlink, so held() is false even if the removal fails, and a
  // second call does nothing.
  const std::string marker = std::exchange(path_, std::string());
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    return Error::FromErrno("remove " + marker, errno);
  }
  // Without this sync a crash could bring the marker back, and a cleanly closed index would be
  // refused.
  return SyncParentDir(marker);
}

}  // namespace ruxo::brevon

#include "ruxo/driver/brevon/staged_objects.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <span>
#include <system_error>
#include <unordered_set>

#include "cloudio/object_key.h"
#include "common/fileio.h"
#include "common/path.h"
#include "common/uuid.h"
#include "ruxo/blockmap/block_map.h"
#include "ruxo/blockmap/locations.h"
#include "ruxo/blockmap/object_record_codec.h"

namespace ruxo::brevon {

namespace {

// Staged files are named by their object id's text.
Result<std::unordered_set<Uuid, UuidHash>> StagedIds(const std::string& staging_dir) {
  std::unordered_set<Uuid, UuidHash> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(staging_dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    Result<Uuid> id = Uuid::Parse(name);
    if (id.ok() && id.value.String() == name && it->is_regular_file(ec)) ids.insert(id.value);
  }
  if (ec) return Error::New("list " + staging_dir + ": " + ec.message());
  return ids;
}

// Reads the fixed parts of a map's object records through one window, so a
// device's map of small records costs one read per window, not per record.
class RecordWalk {
 public:
  static constexpr size_t kWindowBytes = 1 << 20;

  explicit RecordWalk(int fd) : fd_(fd), window_(kWindowBytes) {}

  // `len` bytes at `off`, which the caller has checked lie in the file.
  Result<std::span<const uint8_t>> At(uint64_t off, size_t len) {
    if (off < start_ || off + len > start_ + filled_) {
      Result<size_t> n = PreadFull(fd_, window_.data(), window_.size(), static_cast<off_t>(off));
      if (!n.ok()) return n.err;
      start_ = off;
      filled_ = n.value;
      if (filled_ < len) return Error::New("the block map file shrank while it was read");
    }
    return std::span<const uint8_t>(window_.data() + (off - start_), len);
  }

 private:
  int fd_;
  std::vector<uint8_t> window_;
  uint64_t start_ = 0;
  size_t filled_ = 0;
};

}  // namespace

Result<std::vector<StagedObject>> StagedObjectsNamedBy(const std::string& blockmap_file,
                                                       const std::string& staging_dir) {
  Result<std::unordered_set<Uuid, UuidHash>> staged = StagedIds(staging_dir);
  if (!staged.ok()) return staged.err;
  std::vector<StagedObject> named;
  if (staged.value.empty()) return named;  // nothing to look up: the map is not read

  Result<UniqueFd> fd = OpenFile(blockmap_file, O_RDONLY | O_CLOEXEC);
  if (!fd.ok()) return fd.err;
  struct stat st {};
  if (::fstat(fd.value.get(), &st) != 0) return Error::FromErrno("stat " + blockmap_file, errno);
  const auto file_size = static_cast<uint64_t>(st.st_size);
  if (file_size < blockmap::kBlockMapHeaderSize) {
    return Error::New(blockmap_file + " is shorter than a block map header");
  }
  RecordWalk walk(fd.value.get());
  Result<std::span<const uint8_t>> head = walk.At(0, blockmap::kBlockMapHeaderSize);
  if (!head.ok()) return head.err;
  Result<blockmap::BlockMap> map = blockmap::BlockMap::Decode(head.value);
  if (!map.ok()) return Error::New(blockmap_file + ": " + map.err.message());
  const std::string root = map.value.GetObjectRoot();
  const uint8_t version = map.value.Version();
  const uint8_t range_bytes = version == 1 ? 0 : map.value.RangeBytes();
  const uint64_t fixed = blockmap::ObjectFixedPartSize(version);
  // The largest record the header allows: one past it is corrupt, not cut off.
  const uint64_t per_object =
      blockmap::CeilQuotient(map.value.max_object_size, map.value.block_size);
  const uint64_t max_record =
      fixed + (per_object + 7) / 8 + per_object * (uint64_t{map.value.index_bytes} + range_bytes);

  // A record that runs past the end was cut off by the crash: its object
  // never reached the map.
  // The walk ends early once every staged file is found.
  for (uint64_t off = blockmap::kBlockMapHeaderSize;
       off + fixed <= file_size && !staged.value.empty();) {
    Result<std::span<const uint8_t>> part = walk.At(off, fixed);
    if (!part.ok()) return part.err;
    Result<blockmap::ObjectInfo> object = blockmap::DecodeObjectFixedPart(part.value, version);
    if (!object.ok()) return Error::New(blockmap_file + ": " + object.err.message());
    const blockmap::ObjectInfo& o = object.value;
    // 64-bit sums of 32-bit counts: a corrupt record cannot wrap.
    const uint64_t size = fixed + blockmap::BitmapBytes(o.total_num_blocks) +
                          blockmap::BlockFieldBytes(o, map.value.index_bytes, range_bytes, version);
    if (size > max_record) {
      return Error::Format("%s: the object record at byte %llu is longer than its header allows",
                           blockmap_file.c_str(), static_cast<unsigned long long>(off));
    }
    if (size > file_size - off) break;
    if (staged.value.erase(o.object_id) == 1) {
      named.push_back(
          {PathJoin({staging_dir, o.object_id.String()}),
           cloudio::ObjectKeyOf(blockmap::ObjectPath(root, o.object_dir, o.object_id))});
    }
    off += size;
  }
  return named;
}

}  // namespace ruxo::brevon

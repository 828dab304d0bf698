#include "ruxo/driver/brevon/object_file_handles.h"

#include <fcntl.h>

namespace ruxo::brevon {

namespace {
// Read handles of local object files kept at most.
constexpr size_t kMaxObjectFileHandles = 256;
}  // namespace

ObjectFileHandles::ObjectFileHandles(std::string objectroot, uint32_t blocksize,
                                     uint32_t header_size, LineLogger* logger)
    : objectroot_(std::move(objectroot)),
      blocksize_(blocksize),
      header_size_(header_size),
      logger_(logger) {}

Error ObjectFileHandles::Read(const blockmap::BlockLocation& loc, std::span<uint8_t> data) {
  const std::string key = loc.ComputeRelObjectPath();
  // Held across the read too, since making room closes the kept handles.
  std::lock_guard lock(lock_);
  auto it = handles_.find(key);
  if (it == handles_.end()) {
    const std::string path = loc.ComputeObjectPath(objectroot_);
    Result<UniqueFd> opened = OpenFile(path, O_RDONLY);
    if (!opened.ok()) {
      RUXO_LOGF(*logger_, "ERR: read_from_fileobjects: Open(%s) failed: %s\n", path.c_str(),
                opened.err.c_str());
      return opened.err;
    }
    // One handle per object ever read would run a long-lived device (and
    // its host process) out of descriptors; past the limit start afresh.
    if (handles_.size() >= kMaxObjectFileHandles) handles_.clear();
    it = handles_.emplace(key, std::move(opened.value)).first;
  }
  Result<size_t> n =
      PreadFull(it->second.get(), data.data(), blocksize_, int64_t{header_size_} + loc.offset);
  if (!n.ok()) return n.err;
  if (n.value != blocksize_) {
    return Error::Format("ERR: Read() didn't return expected number of bytes, n: %zu, blocksize: %u\n",
                         n.value, blocksize_);
  }
  return {};
}

}  // namespace ruxo::brevon

// Single-block reads: the newest data of one block wherever the block cache
// holds it (special block, queued copy, clone data file, staged object file,
// the record index's object), else zeros.
#include <fcntl.h>

#include <cstring>

#include "cloudio/cloudio_util.h"
#include "common/fileio.h"
#include "logutil/log_util.h"
#include "ruxo/driver/brevon/block_cache.h"

namespace ruxo::brevon {

namespace {
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
// Read handles of local object files kept at most.
constexpr size_t kMaxObjectFileHandles = 256;
}  // namespace

std::string BlockCache::local_object_path(const Uuid& objectId) const {
  if (spec.backend.offloadfmt == kFormatCloudObjects) {
    return PathJoin({spec.metadata.object_staging_dir, objectId.String()});
  }
  return PathJoin({spec.backend.objectroot, spec.backend.objectdir, objectId.String()});
}

Result<SharedBytes> BlockCache::Read(uint64_t blocknum) {
  stats.num_read_block_requests.fetch_add(1);
  if (is_special(blocknum)) {
    SharedBytes held = SharedBytes::Allocate(blocksize);
    // Held special blocks are served even after the close has begun.
    if (held_special_block(blocknum, std::span<uint8_t>(held.data(), blocksize))) return held;
  }
  IoGateHold hold(io_gate);
  if (!hold.entered()) {
    stats.num_device_reads_after_close.fetch_add(1);
    return Error::Format("Read(%llu) called after gateway instance is closed", ull(blocknum));
  }
  Result<SharedBytes> data = _Read(blocknum);
  if (!data.ok()) return data.err;
  if (is_special(blocknum)) hold_read_special_block(blocknum, data.value.data());
  return data;
}

Result<SharedBytes> BlockCache::_Read(uint64_t blocknum) {
  {
    std::shared_lock lock(qblocks_lock);
    auto it = blocks_in_q.find(blocknum);
    if (it != blocks_in_q.end() && !it->second.empty()) {
      const BytesView& newest = it->second.back();
      SharedBytes copy = SharedBytes::CopyOf(newest.data, blocksize);
      return copy;
    }
  }
  if (op_restore) {
    bool cloned;
    {
      std::lock_guard lock(cloneblocks_lock);
      cloned = cloneblocks.count(blocknum) != 0;
    }
    if (cloned) return read_blocks_from_clone(blocknum, 1);
  } else {
    SharedBytes buf = SharedBytes::Allocate(blocksize);
    std::span<uint8_t> out(buf.data(), blocksize);
    std::optional<blockmap::BlockLocation> staged;
    Error staged_err;
    {
      // Held until the staged copy is read, so the upload cannot remove it.
      std::shared_lock lock(bod_lock);
      auto it = blocks_in_offload_diskcache.find(blocknum);
      if (it != blocks_in_offload_diskcache.end() && !it->second.empty()) {
        staged = it->second.back();
        staged_err = read_from_file(blocknum, local_object_path(staged->object_id), out,
                                    int64_t{header_size_} + staged->offset);
      }
    }
    if (staged) {
      if (staged_err.ok()) return buf;
      RUXO_MLOGF(*logutil,
                 "WARN: Read(%llu) from disk cache file failed, reason: %s, will try to read "
                 "from cloud...\n",
                 ull(blocknum), staged_err.c_str());
      if (Error err = read_from_cloud(blocknum, *staged, out); err) {
        flush_errors.fetch_add(1);
        return err;
      }
      return buf;
    }
  }
  Lookup<blockmap::BlockLocation> loc;
  {
    std::lock_guard lock(bmap_lock);
    loc = bmap->Get(blocknum);
  }
  if (loc.err) return loc.err;
  if (loc.found) return read_from_backend(blocknum, loc.value);
  SharedBytes zeros = SharedBytes::Allocate(blocksize);
  std::memset(zeros.data(), 0, blocksize);
  return zeros;
}

Result<SharedBytes> BlockCache::read_blocks_from_clone(uint64_t start_blocknum,
                                                       uint32_t num_blocks) {
  const uint32_t size = num_blocks * blocksize;
  SharedBytes buf = SharedBytes::Allocate(size);
  std::memset(buf.data(), 0, size);
  if (Error err = read_blocks_from_clone_into(start_blocknum, num_blocks,
                                              std::span<uint8_t>(buf.data(), size));
      err) {
    return err;
  }
  return buf;
}

Error BlockCache::read_blocks_from_clone_into(uint64_t start_blocknum, uint32_t num_blocks,
                                              std::span<uint8_t> data) {
  const off_t offset = static_cast<off_t>((start_blocknum - 1) * blocksize);
  Result<size_t> n = PreadFull(clonedataf.get(), data.data(), data.size(), offset);
  if (!n.ok()) {
    RUXO_MLOGF(*logutil, "ERR: Read(%llu:%u) from clone data file failed, reason: %s\n",
               ull(start_blocknum), num_blocks, n.err.c_str());
    return n.err;
  }
  if (n.value != data.size()) {
    return Error::Format(
        "ERR: Read(%llu:%u) from clone data file didn't return expected number of bytes, n: "
        "%zu, size: %zu\n",
        ull(start_blocknum), num_blocks, n.value, data.size());
  }
  return {};
}

Error BlockCache::read_from_file(uint64_t /*blocknum*/, const std::string& objectfname,
                                 std::span<uint8_t> data, int64_t offset) {
  Result<UniqueFd> fd = OpenFile(objectfname, O_RDONLY);
  if (!fd.ok()) {
    RUXO_MLOGF(*logutil, "ERR: read_from_file: Open(%s) failed: %s\n", objectfname.c_str(),
               fd.err.c_str());
    return fd.err;
  }
  Result<size_t> n = PreadFull(fd.value.get(), data.data(), blocksize, offset);
  if (!n.ok()) {
    RUXO_MLOGF(*logutil, "ERR: read_from_file: Read(%s) failed: %s\n", objectfname.c_str(),
               n.err.c_str());
    return n.err;
  }
  if (n.value != blocksize) {
    return Error::Format(
        "ERR: read_from_file: Read() didn't return expected number of bytes, n: %zu, blocksize: "
        "%u\n",
        n.value, blocksize);
  }
  return {};
}

Result<SharedBytes> BlockCache::read_from_backend(uint64_t blocknum,
                                                  const blockmap::BlockLocation& blockloc) {
  SharedBytes buf = SharedBytes::Allocate(blocksize);
  std::memset(buf.data(), 0, blocksize);
  std::span<uint8_t> out(buf.data(), blocksize);
  Error err;
  if (spec.backend.offloadfmt == kFormatCloudObjects) {
    err = read_from_cloud(blocknum, blockloc, out);
  } else if (spec.backend.offloadfmt == kFormatFileObjects) {
    err = read_from_fileobjects(blocknum, blockloc, out);
  } else {
    err = Error::New("ERR: read_from_object: Unknown format: " + spec.backend.offloadfmt);
  }
  if (err) return err;
  return buf;
}

Error BlockCache::read_from_fileobjects(uint64_t /*blocknum*/,
                                        const blockmap::BlockLocation& blockloc,
                                        std::span<uint8_t> data) {
  const std::string key = blockloc.ComputeRelObjectPath();
  // Held across the read too, since making room closes the kept handles.
  std::lock_guard lock(object_file_handles_lock);
  auto it = object_file_handles.find(key);
  if (it == object_file_handles.end()) {
    const std::string path = blockloc.ComputeObjectPath(spec.backend.objectroot);
    Result<UniqueFd> opened = OpenFile(path, O_RDONLY);
    if (!opened.ok()) {
      RUXO_LOGF(*logger, "ERR: read_from_fileobjects: Open(%s) failed: %s\n", path.c_str(),
                opened.err.c_str());
      return opened.err;
    }
    // One handle per object ever read would run a long-lived device (and
    // its host process) out of descriptors; past the limit start afresh.
    if (object_file_handles.size() >= kMaxObjectFileHandles) object_file_handles.clear();
    it = object_file_handles.emplace(key, std::move(opened.value)).first;
  }
  Result<size_t> n =
      PreadFull(it->second.get(), data.data(), blocksize, int64_t{header_size_} + blockloc.offset);
  if (!n.ok()) return n.err;
  if (n.value != blocksize) {
    return Error::Format("ERR: Read() didn't return expected number of bytes, n: %zu, blocksize: %u\n",
                         n.value, blocksize);
  }
  return {};
}

Error BlockCache::read_from_cloud(uint64_t /*blocknum*/, const blockmap::BlockLocation& blockloc,
                                  std::span<uint8_t> data) {
  return read_offset_from_cloud(blockloc.ComputeObjectPath(spec.backend.objectroot),
                                blockloc.offset, blockloc.offset + spec.options.blocksize_bytes,
                                data);
}

Error BlockCache::read_offset_from_cloud(const std::string& objectPath, uint32_t offset,
                                         uint32_t end, std::span<uint8_t> data) {
  Error err;
  if (!cloudioutil) {
    err = Error::New("no object store reader for " + objectPath);
  } else {
    err = cloudioutil->Read(objectPath, int64_t{header_size_} + offset,
                            int64_t{header_size_} + end - 1, data);
  }
  if (err) RecordFlushError(err);
  return err;
}

}  // namespace ruxo::brevon

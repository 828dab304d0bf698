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
}  // namespace

// Held special blocks are tried before the I/O gate, since a refused gate ends the call with an
// error. Every request is counted, refused ones included. Behind the gate ReadNewest does the
// search, and its error goes back to the caller unchanged.
Result<SharedBytes> BlockCache::Read(uint64_t blocknum) {
  DriverStats& stats = counters_.stats();
  stats.num_read_block_requests.fetch_add(1);
  if (special_.IsSpecial(blocknum)) {
    SharedBytes held = SharedBytes::Allocate(blocksize_);
    // Held special blocks are served even after the close has begun.
    if (special_.ReadHeld(blocknum, std::span<uint8_t>(held.data(), blocksize_))) return held;
  }
  // The hold lives until the call returns, so the search, any file or object store read and
  // HoldRead all run inside the gate.
  IoGateHold hold(io_gate_);
  if (!hold.entered()) {
    stats.num_device_reads_after_close.fetch_add(1);
    return Error::Format("Read(%llu) called after gateway instance is closed", ull(blocknum));
  }
  Result<SharedBytes> data = ReadNewest(blocknum);
  if (!data.ok()) return data.err;
  // A special block gets here only when ReadHeld had nothing for it above. A failed read has
  // already returned, so a half-filled buffer is never passed on to be held.
  if (special_.IsSpecial(blocknum)) special_.HoldRead(blocknum, data.value.data());
  return data;
}

// Probes the places in the order a block moves through them: queued, staged, indexed. Each move
// adds the next place before it drops the previous one, so a search in this direction cannot miss
// a block that moves meanwhile; the reverse order could.
Result<SharedBytes> BlockCache::ReadNewest(uint64_t blocknum) {
  SharedBytes buf = SharedBytes::Allocate(blocksize_);
  std::span<uint8_t> out(buf.data(), blocksize_);
  if (ledger_.ReadQueued(blocknum, out)) return buf;
  // A restore looks in the clone data file instead of the staged locations. A failed clone read is
  // returned rather than passed on to the index, which could answer with other data for the block.
  if (spec_.IsRestore()) {
    if (clone_.Holds(blocknum)) {
      if (Error err = clone_.ReadInto(blocknum, 1, out); err) return err;
      return buf;
    }
  } else {
    // Read while the location is held, so the upload cannot remove the file.
    BlockLedger::StagedRead staged = ledger_.ReadStaged(
        blocknum, [&](const blockmap::BlockLocation& loc) { return ReadStagedFile(loc, out); });
    // A staged block whose local file cannot be read is retried from the object store at the same
    // location, not through the index. ReadStaged returned a copy of the location, so the retry
    // runs without the staged lock.
    if (staged.found) {
      if (staged.err.ok()) return buf;
      if (Error err = ReadStagedFromCloud(blocknum, staged, out); err) return err;
      return buf;
    }
  }
  Lookup<blockmap::BlockLocation> loc = index_.Get(blocknum);
  if (loc.err) return loc.err;
  // Zeros are the answer for a block the index does not list. A failed lookup has returned above,
  // so an index error is never mistaken for absence.
  std::memset(buf.data(), 0, blocksize_);
  if (loc.found) {
    if (Error err = ReadFromBackend(loc.value, out); err) return err;
  }
  return buf;
}

Error BlockCache::ReadStagedFromCloud(uint64_t blocknum, const BlockLedger::StagedRead& staged,
                                      std::span<uint8_t> data) {
  RUXO_MLOGF(*logutil_,
             "WARN: Read(%llu) from disk cache file failed, reason: %s, will try to read "
             "from cloud...\n",
             ull(blocknum), staged.err.c_str());
  if (Error err = ReadFromCloud(staged.location, data); err) {
    counters_.CountFlushError();
    return err;
  }
  return {};
}

// Runs as the callback of ReadStaged, under the shared staged lock. An error returned here does
// not fail the read yet: ReadNewest takes it as the reason to try the object store.
Error BlockCache::ReadStagedFile(const blockmap::BlockLocation& loc, std::span<uint8_t> data) {
  const std::string path = LocalObjectPath(spec_, loc.object_id);
  Result<UniqueFd> fd = OpenFile(path, O_RDONLY);
  if (!fd.ok()) {
    RUXO_MLOGF(*logutil_, "ERR: read_from_file: Open(%s) failed: %s\n", path.c_str(),
               fd.err.c_str());
    return fd.err;
  }
  // The location's offset counts from the start of the data area, so the header is added: with a
  // 4096-byte header, offset 8192 is read at file position 12288. The sum is formed in 64 bits so
  // that it cannot wrap at 32.
  Result<size_t> n =
      PreadFull(fd.value.get(), data.data(), blocksize_, int64_t{header_size_} + loc.offset);
  if (!n.ok()) {
    RUXO_MLOGF(*logutil_, "ERR: read_from_file: Read(%s) failed: %s\n", path.c_str(),
               n.err.c_str());
    return n.err;
  }
  // A file that ends early gives a short count without an error. Accepting it would return a block
  // whose tail was never read.
  if (n.value != blocksize_) {
    return Error::Format(
        "ERR: read_from_file: Read() didn't return expected number of bytes, n: %zu, blocksize: "
        "%u\n",
        n.value, blocksize_);
  }
  return {};
}

Error BlockCache::ReadFromBackend(const blockmap::BlockLocation& loc, std::span<uint8_t> out) {
  if (spec_.backend.offloadfmt == kFormatCloudObjects) return ReadFromCloud(loc, out);
  if (spec_.backend.offloadfmt == kFormatFileObjects) return object_files_.Read(loc, out);
  return Error::New("ERR: read_from_object: Unknown format: " + spec_.backend.offloadfmt);
}

Error BlockCache::ReadFromCloud(const blockmap::BlockLocation& loc, std::span<uint8_t> data) {
  const std::string object_path = loc.ComputeObjectPath(spec_.backend.objectroot);
  Error err;
  if (!cloudio_util_) {
    err = Error::New("no object store reader for " + object_path);
  } else {
    // The index places the block there: an object that ends before it is
    // a failed read, not a block of zeros.
    err = cloudio_util_->ReadFull(object_path, int64_t{header_size_} + loc.offset,
                                  data.first(spec_.options.blocksize_bytes));
  }
  // A failed read is recorded with the flush errors too, including the case where there is no
  // reader at all.
  if (err) counters_.RecordFlushError(err);
  return err;
}

}  // namespace ruxo::brevon

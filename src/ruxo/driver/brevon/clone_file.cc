/*
 * Keeps restored blocks in one local file, each at a position derived from its number, and
 * remembers in a set which ones were written. WriteBlocks lists blocks only after their bytes are
 * in the file, so a caller that asks Holds or Split before ReadInto reads written data. The lock
 * guards the set alone; file reads and writes run outside it.
 */
#include "ruxo/driver/brevon/clone_file.h"

#include <fcntl.h>


#include "logutil/log_util.h"

namespace ruxo::brevon {

namespace {
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
}  // namespace

CloneFile::CloneFile(uint32_t blocksize, logutil::LogUtil* logutil)
    : blocksize_(blocksize), logutil_(logutil) {}

Error CloneFile::Open(const std::string& path, std::vector<std::string>& made_files) {
  // Made exclusively first, so that only a file this construction made is
  // removed again when it fails.
  Result<UniqueFd> clone = OpenFile(path, O_RDWR | O_CREAT | O_EXCL, 0755);
  if (clone.ok()) {
    made_files.push_back(path);
  } else {
    // Tried after any failure of the exclusive open, not just for an existing file; a lasting
    // cause, such as a missing directory, fails again here and is returned.
    clone = OpenFile(path, O_RDWR | O_CREAT, 0755);
  }
  if (!clone.ok()) return clone.err;
  file_ = std::move(clone.value);
  return {};
}

void CloneFile::Close() { (void)file_.Close(); }

Error CloneFile::WriteBlocks(const uint8_t* data, size_t size, uint64_t start,
                             uint32_t num_blocks) {
  // Block numbers start at 1: with 4096-byte blocks, block 1 lies at offset 0 and block 3 at 8192.
  const uint64_t offset = uint64_t{blocksize_} * (start - 1);
  if (Error err = PwriteFull(file_.get(), data, size, static_cast<off_t>(offset)); err) {
    RUXO_MLOGF(*logutil_, "ERR: Writing to clone data file failed, offset: %llu\n", ull(offset));
    return err;
  }
  std::lock_guard lock(lock_);
  for (uint32_t i = 0; i < num_blocks; ++i) blocks_.insert(start + i);
  return {};
}

bool CloneFile::Holds(uint64_t blocknum) const {
  std::lock_guard lock(lock_);
  return blocks_.count(blocknum) != 0;
}

// Cuts the range wherever cloned and uncloned blocks meet. For blocks 10 to 14 with 12 and 13
// cloned, starts is 10, 12, 14 and first_cloned is false; the ranges alternate from there.
CloneFile::Ranges CloneFile::Split(uint64_t start, uint32_t num_blocks) const {
  Ranges ranges;
  std::lock_guard lock(lock_);
  bool previous = blocks_.count(start) != 0;
  ranges.first_cloned = previous;
  ranges.starts.push_back(start);
  if (blocks_.empty()) return ranges;
  for (uint32_t i = 1; i < num_blocks; ++i) {
    bool cloned = blocks_.count(start + i) != 0;
    if (cloned != previous) {
      ranges.starts.push_back(start + i);
      previous = cloned;
    }
  }
  return ranges;
}

Error CloneFile::ReadInto(uint64_t start, uint32_t num_blocks, std::span<uint8_t> data) const {
  // The size of the output span decides how much is read; num_blocks serves only the messages, so
  // the caller must make the two agree.
  const off_t offset = static_cast<off_t>((start - 1) * blocksize_);
  Result<size_t> n = PreadFull(file_.get(), data.data(), data.size(), offset);
  if (!n.ok()) {
    RUXO_MLOGF(*logutil_, "ERR: Read(%llu:%u) from clone data file failed, reason: %s\n",
               ull(start), num_blocks, n.err.c_str());
    return n.err;
  }
  if (n.value != data.size()) {
    return Error::Format(
        "ERR: Read(%llu:%u) from clone data file didn't return expected number of bytes, n: "
        "%zu, size: %zu\n",
        ull(start), num_blocks, n.value, data.size());
  }
  return {};
}

}  // namespace ruxo::brevon

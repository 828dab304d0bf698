/*
 * Caches records by record number and moves them between memory and fixed-size file slots. A miss
 * flushes a batch if the cache is full, then reads and decodes the slot; either way the handle
 * comes back with the record's lock held. records_lock_ guards the map, the id list and the one
 * slot buffer, and is taken before the file lock or a record lock. Flushing waits for each
 * record's lock, so a thread must close its handle before opening another record of the same
 * manager. Changes reach the file only through a flush or Close.
 */
#include "ruxo/blockrecord/record_manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include "ruxo/blockrecord/record_codec.h"

namespace ruxo::blockrecord {

namespace {

int64_t NowSeconds() { return static_cast<int64_t>(::time(nullptr)); }

void LockRecord(std::shared_mutex& lock, bool readOnly) {
  if (readOnly) {
    lock.lock_shared();
  } else {
    lock.lock();
  }
}

}  // namespace

Result<std::unique_ptr<RecordManager>> RecordManager::Open(const std::string& filename,
                                                           bool readOnly, uint32_t blockSize,
                                                           uint32_t numBlocksInRecord,
                                                           int numRecordsToCache,
                                                           int numRecordsToFlush) {
  if (numBlocksInRecord == 0) return Error::New("numBlocksInRecord must be at least 1");
  // The slot size is kept in 32 bits: 178956970 blocks give 4294967284 bytes and fit, one block
  // more does not.
  if (RecordSizeFor(numBlocksInRecord) > std::numeric_limits<uint32_t>::max()) {
    return Error::Format("numBlocksInRecord %" PRIu32 " gives a record larger than 4 GiB",
                         numBlocksInRecord);
  }
  // A read-only open fails on a missing file instead of creating it.
  auto fd = readOnly ? OpenFile(filename, O_RDONLY) : OpenFile(filename, O_RDWR | O_CREAT, 0600);
  if (!fd.ok()) return fd.err;
  struct stat st {};
  if (::fstat(fd.value.get(), &st) != 0) return Error::FromErrno("stat " + filename, errno);
  // Negative counts become 0. A flush count of 0 turns batch flushes into no-ops, so the cache
  // grows until Close.
  std::unique_ptr<RecordManager> manager(
      new RecordManager(filename, std::move(fd.value), readOnly, blockSize, numBlocksInRecord,
                        std::max(numRecordsToCache, 0), std::max(numRecordsToFlush, 0)));
  manager->file_size_ = static_cast<uint64_t>(st.st_size);
  return manager;
}

RecordManager::RecordManager(std::string filename, UniqueFd fd, bool readOnly, uint32_t blockSize,
                             uint32_t numBlocksInRecord, int numRecordsToCache,
                             int numRecordsToFlush)
    : filename_(std::move(filename)),
      num_records_to_cache_(numRecordsToCache),
      num_records_to_flush_(numRecordsToFlush),
      block_size_(blockSize),
      num_blocks_in_record_(numBlocksInRecord),
      record_size_(static_cast<uint32_t>(RecordSizeFor(numBlocksInRecord))),
      read_only_(readOnly),
      slot_buffer_(record_size_),
      fd_(std::move(fd)) {
  // Room for a usual cache up front; a huge setting grows on demand instead.
  record_ids_.reserve(std::min<size_t>(static_cast<size_t>(numRecordsToCache), 1 << 16));
}

// Without Close the cached changes are dropped, as after a crash.
RecordManager::~RecordManager() = default;

Result<std::unique_ptr<RecordManager>> RecordManager::CloneConfig(
    const std::string& filename) const {
  // Only the settings carry over: the new manager is writable even when this one is read-only.
  return Open(filename, false, block_size_, num_blocks_in_record_, num_records_to_cache_,
              num_records_to_flush_);
}

Error RecordManager::ClosedError() const {
  return Error::New("record file " + filename_ + " is closed");
}

bool RecordManager::IsFile(const std::string& path) const {
  struct stat opened {}, named {};
  // Comparing device and inode recognises the file under another path or link; a failed stat
  // answers false.
  if (::fstat(fd_.get(), &opened) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

size_t RecordManager::Len() const {
  std::lock_guard guard(records_lock_);
  return records_.size();
}

Result<RecordHandle> RecordManager::OpenRecordForBlock(uint64_t blocknum, bool readOnly) {
  if (!readOnly && read_only_) {
    return Error::New("The record manager is readonly, cannot perform write operation");
  }
  std::lock_guard guard(records_lock_);
  if (closed_) return ClosedError();
  // With 100 blocks per record, blocks 200 to 299 all map to record 2.
  uint64_t r = blocknum / num_blocks_in_record_;

  if (auto it = records_.find(r); it != records_.end()) {
    Record& rec = *it->second;
    // Waiting with records_lock_ held keeps the record from being evicted between lookup and lock,
    // but stalls other opens until its holder lets go.
    LockRecord(rec.lock_, readOnly);
    rec.last_accessed_ = NowSeconds();
    return RecordHandle(&rec, readOnly);
  }

  // Keeps the start and the end of the slot within off_t, so the later r * record_size_ cannot
  // overflow.
  if (r > static_cast<uint64_t>(std::numeric_limits<off_t>::max() / record_size_) - 1) {
    return Error::Format("Block %" PRIu64 " lies beyond the largest record file", blocknum);
  }
  // The flush must come before ReadSlot, because write-back serializes into the same slot_buffer_.
  if (records_.size() >= static_cast<size_t>(num_records_to_cache_)) {
    if (Error err = FlushRecordsLocked()) return err;
  }

  if (Error err = ReadSlot(r, readOnly)) return err;
  auto decoded = Record::Decode(slot_buffer_.data(), r, num_blocks_in_record_, block_size_);
  if (!decoded.ok()) return decoded.err;
  Record& rec = *decoded.value;
  rec.last_accessed_ = NowSeconds();
  // The record is not in the map yet, so this never waits.
  LockRecord(rec.lock_, readOnly);
  // Moving the pointer leaves the Record where it is, so rec stays valid.
  records_.emplace(r, std::move(decoded.value));
  record_ids_.push_back(r);
  return RecordHandle(&rec, readOnly);
}

Error RecordManager::ReadSlot(uint64_t r, bool readOnly) {
  std::shared_lock fileGuard(file_lock_);
  const auto at = static_cast<off_t>(r * record_size_);
  auto n = PreadFull(fd_.get(), slot_buffer_.data(), record_size_, at);
  if (!n.ok()) return n.err;
  if (n.value == record_size_) return {};
  // A short read is the end of the file: the rest of the slot reads as
  // zeros, as long as the runs the slot holds are all there.
  std::memset(slot_buffer_.data() + n.value, 0, record_size_ - n.value);
  // The slot lies wholly past the end and reads as an empty record. After RefuseSlotsPastEnd only
  // writers may still open such a slot.
  if (n.value == 0) {
    if (!refuse_past_end_ || !readOnly) return {};
    return Error::Format("record %" PRIu64 " of %s lies past the end of the file (%" PRIu64
                         " bytes): the record file was cut",
                         r, filename_.c_str(), file_size_);
  }
  // A file may end inside a slot, since write-back stores only the used bytes. Two runs need 52
  // bytes: a tail of 52 is complete, one of 40 is cut.
  const uint64_t runs = n.value < kRunCountBytes ? 0 : be::GetU32(slot_buffer_.data());
  const uint64_t need = kRunCountBytes + runs * kRunEntryBytes;
  if (n.value >= kRunCountBytes && need <= n.value) return {};
  return Error::Format("record %" PRIu64 " of %s is cut: the file ends %zu bytes into its slot%s",
                       r, filename_.c_str(), n.value,
                       n.value < kRunCountBytes ? ", inside its run count" : ", inside its runs");
}

Error RecordManager::CoverRecords(uint64_t records) {
  std::lock_guard guard(records_lock_);
  if (closed_) return ClosedError();
  std::unique_lock fileGuard(file_lock_);
  if (records > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) / record_size_) {
    return Error::Format("%" PRIu64 " records do not fit in one file", records);
  }
  const uint64_t size = records * record_size_;
  // The file only grows here; the added bytes read as zeros, which decode as records without runs.
  if (size <= file_size_) return {};
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
    return Error::FromErrno("extend record file " + filename_, errno);
  }
  file_size_ = size;
  return {};
}

uint64_t RecordManager::CoveredRecords() const {
  std::lock_guard guard(records_lock_);
  // Rounds up, so a partly present slot counts: with 2404-byte slots, 2405 bytes cover 2 records.
  return (file_size_ + record_size_ - 1) / record_size_;
}

void RecordManager::RefuseSlotsPastEnd() {
  std::lock_guard guard(records_lock_);
  refuse_past_end_ = true;
}

Error RecordManager::FlushRecords() {
  std::lock_guard guard(records_lock_);
  if (closed_) return ClosedError();
  return FlushRecordsLocked();
}

Error RecordManager::FlushRecordsLocked() {
  auto want = static_cast<size_t>(num_records_to_flush_);
  // With fewer records cached than one batch, nothing is written and the call still succeeds.
  if (record_ids_.size() < want) return {};

  // Sort once per batch; the keys are read here, under the records lock.
  std::vector<std::pair<int64_t, uint64_t>> byAge;
  byAge.reserve(record_ids_.size());
  for (uint64_t id : record_ids_) byAge.emplace_back(records_.at(id)->last_accessed_, id);
  // Times are whole seconds, so records last opened in the same second may come in any order.
  std::sort(byAge.begin(), byAge.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Puts the oldest ids first, so that the batch is exactly the first `want` entries, as the erase
  // below relies on.
  for (size_t i = 0; i < byAge.size(); ++i) record_ids_[i] = byAge[i].second;

  std::vector<std::unique_ptr<Record>> batch;
  batch.reserve(want);
  for (size_t i = 0; i < want; ++i) {
    auto it = records_.find(record_ids_[i]);
    // The records leave the map before they are written, but records_lock_ stays held, so no open
    // can read a stale slot meanwhile.
    batch.push_back(std::move(it->second));
    records_.erase(it);
  }
  // On failure the value is the number of finished records. If a batch of 10 stops with 3
  // finished, 3 ids go and 7 records return to the map, so map and id list agree again.
  auto done = flushRecordsInline(batch);
  record_ids_.erase(record_ids_.begin(), record_ids_.begin() + static_cast<ptrdiff_t>(done.value));
  if (!done.ok()) Reinstate(batch, done.value);
  return done.err;
}

void RecordManager::Reinstate(std::vector<std::unique_ptr<Record>>& batch, size_t from) {
  for (size_t i = from; i < batch.size(); ++i) {
    // The map key is not stored in the record, so it is derived from the first block; record_ids_
    // still lists it.
    uint64_t id = batch[i]->first_block_ / num_blocks_in_record_;
    records_.emplace(id, std::move(batch[i]));
  }
}

Result<size_t> RecordManager::flushRecordsInline(std::vector<std::unique_ptr<Record>>& batch) {
  std::unique_lock fileGuard(file_lock_);
  for (size_t i = 0; i < batch.size(); ++i) {
    Record& rec = *batch[i];
    bool finished = false;
    // Waits until every handle on this record is closed. No new one can appear, because opening
    // needs records_lock_.
    rec.lock_.lock();
    Error err = WriteBack(rec, finished);
    rec.lock_.unlock();
    if (err) return Result<size_t>(finished ? i + 1 : i, err);
  }
  return batch.size();
}

// The new image goes first and only the stale tail is punched afterwards,
// so a failed write leaves the old image in place. Once the image is
// written the record is finished even when the punch fails: the tail lies
// past the run entries and is never read.
Error RecordManager::WriteBack(Record& rec, bool& finished) {
  if (rec.modified_) {
    int n = rec.Serialize(slot_buffer_.data());
    // Dividing first gives the record number: block 200 with 100 blocks per record and 2404-byte
    // slots starts at byte 4808.
    auto slot = static_cast<off_t>(rec.first_block_ / num_blocks_in_record_ * record_size_);
    if (Error err = PwriteFull(fd_.get(), slot_buffer_.data(), static_cast<size_t>(n), slot)) {
      return err;
    }
    file_size_ = std::max(file_size_, static_cast<uint64_t>(slot) + static_cast<uint64_t>(n));
    auto used = static_cast<size_t>(n);
    // Going from 5 runs (124 bytes) to 2 (52 bytes) punches bytes 52 to 123; a record that did not
    // shrink needs no punch.
    if (used < rec.alloc_size_) {
      // An empty record is all zeros, so its whole extent can go.
      size_t keep = rec.count_ == 0 ? 0 : used;
      if (::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      slot + static_cast<off_t>(keep),
                      static_cast<off_t>(rec.alloc_size_ - keep)) != 0) {
        // Saved first, because freeing memory in Release may change errno.
        int e = errno;
        rec.Release();
        finished = true;
        return Error::FromErrno("fallocate punch hole " + filename_, e);
      }
    }
  }
  // Unmodified records come straight here and are dropped without any write.
  rec.Release();
  finished = true;
  return {};
}

// Writes back all cached records, whatever the batch size. If that fails, the manager stays open
// with the unfinished records cached again, so Close can be retried.
Error RecordManager::Close() {
  std::lock_guard guard(records_lock_);
  if (closed_) return ClosedError();
  std::vector<std::unique_ptr<Record>> batch;
  batch.reserve(record_ids_.size());
  for (uint64_t id : record_ids_) {
    auto it = records_.find(id);
    batch.push_back(std::move(it->second));
    records_.erase(it);
  }
  auto done = flushRecordsInline(batch);
  if (!done.ok()) {
    record_ids_.erase(record_ids_.begin(),
                      record_ids_.begin() + static_cast<ptrdiff_t>(done.value));
    Reinstate(batch, done.value);
    return done.err;
  }
  record_ids_.clear();
  // Set before the descriptor is closed, so the manager counts as closed even if that reports an
  // error.
  closed_ = true;
  return fd_.Close();
}

}  // namespace ruxo::blockrecord

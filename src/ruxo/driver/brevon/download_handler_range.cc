#include "ruxo/driver/brevon/download_handler_range.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ruxo::brevon {

namespace {

constexpr std::chrono::microseconds kWaitSpin{50};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void ObjectReadInfo::Placed(ObjectCache& cache, int64_t got) {
  // A read that ends early (the object ends inside the chunk) publishes
  // only what came: the bytes after it are an evicted chunk's, and a range
  // that needs them is a read error of its blocks (DataRange::CopyData).
  cache.Add(chunk_id_, cache_entry_, got);
  finish({});
}

void ObjectReadInfo::Failed(ObjectCache& cache, Error err) {
  cache.AddFree(cache_entry_);
  finish(std::move(err));
}

void ObjectReadInfo::finish(Error err) {
  {
    std::lock_guard guard(lock_);
    err_ = std::move(err);
    done_.store(true, std::memory_order_release);
  }
  // The download thread's own reference keeps the record alive here, so the
  // waiter can be woken after the lock is released.
  cond_.notify_all();
}

Error ObjectReadInfo::wait() {
  // A chunk read from local files or the page cache ends within tens of
  // microseconds; spinning that long first spares the reader a sleep and
  // the download thread a wake-up call.
  const auto spinUntil = std::chrono::steady_clock::now() + kWaitSpin;
  while (!Done() && std::chrono::steady_clock::now() < spinUntil) CpuRelax();
  std::unique_lock guard(lock_);
  cond_.wait(guard, [&] { return Done(); });
  return err_;
}

Result<int64_t> DataRange::CopyData(std::span<uint8_t> buf, int64_t offset, ObjectCache& cache,
                                    bool* cut) const {
  if (Nonexisting()) return offset + end_offset;
  LockedChunkEntry entry = cache.GetLockedChunkEntry(chunk_id);
  if (!entry) {
    if (!read_info) {
      return Result<int64_t>(
          -1, Error::Format("ERR: Couldn't find chunk either in cache or download list, id: %s\n",
                            chunk_id.c_str()));
    }
    if (Error err = read_info->wait()) return Result<int64_t>(-1, err);
    entry = cache.GetLockedChunkEntry(chunk_id);
    if (!entry) {
      return Result<int64_t>(
          -1, Error::Format("ERR: Couldn't find chunk in the cache, id: %s\n", chunk_id.c_str()));
    }
  }
  if (entry->ChunkId() != chunk_id) {
    Error err = Error::Format("ERR: Chunks don't match, (%s), (%s)", chunk_id.c_str(),
                              entry->ChunkId().c_str());
    entry.Unlock();
    return Result<int64_t>(-1, err);
  }
  const std::span<const uint8_t> src = entry->Buf();
  const int64_t len = Length();
  // A location at an offset the chunk cannot hold (a damaged record) must
  // not read outside the entry or write outside the caller's buffer.
  if (start_offset < 0 || len < 0 || end_offset > static_cast<int64_t>(src.size()) || offset < 0 ||
      offset + len > static_cast<int64_t>(buf.size())) {
    entry.Unlock();
    return Result<int64_t>(
        -1, Error::Format("ERR: Range %lld..%lld of chunk %s does not fit the buffer",
                          static_cast<long long>(start_offset), static_cast<long long>(end_offset),
                          chunk_id.c_str()));
  }
  if (end_offset > entry->Filled()) {
    Error err = Error::Format("ERR: chunk %s holds %lld bytes, not the bytes %lld..%lld of its "
                              "blocks",
                              chunk_id.c_str(), static_cast<long long>(entry->Filled()),
                              static_cast<long long>(start_offset),
                              static_cast<long long>(end_offset));
    entry.Unlock();
    if (cut != nullptr) *cut = true;
    return Result<int64_t>(-1, err);
  }
  std::memcpy(buf.data() + offset, src.data() + start_offset, static_cast<size_t>(len));
  entry.Unlock();
  return offset + len;
}

}  // namespace ruxo::brevon

#include "ruxo/driver/brevon/object_cache_entry.h"

#include "common/logger.h"

namespace ruxo::brevon {

namespace {
// Room for any chunk id ("<36-char uuid>/<index>"), so that publishing a chunk
// into an entry never allocates.
constexpr size_t kChunkIdCapacity = 64;
}  // namespace

ObjectCacheEntry::ObjectCacheEntry(std::span<uint8_t> buf, int index)
    : buf_(buf), index_(index) {
  chunk_id_.reserve(kChunkIdCapacity);
}

std::string ObjectCacheEntry::String() const {
  return StringPrintf("accessCount: %lld, index: %d, chunkId: %s, buf: %p",
                      static_cast<long long>(access_count_), index_, chunk_id_.c_str(),
                      static_cast<const void*>(buf_.data()));
}

}  // namespace ruxo::brevon

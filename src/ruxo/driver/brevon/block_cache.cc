#include "ruxo/driver/brevon/block_cache.h"

#include "cloudio/cloudio_util.h"
#include "logutil/log_util.h"
#include "ruxo/driver/brevon/download_handler.h"

namespace ruxo::brevon {

// The download handler ends first, then the pipeline's threads (Close has
// ended both already unless the device is dropped) and the statistics thread.
BlockCache::~BlockCache() = default;

void BlockCache::LinkStats() {
  counters_.Link(cloudio_util_ ? &cloudio_util_->Stats() : nullptr,
                 logutil_ != nullptr ? &logutil_->Stats() : nullptr,
                 download_handler_ ? &download_handler_->Stats() : nullptr);
}

CacheState BlockCache::GetState() {
  return counters_.State(spec_.comment, spec_.metadata.sparse_blockmap_file);
}

}  // namespace ruxo::brevon

#include "ruxo/driver/brevon/block_cache.h"

#include "cloudio/cloudio_util.h"
#include "logutil/log_util.h"
#include "ruxo/driver/brevon/download_handler.h"

namespace ruxo::brevon {

// The pipeline's threads end first (Close has ended them already unless the
// device is dropped), then the statistics thread and the download handler.
BlockCache::~BlockCache() = default;

DriverStats& BlockCache::Stats() {
  counters_.Link(cloudio_util_ ? &cloudio_util_->Stats() : nullptr,
                 logutil_ != nullptr ? &logutil_->Stats() : nullptr,
                 download_handler_ ? &download_handler_->Stats() : nullptr);
  return counters_.stats();
}

CacheState BlockCache::GetState() {
  Stats();
  return counters_.State(spec_.comment, spec_.metadata.sparse_blockmap_file);
}

}  // namespace ruxo::brevon
